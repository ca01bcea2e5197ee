/*
 * Drives the helper binary and a private X server for tests. HelperProcess spawns the binary with
 * pipes on its standard streams and reads its newline-terminated JSON events and stderr lines
 * under deadlines. KeyWindow maps a focused window, injects keys through XTest and reads back its
 * KeyPress events. ClipboardOwner and ClipboardManager each open their own X connection on a
 * thread that answers selection requests, sharing atomics (and, for the manager, a mutex-guarded
 * text) with the test thread. convert() plays a pasting client, following INCR transfers; every
 * wait here is a deadline polled in short slices.
 */
#include "X11Driver.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace holdkey::test::x11 {

namespace {

// Clamped at zero because poll treats a negative time-out as "wait forever"; a deadline 3 ms in
// the past gives 0, an immediate check.
int msLeft(Clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Fractional seconds are converted to the clock's own duration, so after(0.01) is a deadline 10 ms
// from now.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits for an event the predicate accepts, leaving the others queued.
bool waitForEvent(Display* d, const std::function<bool(const XEvent&)>& match, XEvent& out, Clock::time_point deadline) {
    // XCheckIfEvent wants a plain function pointer, so this capture-less lambda converts to one
    // and reaches the std::function through the XPointer argument.
    auto predicate = [](Display*, XEvent* ev, XPointer arg) -> Bool {
        return (*reinterpret_cast<std::function<bool(const XEvent&)>*>(arg))(*ev) ? True : False;
    };
    auto* arg = reinterpret_cast<XPointer>(const_cast<std::function<bool(const XEvent&)>*>(&match));
    for (;;) {
        // Only the first matching event is removed; events the predicate rejects stay queued for
        // later waits.
        if (XCheckIfEvent(d, &out, predicate, arg)) return true;
        if (Clock::now() >= deadline) return false;
        // Outgoing requests are flushed before sleeping, or the server would never see them and no
        // reply could arrive.
        XFlush(d);
        // The sleep is capped at 20 ms so the deadline is rechecked often; XEventsQueued with
        // QueuedAfterReading then pulls whatever arrived into Xlib's queue for the next
        // XCheckIfEvent.
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, std::min(msLeft(deadline), 20));
        XEventsQueued(d, QueuedAfterReading);
    }
}

// Throws instead of returning null, so callers never test the result.
Display* open(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) throw std::runtime_error("cannot open test display " + name);
    return d;
}

} // namespace

// Returns the first line of the fixture's file; when the file is missing getline fails and the
// name stays empty.
std::string testDisplay() {
    std::ifstream in(std::string(ONDREL_BINARY_DIR) + "/xvfb/display");
    std::string name;
    std::getline(in, name);
    return name;
}

HelperProcess::HelperProcess(const std::vector<std::string>& args, const std::string& display,
                             const std::vector<std::string>& extraEnvironment) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps every pipe end out of the child except the three copies dup2 places on
    // descriptors 0, 1 and 2, which do not inherit the flag.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Every inherited DISPLAY entry is dropped and one for `display` added, then the extra
    // entries; with DISPLAY=:0 inherited and display ":99" the child sees only DISPLAY=:99.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).starts_with("DISPLAY=")) continue;
        env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + display);
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    // posix_spawn (not posix_spawnp) uses argv[0] as the path itself, so the binary is found by
    // its full path, not by PATH.
    std::vector<std::string> argv{std::string(ONDREL_BIN_DIR) + "/holdkey"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp, envp;
    // These pointers point into argv and env, which stay alive until posix_spawn has returned.
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps only the write end of stdin and the read ends of stdout and stderr; having
    // closed the child's ends, it sees end of file on out_ once the child exits.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start holdkey");
}

// Closing stdin first lets the child end on end of input; wait() kills it only if it has not
// exited within 5 s.
HelperProcess::~HelperProcess() {
    closeInput();
    // pid_ is positive only until wait() has reaped the child.
    if (pid_ > 0) wait(5.0);
    ::close(out_);
    ::close(err_);
}

