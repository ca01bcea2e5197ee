// holdkey: the key and paste helper. Watches the trigger key, reports push-to-talk events as JSON lines
// on standard output and pastes the text its host sends on standard input.
#include "Platform/EventTap/X11EventSystem.hpp"
#include "Platform/Pasteboard/X11Pasteboard.hpp"
#include "key_helper/EventOutput.hpp"
#include "key_helper/HoldkeyApp.hpp"
#include "key_helper/PollMainLoop.hpp"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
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
