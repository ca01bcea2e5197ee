/*
 * Maps each language variant to its raw name, model repository, default voice and voice-folder
 * layout, and parses a raw name by comparing it with every variant's raw name in order.
 */
#include "Solvane/TTS/ZezedoVez/ZezedoVezVariant.hpp"

#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"

namespace solvane {

std::string_view rawValue(ZezedoVezVariant variant) {
    switch (variant) {
    case ZezedoVezVariant::english:
        return "english";
    case ZezedoVezVariant::mandarin:
        return "mandarin";
    case ZezedoVezVariant::japanese:
        return "japanese";
    }
    // Only a value outside the three enumerators gets here; it falls back to the English name, as
    // repo and defaultVoice fall back to the English values.
    return "english";
}

std::optional<ZezedoVezVariant> ZezedoVezVariantFromRawValue(std::string_view raw) {
    // A linear scan over the three variants; no match, or a match that differs only in case, gives
    // nullopt.
    for (const auto variant : allZezedoVezVariants) {
        if (rawValue(variant) == raw) return variant;
    }
    return std::nullopt;
}

Repo repo(ZezedoVezVariant variant) {
    switch (variant) {
    case ZezedoVezVariant::english:
        return Repo::zezedoVez;
    case ZezedoVezVariant::mandarin:
        return Repo::zezedoVezZh;
    case ZezedoVezVariant::japanese:
        return Repo::zezedoVezJa;
    }
    return Repo::zezedoVez;
}

std::string_view defaultVoice(ZezedoVezVariant variant) {
    switch (variant) {
    case ZezedoVezVariant::english:
        return ZezedoVezConstants::defaultVoice;
    case ZezedoVezVariant::mandarin:
        return ZezedoVezConstants::defaultVoiceMandarin;
    case ZezedoVezVariant::japanese:
        return ZezedoVezConstants::defaultVoiceJapanese;
    }
    return ZezedoVezConstants::defaultVoice;
}

bool useVoicesSubdir(ZezedoVezVariant variant) {
    // English is the only variant whose packs are not looked up in the sub-folder; any other
    // value, even one outside the enumerators, gives true.
    return variant != ZezedoVezVariant::english;
}

} // namespace solvane
