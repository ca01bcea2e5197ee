// The PocketTTS language packs: one case per pack, its raw value (the pack's folder name), the depth of its
// transformers and its folder inside the model repository.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace solvane {

enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

// Every pack, in declaration order.
inline constexpr std::array<PocketTtsLanguage, 10> allPocketTtsLanguages{
    PocketTtsLanguage::english,       PocketTtsLanguage::french24L,  PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,     PocketTtsLanguage::italian,    PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese,    PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L};

// The version folder of the model repository that holds the language packs.
inline constexpr std::string_view pocketTtsRepoVersionFolder = "v2";

inline constexpr std::string_view rawValue(PocketTtsLanguage language) {
    switch (language) {
    case PocketTtsLanguage::english: return "english";
    case PocketTtsLanguage::french24L: return "french_24l";
    case PocketTtsLanguage::german: return "german";
    case PocketTtsLanguage::german24L: return "german_24l";
    case PocketTtsLanguage::italian: return "italian";
    case PocketTtsLanguage::italian24L: return "italian_24l";
    case PocketTtsLanguage::portuguese: return "portuguese";
    case PocketTtsLanguage::portuguese24L: return "portuguese_24l";
    case PocketTtsLanguage::spanish: return "spanish";
    case PocketTtsLanguage::spanish24L: return "spanish_24l";
    }
    return "english";
}

// Exact, case-sensitive match of a raw value.
inline constexpr std::optional<PocketTtsLanguage> PocketTtsLanguageFromRawValue(std::string_view raw) {
    for (const auto language : allPocketTtsLanguages)
        if (rawValue(language) == raw) return language;
    return std::nullopt;
}

// Layers of the pack's conditioning and flow-LM transformers: the "_24l" packs are 24 deep.
inline constexpr int transformerLayers(PocketTtsLanguage language) {
    return rawValue(language).ends_with("_24l") ? 24 : 6;
}

// The pack's folder inside the model repository: "<version>/<raw value>".
inline std::string repoSubdirectory(PocketTtsLanguage language) {
    return std::string(pocketTtsRepoVersionFolder) + "/" + std::string(rawValue(language));
}

} // namespace solvane