// A short or failed write throws rather than retrying the remainder.
void HelperProcess::send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
}

// Setting in_ to -1 makes a second call, and the one in the destructor, do nothing.
void HelperProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// Bytes after a newline stay in `pending`, one buffer per stream, so a read holding several lines
// yields them over successive calls without new reads. With pending "a\nb" this returns "a" and
// keeps "b". Time-out, poll failure, end of file and read error all give nullopt, and a last line
// without newline is never returned.
std::optional<std::string> HelperProcess::readLine(int fd, std::string& pending, double timeoutSec) {
    const auto deadline = after(timeoutSec);
    for (;;) {
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        // Each poll gets only the time left to the one deadline, so the whole call stays within
        // timeoutSec.
        if (::poll(&p, 1, msLeft(deadline)) <= 0) return std::nullopt;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// The time stamp is when this process parsed the line, not when the helper wrote it; malformed
// JSON makes parse throw.
std::optional<std::pair<nlohmann::json, Clock::time_point>> HelperProcess::nextEvent(double timeoutSec) {
    auto line = readLine(out_, outPending_, timeoutSec);
    if (!line) return std::nullopt;
    return std::make_pair(nlohmann::json::parse(*line), Clock::now());
}

std::optional<std::pair<nlohmann::json, Clock::time_point>> HelperProcess::nextNonTypingEvent(double timeoutSec) {
    const auto deadline = after(timeoutSec);
    for (;;) {
        // Passing what is left of one deadline keeps skipped "typing" events from stretching the
        // wait; a negative remainder ends up as a zero poll time-out.
        auto event = nextEvent(std::chrono::duration<double>(deadline - Clock::now()).count());
        if (!event || event->first["e"] != "typing") return event;
    }
}

bool HelperProcess::waitForStderrLine(const std::string& line, double timeoutSec) {
    const auto deadline = after(timeoutSec);
    // Lines that do not match are consumed and lost.
    while (auto got = readLine(err_, errPending_, std::chrono::duration<double>(deadline - Clock::now()).count())) {
        if (*got == line) return true;
    }
    return false;
}

// Polls waitpid every 5 ms. An exit gives its code, a signal gives 128 plus its number (SIGTERM,
// 15, gives 143). On time-out the child is killed and reaped blockingly, and -1 is returned.
int HelperProcess::wait(double timeoutSec) {
    const auto deadline = after(timeoutSec);
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(5000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

// Focus is set only after the MapNotify wait because X refuses focus on a window that is not
// viewable; the final XSync makes the focus change take effect before any key is injected.
KeyWindow::KeyWindow(const std::string& display) {
    Display* d = open(display);
    display_ = d;
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(d, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(d, window_);
    XEvent ev;
    const Window w = window_;
    // The window id is copied so the predicate captures a plain value.
    waitForEvent(d, [w](const XEvent& e) { return e.type == MapNotify && e.xmap.window == w; }, ev, after(2.0));
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
}

KeyWindow::~KeyWindow() {
    auto* d = static_cast<Display*>(display_);
    XDestroyWindow(d, window_);
    XCloseDisplay(d);
}

// The keysym goes through the current keyboard mapping; XTest injects the keycode as hardware
// input, so it reaches grabs and the focused window alike.
void KeyWindow::key(unsigned long keysym, bool down) {
    auto* d = static_cast<Display*>(display_);
    const KeyCode code = XKeysymToKeycode(d, keysym);
    if (code == 0) throw std::runtime_error("no key for keysym");
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XFlush(d);
}

void KeyWindow::tap(unsigned long keysym) {
    key(keysym, true);
    key(keysym, false);
}

// Skips the keysym lookup, for keycodes such as those from mapSpareKeycode.
void KeyWindow::tapKeycode(int keycode) {
    auto* d = static_cast<Display*>(display_);
    XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), True, CurrentTime);
    XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), False, CurrentTime);
    XFlush(d);
}

// Scans from the highest keycode down and takes the first whose symbol columns are all NoSymbol,
// giving it the keysym as a one-column mapping. With keycodes 8 to 255 and 7 symbols per code,
// code 255 occupies map entries 1729 to 1735.
int KeyWindow::mapSpareKeycode(unsigned long keysym) {
    auto* d = static_cast<Display*>(display_);
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    int spare = 0;
    for (int code = maxCode; code >= minCode && spare == 0; --code) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
        if (empty) spare = code;
    }
    XFree(map);
    // Nothing is changed when no keycode is free.
    if (spare == 0) return 0;
    KeySym sym = keysym;
    XChangeKeyboardMapping(d, spare, 1, &sym, 1);
    // XSync makes the mapping change happen on the server before the keycode is returned.
    XSync(d, False);
    return spare;
}

