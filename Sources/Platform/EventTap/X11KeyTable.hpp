// The macOS virtual key codes of the key helper and the X keysyms that stand for them. Fn has no X key:
// a configurable keysym stands for it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace eventtap::x11 {

// The key code of the Fn key, which has no keysym of its own.
inline constexpr std::int64_t fnKeycode = 63;

// The keysyms that produce `keycode` (the first is the one to post); empty for Fn and unknown codes.
std::vector<unsigned long> keysymsForKeycode(std::int64_t keycode);

// The key code of a keysym (a group-0, level-0 keysym of some key), if the table has one.
std::optional<std::int64_t> keycodeForKeysym(unsigned long keysym);

// Key codes whose events are modifier-flag changes rather than key downs and ups.
bool isModifierKeycode(std::int64_t keycode);

// The modifier flag bit a modifier key sets, 0 for none.
std::uint64_t flagForKeycode(std::int64_t keycode);

} // namespace eventtap::x11
