// Every number of custom-vocabulary boosting in one place: vocabulary-file defaults, spotter thresholds,
// rescorer similarity rules, thresholds by vocabulary size, and five tuning values the environment may
// override.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace solvane {

struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    static constexpr std::int64_t wildcardTokenId = -1;
    static constexpr std::int64_t defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.8f;
    static constexpr std::int64_t shortWordMaxLength = 4;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr std::int64_t largeVocabThreshold = 10;
    static constexpr std::int64_t extraLargeVocabThreshold = 100;
    static constexpr std::int64_t baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr std::int64_t defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr bool useBkTree = false;
    static constexpr std::int64_t bkTreeMaxDistance = 3;
    static constexpr std::int64_t defaultMinTermLength = 3;

    // Read from the environment afresh on every call (SOLVA_CBW_TAPER_PIVOT, SOLVA_CBW_TAPER_EXP,
    // SOLVA_SPOTTER_MIN_SIM, SOLVA_SPOTTER_MIN_SIM_MULTI, SOLVA_SPOTTER_RESCUE); an unset or unreadable
    // value gives the default.
    static std::int64_t defaultShortTermCbwTaperPivot();       // 1
    static float defaultShortTermCbwTaperExponent();           // 2.0
    static float defaultSpotterRescueMinSimilarity();          // 0.0
    static float defaultSpotterRescueMultiWordMinSimilarity(); // 0.0
    static bool defaultSpotterRescueEnabled();                 // true

    struct VocabSizeConfig {
        float minSimilarity;
        float cbw;
        bool operator==(const VocabSizeConfig&) const = default;
    };
    // Larger vocabularies ask for closer matches; sizes of 0 and below count as small.
    static VocabSizeConfig rescorerConfig(std::int64_t vocabSize);

    // The environment readers. An integer is a whole base-10 number with an optional sign; a float follows
    // the C locale's conversion; a Boolean is "1", "true", "yes", "on" or "0", "false", "no", "off" in any
    // case. A missing, empty or unreadable value gives no value.
    static std::optional<std::int64_t> envInt(std::string_view name);
    static std::optional<float> envFloat(std::string_view name);
    static std::optional<bool> envBool(std::string_view name);
};

} // namespace solvane
