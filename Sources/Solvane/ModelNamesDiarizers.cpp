// The Sortformer and LS-EEND model variants of ModelNames.
#include "Solvane/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Solvane/ModelNames.hpp"

namespace solvane::ModelNames {

namespace Sortformer {

std::string_view rawValue(ModelPrecision precision) {
    // Any precision other than fp16 maps to "palettized", so this and subdirectory() treat every
    // non-fp16 value alike.
    return precision == ModelPrecision::fp16 ? "fp16" : "palettized";
}

// Searches allPrecisions and returns the first precision whose raw value equals raw exactly
// (case-sensitive), or no value.
std::optional<ModelPrecision> ModelPrecisionFromRawValue(std::string_view raw) {
    for (auto p : allPrecisions)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

std::string_view subdirectory(ModelPrecision precision) {
    return precision == ModelPrecision::fp16 ? "v3/fp16" : "v3/palettized";
}

// Each case returns a fixed bundle base name; the "_v2" and "_v2.1" variants of the same family
// differ only by that suffix.
std::string_view name(Variant variant) {
    switch (variant) {
    case Variant::fastV2: return "Sortformer_v2";
    case Variant::fastV2_1: return "Sortformer_v2.1";
    case Variant::balancedV2: return "SortformerNvidiaLow_v2";
    case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1";
    case Variant::highContextV2: return "SortformerNvidiaHigh_v2";
    case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
    case Variant::efficientV2_1: return "SortformerEfficient_v2.1";
    }
    // Reached only if variant holds a value outside the listed cases; an empty name then gives a
    // path like "v3/fp16/.mlmodelc".
    return "";
}

// For example fastV2_1 at fp16 gives "v3/fp16/Sortformer_v2.1.mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(name(variant)) + ".mlmodelc";
}

// Starts from the SortformerConfig defaults, forces fp16, then sets the streaming sizes; the v2
// and v2.1 variants of a family share the same numbers.
SortformerConfig defaultConfiguration(Variant variant) {
    SortformerConfig c;
    c.modelVariant = variant;
    c.precision = ModelPrecision::fp16;
    switch (variant) {
    case Variant::fastV2:
    // The commas chain the four assignments into one statement; all of them run before the break.
    case Variant::fastV2_1: c.chunkLen = 6, c.chunkRightContext = 7, c.fifoLen = 40, c.spkcacheUpdatePeriod = 31; break;
    case Variant::balancedV2:
    case Variant::balancedV2_1:
        c.chunkLen = 6, c.chunkRightContext = 7, c.fifoLen = 188, c.spkcacheUpdatePeriod = 144;
        break;
    case Variant::highContextV2:
    case Variant::highContextV2_1:
        c.chunkLen = 340, c.chunkRightContext = 40, c.fifoLen = 40, c.spkcacheUpdatePeriod = 340;
        break;
    case Variant::efficientV2_1:
        c.chunkLen = 25, c.chunkRightContext = 7, c.fifoLen = 40, c.spkcacheUpdatePeriod = 31;
        break;
    }
    return c;
}

// Checks the total input span as a product, not field by field, so any chunk and context split
// with the same product passes. For fastV2, expected = (6 + 1 + 7) * 8 = 112, matched by chunkLen
// 6, left context 1, right context 7 and subsamplingFactor 8. fifoLen must equal the variant's
// default, and spkcacheLen must be exactly 188.
bool isCompatible(Variant variant, const SortformerConfig& config) {
    const SortformerConfig d = defaultConfiguration(variant);
    const std::int64_t span = (config.chunkLen + config.chunkLeftContext + config.chunkRightContext) * config.subsamplingFactor;
    const std::int64_t expected = (d.chunkLen + 1 + d.chunkRightContext) * 8;
    return span == expected && config.fifoLen == d.fifoLen && config.spkcacheLen == 188;
}

std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }

// Gives no value when the config names no model variant, since there is then no bundle name to
// build.
std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}

std::string offlineBundle(ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(offlineModelName) + ".mlmodelc";
}

// Adds one bundle path per entry of allVariants, built by the single-argument form of fileName.
NameSet requiredModels() {
    NameSet s;
    for (auto v : allVariants) s.insert(fileName(v));
    return s;
}

} // namespace Sortformer

namespace LSEEND {

std::string_view name(Variant variant) {
    switch (variant) {
    case Variant::ami: return "ls_eend_ami";
    case Variant::callhome: return "ls_eend_ch";
    case Variant::dihard2: return "ls_eend_dih2";
    case Variant::dihard3: return "ls_eend_dih3";
    }
    // Reached only for a value outside the listed cases; the name is then empty.
    return "";
}

Repo repo(Variant variant) {
    switch (variant) {
    case Variant::ami: return Repo::lseendAmi;
    case Variant::callhome: return Repo::lseendCallHome;
    case Variant::dihard2: return Repo::lseendDihard2;
    case Variant::dihard3: return Repo::lseendDihard3;
    }
    // Reached only for a value outside the listed cases.
    return Repo::lseendDihard3;
}

// Only 1 to 5 convert; 0, negative values and values above 5 give no value.
std::optional<StepSize> StepSizeFromRawValue(int raw) {
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<StepSize>(raw);
}

// The step value is counted in units of 100 ms: step 3 gives "300ms".
std::string description(StepSize step) { return std::to_string(static_cast<int>(step) * 100) + "ms"; }

std::string name(Variant variant, StepSize step) { return std::string(name(variant)) + "_" + description(step); }

// For example ami at step 2 gives "200ms/ls_eend_ami_200ms.mlmodelc".
std::string fileName(Variant variant, StepSize step) {
    return description(step) + "/" + name(variant, step) + ".mlmodelc";
}

std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }

std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }

// Holds one path for every pairing of variant and step size.
NameSet requiredModels() {
    NameSet s;
    for (auto v : allVariants)
        for (auto step : allStepSizes) s.insert(fileName(v, step));
    return s;
}

} // namespace LSEEND
} // namespace solvane::ModelNames