void KeyWindow::clearKeycode(int keycode) {
    auto* d = static_cast<Display*>(display_);
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(d, keycode, 1, &none, 1);
    XSync(d, False);
}

void KeyWindow::grabOnRoot(unsigned long keysym) {
    auto* d = static_cast<Display*>(display_);
    // AnyModifier makes the grab hold whatever modifiers are down; XSync puts it in place on the
    // server before the call returns.
    XGrabKey(d, XKeysymToKeycode(d, keysym), AnyModifier, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
}

// Only KeyPress events are taken; releases stay queued. Each keysym is read from column 0, the
// unshifted symbol. Presses gathered before a time-out are dropped, so the result is either a list
// ending with `keysym` or empty.
std::vector<ReceivedKey> KeyWindow::pressesUntil(unsigned long keysym, double timeoutSec) {
    auto* d = static_cast<Display*>(display_);
    std::vector<ReceivedKey> keys;
    XEvent ev;
    const auto deadline = after(timeoutSec);
    while (waitForEvent(d, [](const XEvent& e) { return e.type == KeyPress; }, ev, deadline)) {
        keys.push_back({XLookupKeysym(&ev.xkey, 0), ev.xkey.state});
        if (keys.back().keysym == keysym) return keys;
    }
    return {};
}

std::optional<Clock::time_point> KeyWindow::waitForPress(unsigned long keysym, unsigned int stateMask, double timeoutSec) {
    auto* d = static_cast<Display*>(display_);
    XEvent ev;
    const auto deadline = after(timeoutSec);
    while (waitForEvent(d, [](const XEvent& e) { return e.type == KeyPress; }, ev, deadline)) {
        // Non-matching presses are consumed. A stateMask of 0 accepts any modifier state;
        // ControlMask demands Control among possibly others.
        if (XLookupKeysym(&ev.xkey, 0) == keysym && (ev.xkey.state & stateMask) == stateMask) return Clock::now();
    }
    return std::nullopt;
}

ClipboardOwner::ClipboardOwner(const std::string& display, std::string text, bool takeNow)
    : display_(display), text_(std::move(text)), thread_([this] { serve(); }) {
    const auto deadline = after(5.0);
    while (!ready_ && Clock::now() < deadline) ::usleep(1000);
    if (takeNow) take();
}

void ClipboardOwner::take() {
    // The serve thread picks the flag up on its next pass, within about one 2 ms poll; take()
    // returns after 5 s even if ownership never came.
    takeRequested_ = true;
    const auto deadline = after(5.0);
    while (!owning_ && Clock::now() < deadline) ::usleep(500);
}

ClipboardOwner::~ClipboardOwner() {
    // serve() sees stop_ within one 2 ms poll and closes its own connection before join returns.
    stop_ = true;
    thread_.join();
}

void ClipboardOwner::serve() {
    Display* d = open(display_);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False),
               utf8 = XInternAtom(d, "UTF8_STRING", False);
    ready_ = true;
    bool taken = false;
    while (!stop_) {
        // `taken` lets the thread claim CLIPBOARD only once; after a SelectionClear it never
        // reclaims it.
        if (takeRequested_ && !taken) {
            taken = true;
            XSetSelectionOwner(d, clipboard, w, CurrentTime);
            // The round trip to XGetSelectionOwner confirms the server accepted the new owner.
            owning_ = XGetSelectionOwner(d, clipboard) == w;
        }
        // XPending flushes and reads, and the loop drains every queued event before sleeping.
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == SelectionClear) {
                owning_ = false;
            } else if (ev.type == SelectionRequest) {
                const auto& r = ev.xselectionrequest;
                XEvent reply{};
                // The reply starts as a refusal, property None, and names a property only when the
                // target is served. The fields are type, serial, send_event, display, requestor,
                // selection, target, property, time.
                reply.xselection = {SelectionNotify, 0, True, d, r.requestor, r.selection, r.target, None, r.time};
                // A requestor that gave no property gets the answer stored under the target's
                // name.
                const Atom prop = r.property == None ? r.target : r.property;
                if (r.target == targets) {
                    // Format 32 data is passed to Xlib as longs, one per atom.
                    const long list[] = {static_cast<long>(targets), static_cast<long>(utf8), static_cast<long>(XA_STRING)};
                    XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(list), 3);
                    reply.xselection.property = prop;
                } else if (r.target == utf8 || r.target == XA_STRING) {
                    // UTF8_STRING and STRING get the same bytes in format 8, all in one property
                    // with no INCR.
                    XChangeProperty(d, r.requestor, prop, r.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
                    reply.xselection.property = prop;
                }
                XSendEvent(d, r.requestor, False, NoEventMask, &reply);
                XFlush(d);
                // Counts every SelectionRequest, refused ones included.
                ++answered_;
            }
        }
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, 2);
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

