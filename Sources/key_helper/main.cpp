// holdkey: the key and paste helper. Watches the trigger key, reports push-to-talk events as JSON lines
// on standard output and pastes the text its host sends on standard input.
#include "Platform/EventTap/X11EventSystem.hpp"
#include "Platform/Pasteboard/X11Pasteboard.hpp"
#include "key_helper/EventOutput.hpp"
#include "key_helper/HoldkeyApp.hpp"
#include "key_helper/PollMainLoop.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: holdkey [CONTINUOUS [TRIGGER]]\n"
    "       holdkey --permission-status | --self-test-fn-edges | --help\n"
    "\n"
    "Watches the push-to-talk key and writes its events as JSON lines on standard output; pastes the text\n"
    "that the host sends on standard input (one command a line: continuous, trigger, reset, latch, paste).\n"
    "  CONTINUOUS            1 for hands-free mode\n"
    "  TRIGGER               the trigger's key code, below 128 (default 63, Fn: on X11 the key named by\n"
    "                        $HOLDKEY_FN_KEY, default Control_R)\n"
    "  --permission-status   print {\"input_monitoring\":...,\"accessibility\":...} and exit\n"
    "  --self-test-fn-edges  check the Fn edge rules and exit (1 when a check fails)\n"
    "Exit status: 0 at the end of input, 2 an argument it does not take, 3 the event tap cannot be created, 4 no\n"
    "input monitoring (no display or no XInput 2.1).\n";

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (std::find_if(args.begin() + (args.empty() ? 0 : 1), args.end(),
                     [](const std::string& arg) { return arg == "--help" || arg == "-h"; }) != args.end()) {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    // Options it does not know, and more than CONTINUOUS and TRIGGER, are named rather than ignored.
    std::size_t positional = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--permission-status" || arg == "--self-test-fn-edges") continue;
        const bool option = arg.size() > 1 && arg.front() == '-';
        if (option || ++positional > 2) {
            std::fprintf(stderr, "holdkey: %s \"%s\" (see --help)\n",
                         option ? "unknown option" : "unexpected argument", arg.c_str());
            return 2;
        }
    }
    // A host that goes away must not kill us in the middle of restoring the clipboard.
    std::signal(SIGPIPE, SIG_IGN);

    holdkey::PollMainLoop loop;
    eventtap::X11EventSystem events;
    pasteboard::X11Pasteboard board;
    if (events.connectionFd() >= 0) loop.addSource(events.connectionFd(), [&events] { events.dispatch(); });
    if (board.connectionFd() >= 0) loop.addSource(board.connectionFd(), [&board] { board.dispatch(); });

    holdkey::EventOutput output;
    const int status = holdkey::runHoldkey(args, events, board, loop, output, 0);
    // What we still own on the clipboard (restored contents) outlives us in a clipboard manager.
    board.handOverToClipboardManager();
    return status;
}
