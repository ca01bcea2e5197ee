/*
 * Maps each StreamingModelVariant to one row of a static table that holds its raw name, display
 * name, family, repository and family settings. Recognizers are built from those rows. Each
 * per-variant lookup indexes the table by the enum's integer value, so rows must stay in enum
 * declaration order. The raw-name parsers scan the table linearly. createManager picks the
 * recognizer class by family, and within the unified family by whether the row has chunk frames.
 */
#include "Solvane/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"

#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

namespace solvane {
namespace {

// One catalogue entry. At most one of eou, nemotron and chunkFrames is set, and which one it is
// matches family.
struct Row {
    StreamingModelVariant variant;
    std::string_view raw;
    std::string_view display;
    EngineFamily family;
    Repo repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    // Unified: chunk and right frames; 0 for none.
    int chunkFrames = 0;
    // Read only when chunkFrames is nonzero. It need not equal chunkFrames: the 640ms row pairs 7
    // chunk frames with 1 right frame.
    int rightFrames = 0;
};

using V = StreamingModelVariant;
using F = EngineFamily;

// Built once, on first use, as a function-local static. Its eleven rows line up with the eleven
// enumerators, so a row's position equals its variant's value.
const std::array<Row, 11>& rows() {
    static const std::array<Row, 11> table{{
        {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", F::parakeetEou,
         Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt},
        {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", F::parakeetEou,
         Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt},
        {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", F::parakeetEou,
         Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt},
        {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", F::nemotron,
         Repo::nemotronStreaming2240, std::nullopt, NemotronChunkSize::ms2240},
        {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", F::nemotron,
         Repo::nemotronStreaming1120, std::nullopt, NemotronChunkSize::ms1120},
        {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", F::nemotron, Repo::nemotronStreaming560,
         std::nullopt, NemotronChunkSize::ms560},
        {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
         F::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 13, 13},
        {V::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
         F::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 7},
        {V::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
         F::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 2, 2},
        {V::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
         F::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 1},
        {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s",
         "Parakeet Unified 0.6B (offline 15s batch)", F::parakeetUnified, Repo::parakeetUnified, std::nullopt,
         std::nullopt},
    }};
    return table;
}

// A direct index with no search. For example, parakeetUnified320ms has value 8 and reads the ninth
// row.
const Row& row(StreamingModelVariant variant) {
    return rows()[static_cast<std::size_t>(variant)];
}

} // namespace

std::string_view rawValue(StreamingModelVariant variant) {
    return row(variant).raw;
}

// Exact, case-sensitive comparison over all rows, so "Nemotron-560ms" gives none.
std::optional<StreamingModelVariant> StreamingModelVariantFromRawValue(std::string_view raw) {
    for (const Row& r : rows()) {
        if (r.raw == raw) return r.variant;
    }
    return std::nullopt;
}

std::string_view rawValue(EngineFamily family) {
    switch (family) {
    case F::parakeetEou:
        return "parakeet-eou";
    case F::nemotron:
        return "nemotron";
    case F::parakeetUnified:
        return "parakeet-unified";
    }
    // Reached only for a value outside the three enumerators, such as one produced by a cast.
    return "";
}

std::optional<EngineFamily> EngineFamilyFromRawValue(std::string_view raw) {
    // Builds on rawValue so each family name is written once; a new family must be added to this
    // list too.
    for (const F family : {F::parakeetEou, F::nemotron, F::parakeetUnified}) {
        if (rawValue(family) == raw) return family;
    }
    return std::nullopt;
}

std::string_view displayName(StreamingModelVariant variant) {
    return row(variant).display;
}

EngineFamily engineFamily(StreamingModelVariant variant) {
    return row(variant).family;
}

Repo repo(StreamingModelVariant variant) {
    return row(variant).repo;
}

std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) {
    return row(variant).eou;
}

std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) {
    return row(variant).nemotron;
}

std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant) {
    const Row& r = row(variant);
    // chunkFrames 0 marks both the non-unified rows and the offline row, so these give none. For
    // example, parakeetUnified640ms gives shipped(7, 1).
    if (r.chunkFrames == 0) return std::nullopt;
    return UnifiedConfig::shipped(r.chunkFrames, r.rightFrames);
}

std::unique_ptr<StreamingAsrManager>
createManager(StreamingModelVariant variant, std::shared_ptr<coreml::MLModelConfiguration> configuration) {
    // A null configuration is replaced by a fresh default, so every recognizer receives a non-null
    // pointer.
    if (!configuration) configuration = std::make_shared<coreml::MLModelConfiguration>();
    switch (engineFamily(variant)) {
    case F::parakeetEou:
        // Every row of this family sets eou, so the optional is always engaged here.
        return std::make_unique<StreamingEouAsrManager>(configuration, *eouChunkSize(variant), 1280, false);
    case F::nemotron:
        // Passes the optional through unchanged; every nemotron row sets it.
        return std::make_unique<StreamingNemotronAsrManager>(configuration, nemotronChunkSize(variant));
    case F::parakeetUnified:
        // Rows with chunk frames get the streaming recognizer. The offline row has none and falls
        // through to the batch UnifiedAsrManager with a fixed shipped(13, 13) config.
        if (const auto config = unifiedConfig(variant)) {
            return std::make_unique<StreamingUnifiedAsrManager>(configuration, *config,
                                                                UnifiedEncoderPrecision::int8);
        }
        return std::make_unique<UnifiedAsrManager>(configuration, UnifiedConfig::shipped(13, 13),
                                                   UnifiedEncoderPrecision::int8);
    }
    // Reached only for a family value outside the three enumerators.
    return nullptr;
}

} // namespace solvane
