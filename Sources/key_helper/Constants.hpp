// Named values of the key helper, shared by the recognizer, the commands and the paste operation.
#pragma once

#include <cstdint>

namespace holdkey {

inline constexpr double HOLD_MIN_SEC = 0.25;
inline constexpr double DOUBLE_TAP_SEC = 0.4;
inline constexpr std::int64_t FN_KEYCODE = 63;
inline constexpr std::int64_t GLOBE_KEYCODE = 179;
inline constexpr std::int64_t SPACE_KEYCODE = 49;
inline constexpr std::int64_t ESC_KEYCODE = 53;
inline constexpr std::int64_t LEFT_CONTROL_KEYCODE = 59;
inline constexpr std::int64_t RIGHT_CONTROL_KEYCODE = 62;
inline constexpr std::uint64_t FN_FLAG = 0x800000;
inline constexpr std::uint64_t CONTROL_FLAG = 0x40000;
inline constexpr double TOGGLE_DEBOUNCE_SEC = 0.3;
inline constexpr double PASTE_REQUEST_TIMEOUT_SEC = 2.0;
inline constexpr double PASTEBOARD_RESTORE_DELAY_SEC = 0.5;
inline constexpr const char* CONCEALED_PASTEBOARD_TYPE = "org.nspasteboard.ConcealedType";

// Control, Option and Command: a trigger key pressed with any of them is a shortcut, left alone.
inline constexpr std::uint64_t SHORTCUT_FLAGS = 0x1C0000;
// The tap health check interval.
inline constexpr double TAP_HEALTH_INTERVAL_SEC = 5.0;
// The V key and the Command flag of the posted paste shortcut.
inline constexpr std::int64_t V_KEYCODE = 9;
inline constexpr std::uint64_t COMMAND_FLAG = 0x100000;

} // namespace holdkey
