/*
 * Reads tuning overrides from the environment and picks rescorer settings by vocabulary size. Each
 * default getter reads its variable on every call through envInt, envFloat or envBool and falls
 * back to a fixed value. rescorerConfig keeps cbw at 4.5 and raises the minimum similarity as the
 * vocabulary grows.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/TextNumbers.hpp"

namespace solvane {

std::optional<std::int64_t> ContextBiasingConstants::envInt(std::string_view name) {
    const auto value = foundation::environment::get(name);
    // An empty value gives no value before parsing is tried.
    if (!value || value->empty()) return std::nullopt;
    return foundation::text::parseInteger(*value);
}

std::optional<float> ContextBiasingConstants::envFloat(std::string_view name) {
    const auto value = foundation::environment::get(name);
    if (!value || value->empty()) return std::nullopt;
    return foundation::text::parseFloat(*value);
}

std::optional<bool> ContextBiasingConstants::envBool(std::string_view name) {
    const auto value = foundation::environment::get(name);
    // Unlike the numeric readers, an empty value is not rejected up front: it matches neither list
    // and so gives no value.
    if (!value) return std::nullopt;
    const std::string lower = foundation::text::lowercased(*value);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
}

std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
    return envInt("SOLVA_CBW_TAPER_PIVOT").value_or(1);
}
float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return envFloat("SOLVA_CBW_TAPER_EXP").value_or(2.0f);
}
float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return envFloat("SOLVA_SPOTTER_MIN_SIM").value_or(0.0f);
}
float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("SOLVA_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}
bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
    return envBool("SOLVA_SPOTTER_RESCUE").value_or(true);
}

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(std::int64_t vocabSize) {
    // The thresholds are exclusive: 10 terms gives 0.5, 11 gives 0.55, 100 gives 0.55 and 101
    // gives 0.6.
    if (vocabSize > extraLargeVocabThreshold) return {0.6f, 4.5f};
    if (vocabSize > largeVocabThreshold) return {0.55f, 4.5f};
    return {0.5f, 4.5f};
}

} // namespace solvane
