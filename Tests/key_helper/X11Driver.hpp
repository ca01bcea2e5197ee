// A small X11 test driver for the key helper: the private test server's name, the helper binary as a child
// process, a focused window that records the keys it receives and presses keys through XTest, a clipboard
// owner on its own thread, and a clipboard reader.
#pragma once

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <mutex>
#include <thread>
#include <vector>

namespace holdkey::test::x11 {

using Clock = std::chrono::steady_clock;

// The display of the private Xvfb started by the test fixture; empty when it is not running.
std::string testDisplay();

class HelperProcess {
public:
    HelperProcess(const std::vector<std::string>& args, const std::string& display,
                  const std::vector<std::string>& extraEnvironment = {});
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    void send(const std::string& line);
    void closeInput();
    // The next event line, with the time it was read; none after the time-out.
    std::optional<std::pair<nlohmann::json, Clock::time_point>> nextEvent(double timeoutSec);
    // The next event whose "e" is not "typing".
    std::optional<std::pair<nlohmann::json, Clock::time_point>> nextNonTypingEvent(double timeoutSec);
    bool waitForStderrLine(const std::string& line, double timeoutSec);
    // The exit status, or -1 when the process did not end in time (it is killed then).
    int wait(double timeoutSec);

private:
    std::optional<std::string> readLine(int fd, std::string& pending, double timeoutSec);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outPending_, errPending_;
};

struct ReceivedKey {
    unsigned long keysym;
    unsigned int state;
};

// A mapped window holding the input focus.
class KeyWindow {
public:
    explicit KeyWindow(const std::string& display);
    ~KeyWindow();
    KeyWindow(const KeyWindow&) = delete;
    KeyWindow& operator=(const KeyWindow&) = delete;

    // Presses or releases the key of a keysym through XTest.
    void key(unsigned long keysym, bool down);
    void tap(unsigned long keysym);
    void tapKeycode(int keycode);
    // Gives a key without symbols the keysym (a keyboard mapping change every client hears of); 0 when
    // no key is free. clearKeycode() takes it away again.
    int mapSpareKeycode(unsigned long keysym);
    void clearKeycode(int keycode);
    // Grabs the key of a keysym on the root window, as a hot-key program does.
    void grabOnRoot(unsigned long keysym);
    // Collects key presses until one of `keysym` arrives (included); empty list on time-out.
    std::vector<ReceivedKey> pressesUntil(unsigned long keysym, double timeoutSec = 5.0);
    // Waits until a press of `keysym` with every bit of `stateMask` arrives; the time it was read.
    std::optional<Clock::time_point> waitForPress(unsigned long keysym, unsigned int stateMask, double timeoutSec);

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

// Owns CLIPBOARD with a text (TARGETS, UTF8_STRING, STRING) until it loses it or ends.
class ClipboardOwner {
public:
    // With `takeNow` false the owner connects but waits for take().
    ClipboardOwner(const std::string& display, std::string text, bool takeNow = true);
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;
    bool owns() const { return owning_; }
    // Takes CLIPBOARD and waits until the server has made it the owner.
    void take();
    int requestsAnswered() const { return answered_; }

private:
    void serve();
    std::string display_;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> owning_{false};
    std::atomic<int> answered_{0};
    std::atomic<bool> ready_{false};
    std::atomic<bool> takeRequested_{false};
    std::thread thread_;
};

// A clipboard manager: owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS, copies the CLIPBOARD text.
class ClipboardManager {
public:
    explicit ClipboardManager(const std::string& display);
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;
    // The text saved from the last SAVE_TARGETS request, once there was one.
    std::optional<std::string> saved();

private:
    void serve();
    std::string display_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::mutex mutex_;
    std::optional<std::string> saved_;
    std::thread thread_;
};

// Converts CLIPBOARD to `target` as a pasting application does (large answers by INCR); none on refusal
// or time-out.
std::optional<std::string> readClipboard(const std::string& display, const std::string& target = "UTF8_STRING",
                                         double timeoutSec = 2.0);
// The target names the CLIPBOARD owner offers.
std::vector<std::string> clipboardTargets(const std::string& display);

} // namespace holdkey::test::x11
