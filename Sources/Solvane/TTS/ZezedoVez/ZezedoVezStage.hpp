// The seven stages of the Kokoro model chain, in chain order. The raw value names a stage in error messages;
// the bundle name is the stage model's folder inside the variant's model folder.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace solvane {

enum class ZezedoVezStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

inline constexpr std::array<ZezedoVezStage, 7> allZezedoVezStages{
    ZezedoVezStage::albert, ZezedoVezStage::postAlbert, ZezedoVezStage::alignment, ZezedoVezStage::prosody,
    ZezedoVezStage::noise,  ZezedoVezStage::vocoder,    ZezedoVezStage::tail};

// "albert", "postAlbert", "alignment", "prosody", "noise", "vocoder", "tail".
std::string_view rawValue(ZezedoVezStage stage);
std::optional<ZezedoVezStage> ZezedoVezStageFromRawValue(std::string_view raw);
// "KokoroAlbert.mlmodelc" ... "KokoroNoise_v2.mlmodelc" ... "KokoroTail.mlmodelc".
std::string_view bundleName(ZezedoVezStage stage);

} // namespace solvane