// Same initialization order as the owner: thread_ starts after display_ and the flags exist;
// ready_ is set only once CLIPBOARD_MANAGER is owned and synced.
ClipboardManager::ClipboardManager(const std::string& display) : display_(display), thread_([this] { serve(); }) {
    const auto deadline = after(5.0);
    while (!ready_ && Clock::now() < deadline) ::usleep(1000);
}

ClipboardManager::~ClipboardManager() {
    stop_ = true;
    thread_.join();
}

std::optional<std::string> ClipboardManager::saved() {
    // The serve thread writes saved_ under the same mutex.
    std::lock_guard lock(mutex_);
    return saved_;
}

void ClipboardManager::serve() {
    Display* d = open(display_);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    const Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False), save = XInternAtom(d, "SAVE_TARGETS", False),
               clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
               prop = XInternAtom(d, "MANAGER_COPY", False);
    XSetSelectionOwner(d, manager, w, CurrentTime);
    XSync(d, False);
    ready_ = true;
    while (!stop_) {
        XEvent ev;
        // Waiting in 10 ms slices lets stop_ be checked between requests.
        if (!waitForEvent(d, [](const XEvent& e) { return e.type == SelectionRequest; }, ev, after(0.01))) continue;
        const auto r = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection = {SelectionNotify, 0, True, d, r.requestor, r.selection, r.target, None, r.time};
        // Only SAVE_TARGETS on CLIPBOARD_MANAGER can succeed; any other request gets the refusal
        // reply prepared above.
        if (r.selection == manager && r.target == save) {
            // Copy the text now, while its owner is still there to answer.
            XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
            XEvent got;
            if (waitForEvent(d, [w](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; },
                             got, after(2.0)) &&
                got.xselection.property != None) {
                Atom type = None;
                int format = 0;
                unsigned long count = 0, rest = 0;
                unsigned char* data = nullptr;
                // The property is deleted as it is read; 0x1FFFFFFF is a length in 32-bit units,
                // larger than any property.
                XGetWindowProperty(d, w, prop, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &count, &rest, &data);
                std::lock_guard lock(mutex_);
                // A reply property without data saves an empty string, not nullopt.
                saved_ = data ? std::string(reinterpret_cast<char*>(data), count) : std::string();
                if (data) XFree(data);
                reply.xselection.property = r.property == None ? r.target : r.property;
            }
        }
        // A reply is sent on every path, success or refusal.
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

namespace {

// Converts CLIPBOARD to `target` and returns the property's type, format and bytes.
std::optional<std::pair<std::string, std::string>> convert(const std::string& display, const std::string& target,
                                                           double timeoutSec, int* formatOut) {
    Display* d = open(display);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // PropertyChangeMask is needed to hear the PropertyNewValue notices that carry INCR chunks.
    XSelectInput(d, w, PropertyChangeMask);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), prop = XInternAtom(d, "DRIVER_SEL", False),
               incr = XInternAtom(d, "INCR", False), want = XInternAtom(d, target.c_str(), False);
    XConvertSelection(d, clipboard, want, prop, w, CurrentTime);
    std::optional<std::pair<std::string, std::string>> result;
    XEvent ev;
    const auto deadline = after(timeoutSec);
    // The read deletes the property, which for INCR tells the owner to send the next chunk. Atom
    // lists become names each ending in '\n'; format 8 bytes are appended raw; other formats add
    // nothing.
    auto readProperty = [&](Atom& type, int& format, std::string& out) {
        unsigned long count = 0, rest = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, prop, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &count, &rest, &data);
        if (data) {
            if (format == 32 && type == XA_ATOM) {
                for (unsigned long i = 0; i < count; ++i) {
                    char* name = XGetAtomName(d, reinterpret_cast<long*>(data)[i]);
                    out += std::string(name ? name : "") + "\n";
                    if (name) XFree(name);
                }
            } else if (format == 8) {
                out.append(reinterpret_cast<char*>(data), count);
            }
            XFree(data);
        }
    };
    // A refusal, property None, or a time-out leaves result empty.
    if (waitForEvent(d, [w](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; }, ev,
                     deadline) &&
        ev.xselection.property != None) {
        Atom type = None;
        int format = 0;
        std::string bytes;
        readProperty(type, format, bytes);
        bool complete = true;
        // An INCR property only announces the transfer: each later PropertyNewValue carries a
        // chunk, and an empty chunk ends it. Reaching the deadline before that empty chunk leaves
        // `complete` false and the result empty.
        if (type == incr) {
            bytes.clear();
            complete = false;
            while (waitForEvent(d, [&](const XEvent& e) {
                       return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == prop &&
                              e.xproperty.state == PropertyNewValue;
                   }, ev, deadline)) {
                std::string chunk;
                Atom chunkType = None;
                readProperty(chunkType, format, chunk);
                // The notice of the INCR property itself, read already: no chunk yet.
                if (chunkType == None) continue;
                // The type comes from the chunks, so the result names the data's type rather than
                // INCR.
                type = chunkType;
                if (chunk.empty()) {
                    complete = true;
                    break;
                }
                bytes += chunk;
            }
        }
        if (complete) {
            char* name = XGetAtomName(d, type);
            // The pair is the type's name and the bytes; the format is stored only when the caller
            // asked for it.
            result = std::make_pair(std::string(name ? name : ""), bytes);
            if (name) XFree(name);
            if (formatOut) *formatOut = format;
        }
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return result;
}

} // namespace

std::optional<std::string> readClipboard(const std::string& display, const std::string& target, double timeoutSec) {
    auto r = convert(display, target, timeoutSec, nullptr);
    if (!r) return std::nullopt;
    return r->second;
}

// Every name from readProperty ends in '\n', so splitting on newlines keeps them all:
// "TARGETS\nUTF8_STRING\n" gives two names. A refusal or a reply that is not an atom list gives
// none.
std::vector<std::string> clipboardTargets(const std::string& display) {
    std::vector<std::string> names;
    auto r = convert(display, "TARGETS", 2.0, nullptr);
    if (!r) return names;
    std::size_t start = 0;
    for (std::size_t nl; (nl = r->second.find('\n', start)) != std::string::npos; start = nl + 1) {
        names.push_back(r->second.substr(start, nl - start));
    }
    return names;
}

} // namespace holdkey::test::x11
