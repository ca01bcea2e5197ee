/*
 * Maps each stage of the chain to its raw name and its model bundle name, and turns a raw name
 * back into a stage by comparing it with the raw name of every stage in chain order.
 */
#include "Solvane/TTS/ZezedoVez/ZezedoVezStage.hpp"

#include "Solvane/ModelNames.hpp"

namespace solvane {

std::string_view rawValue(ZezedoVezStage stage) {
    switch (stage) {
    case ZezedoVezStage::albert:
        return "albert";
    case ZezedoVezStage::postAlbert:
        return "postAlbert";
    case ZezedoVezStage::alignment:
        return "alignment";
    case ZezedoVezStage::prosody:
        return "prosody";
    case ZezedoVezStage::noise:
        return "noise";
    case ZezedoVezStage::vocoder:
        return "vocoder";
    case ZezedoVezStage::tail:
        return "tail";
    }
    // Reached only for a value outside the enumerators, such as a cast integer; it then gives the
    // first stage's name.
    return "albert";
}

std::optional<ZezedoVezStage> ZezedoVezStageFromRawValue(std::string_view raw) {
    for (const auto stage : allZezedoVezStages) {
        // The comparison is exact and case-sensitive, so "Albert" matches no stage and yields
        // nullopt.
        if (rawValue(stage) == raw) return stage;
    }
    return std::nullopt;
}

std::string_view bundleName(ZezedoVezStage stage) {
    namespace names = ModelNames::ZezedoVez;
    switch (stage) {
    case ZezedoVezStage::albert:
        return names::albert;
    case ZezedoVezStage::postAlbert:
        return names::postAlbert;
    case ZezedoVezStage::alignment:
        return names::alignment;
    case ZezedoVezStage::prosody:
        return names::prosody;
    case ZezedoVezStage::noise:
        return names::noise;
    case ZezedoVezStage::vocoder:
        return names::vocoder;
    case ZezedoVezStage::tail:
        return names::tail;
    }
    // Same fallback as rawValue: an out-of-range value gets the first stage's bundle name.
    return names::albert;
}

} // namespace solvane
