// The four states of the segmentation HMM: a character begins, continues or ends a word, or is a word alone.
#pragma once

#include <array>
#include <optional>

namespace solvane {

enum class JiebaHmmState { begin = 0, middle = 1, end = 2, single = 3 };

inline constexpr std::array<JiebaHmmState, 4> allJiebaHmmStates{JiebaHmmState::begin, JiebaHmmState::middle,
                                                                JiebaHmmState::end, JiebaHmmState::single};

inline constexpr int rawValue(JiebaHmmState state) {
    return static_cast<int>(state);
}
inline constexpr std::optional<JiebaHmmState> JiebaHmmStateFromRawValue(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(raw);
}

} // namespace solvane
