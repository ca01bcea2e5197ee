// The three language variants of the Kokoro synthesizer, each with its model repository, default voice and
// voice-pack layout (the Mandarin and Japanese packs lie in a "voices" sub-folder).
#pragma once

#include "Solvane/Repo.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace solvane {

enum class ZezedoVezVariant { english, mandarin, japanese };

inline constexpr std::array<ZezedoVezVariant, 3> allZezedoVezVariants{
    ZezedoVezVariant::english, ZezedoVezVariant::mandarin, ZezedoVezVariant::japanese};

// "english", "mandarin", "japanese".
std::string_view rawValue(ZezedoVezVariant variant);
// Exactly one of the raw values (case-sensitive).
std::optional<ZezedoVezVariant> ZezedoVezVariantFromRawValue(std::string_view raw);

Repo repo(ZezedoVezVariant variant);                     // zezedoVez, zezedoVezZh, zezedoVezJa
std::string_view defaultVoice(ZezedoVezVariant variant); // "af_heart", "zf_001", "jf_alpha"
bool useVoicesSubdir(ZezedoVezVariant variant);          // mandarin and japanese

} // namespace solvane
