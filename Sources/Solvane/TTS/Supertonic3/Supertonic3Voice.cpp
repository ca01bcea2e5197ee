/*
 * Names the voices by ordinal, looks them up case-insensitively by upper-casing the input, and
 * builds the paths of their style files.
 */
#include "Solvane/TTS/Supertonic3/Supertonic3Voice.hpp"

#include "Platform/Foundation/Text.hpp"

namespace solvane {

namespace {
// The order follows Supertonic3Voice, as rawValue indexes by ordinal.
constexpr std::array<std::string_view, 10> rawValues{"F1", "F2", "F3", "F4", "F5",
                                                     "M1", "M2", "M3", "M4", "M5"};
}

std::string_view rawValue(Supertonic3Voice voice) {
    return rawValues[static_cast<std::size_t>(voice)];
}

std::optional<Supertonic3Voice> supertonic3Voice(std::string_view name) {
    const std::string upper = foundation::text::uppercased(name);
    // A linear search over the ten voices.
    for (const Supertonic3Voice voice : allSupertonic3Voices)
        if (rawValue(voice) == upper) return voice;
    return std::nullopt;
}

std::string fileName(Supertonic3Voice voice) {
    return "voice_styles/" + std::string(rawValue(voice)) + ".json";
}

} // namespace solvane
