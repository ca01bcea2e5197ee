// Weight precision of the PocketTTS models; selects the model files of a language pack.
#pragma once

#include <array>

namespace solvane {

enum class PocketTtsPrecision { fp16, int8 };

inline constexpr std::array<PocketTtsPrecision, 2> allPocketTtsPrecisions{PocketTtsPrecision::fp16,
                                                                          PocketTtsPrecision::int8};

} // namespace solvane
