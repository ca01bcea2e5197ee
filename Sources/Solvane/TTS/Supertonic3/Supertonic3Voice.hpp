// The ten voices shipped with Supertonic3 ("F1" to "F5", "M1" to "M5") and where their style files live in
// the repository folder.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace solvane {

enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

inline constexpr std::array<Supertonic3Voice, 10> allSupertonic3Voices{
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4,
    Supertonic3Voice::f5, Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3,
    Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice defaultSupertonic3Voice = Supertonic3Voice::m1;

std::string_view rawValue(Supertonic3Voice voice); // "F1" ... "M5"
// The voice whose raw value is the upper-cased name ("m3" and "M3" give m3); none for any other name.
std::optional<Supertonic3Voice> supertonic3Voice(std::string_view name);
// "voice_styles/" + raw value + ".json".
std::string fileName(Supertonic3Voice voice);

} // namespace solvane
