// The keyboard as the key helper sees it: an event tap that may pass or swallow key events, key-state
// queries, posting of keyboard events and the two permissions. Key codes are macOS virtual key codes and
// modifier flags are the macOS event flag bits on every window system; an implementation translates.
// Everything here is used from the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace eventtap {

// Event types with the raw values of the original event services.
enum class EventType : std::uint32_t {
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    tapDisabledByTimeout = 0xFFFFFFFE,
    tapDisabledByUserInput = 0xFFFFFFFF,
};

// The tap's event mask for key down, key up and modifier flags changed.
inline constexpr std::uint64_t keyEventMask = 0x1C00;

// Modifier flag bits of an event.
namespace flags {
inline constexpr std::uint64_t maskAlphaShift = 0x10000;
inline constexpr std::uint64_t maskShift = 0x20000;
inline constexpr std::uint64_t maskControl = 0x40000;
inline constexpr std::uint64_t maskAlternate = 0x80000;
inline constexpr std::uint64_t maskCommand = 0x100000;
inline constexpr std::uint64_t maskSecondaryFn = 0x800000;
} // namespace flags

struct KeyEvent {
    std::int64_t keycode = 0;
    std::uint64_t flags = 0;
    bool operator==(const KeyEvent&) const = default;
};

enum class Verdict { pass, swallow };

using TapCallback = std::function<Verdict(EventType, const KeyEvent&)>;

// An active tap. The callback runs on the main thread for every tapped event.
class EventTap {
public:
    virtual ~EventTap() = default;
    virtual bool isEnabled() const = 0;
    virtual void enable(bool enabled) = 0;
    // The keys whose events the callback may swallow. Events of other keys are only observed and pass
    // whatever the callback answers; a window system that cannot hold back every key uses this to hold
    // back only these.
    virtual void setSwallowableKeys(const std::vector<std::int64_t>& keycodes) = 0;
};

// A keyboard event made for posting.
struct KeyboardEvent {
    std::int64_t keycode = 0;
    bool keyDown = true;
    std::uint64_t flags = 0;
    bool operator==(const KeyboardEvent&) const = default;
};

class EventSystem {
public:
    virtual ~EventSystem() = default;

    // Input Monitoring: may the process observe key events (asks nothing).
    virtual bool preflightListenEventAccess() = 0;
    // Asks the system to offer the user the Input Monitoring permission.
    virtual void requestListenEventAccess() = 0;
    // Accessibility: may the process swallow and post events.
    virtual bool isProcessTrusted() = 0;

    // No tap when it cannot be created.
    virtual std::unique_ptr<EventTap> createTap(std::uint64_t eventMask, TapCallback callback) = 0;

    // Whether the key is down right now, as the hardware state says.
    virtual bool keyState(std::int64_t keycode) = 0;

    // No event when the key cannot be posted (no event source, no such key).
    virtual std::optional<KeyboardEvent> createKeyboardEvent(std::int64_t keycode, bool keyDown) = 0;
    virtual void post(const KeyboardEvent& event) = 0;
};

} // namespace eventtap
