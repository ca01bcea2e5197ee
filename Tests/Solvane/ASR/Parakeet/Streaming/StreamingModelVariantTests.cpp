// The catalogue of streaming variants: names, families, settings and the recognizer each one makes.
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Solvane/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

using V = StreamingModelVariant;

// Row i is checked against element i of allStreamingModelVariants. Each row checks that the raw
// value round-trips and that the display name, family, repo and per-family chunk settings match.
// It then checks that createManager returns the expected recognizer type, holding the
// configuration it was given.
TEST(StreamingModelVariant, TableOfVariants) {
    // Chooses the dynamic_cast target in the switch below, so each row states which concrete
    // recognizer createManager must return.
    enum class Made { eou, nemotron, unifiedStreaming, unifiedOffline };
    struct Row {
        V variant;
        std::string raw, display;
        EngineFamily family;
        Repo repo;
        // By family, EOU rows set only eou, nemotron rows only nemotron and unified streaming rows
        // only chunkAndRight; the offline row sets none, so its unifiedConfig must be nullopt.
        std::optional<StreamingChunkSize> eou;
        std::optional<NemotronChunkSize> nemotron;
        // Chunk and right sizes passed to UnifiedConfig::shipped, e.g. {7, 1} for the 640ms
        // variant.
        std::optional<std::pair<int, int>> chunkAndRight;
        Made made;
        // Left empty for the nemotron rows, which skips the displayName check below.
        std::string recognizerName;
    };
    // Order matters: the loop compares row i with allStreamingModelVariants[i].
    const Row rows[] = {
        {V::parakeetEou160ms,
         "parakeet-eou-160ms",
         "Parakeet EOU 120M (160ms)",
         EngineFamily::parakeetEou,
         Repo::parakeetEou160,
         StreamingChunkSize::ms160,
         {},
         {},
         Made::eou,
         "Parakeet EOU 120M (160ms)"},
        {V::parakeetEou320ms,
         "parakeet-eou-320ms",
         "Parakeet EOU 120M (320ms)",
         EngineFamily::parakeetEou,
         Repo::parakeetEou320,
         StreamingChunkSize::ms320,
         {},
         {},
         Made::eou,
         "Parakeet EOU 120M (630ms)"},
        {V::parakeetEou1280ms,
         "parakeet-eou-1280ms",
         "Parakeet EOU 120M (1280ms)",
         EngineFamily::parakeetEou,
         Repo::parakeetEou1280,
         StreamingChunkSize::ms1280,
         {},
         {},
         Made::eou,
         "Parakeet EOU 120M (1280ms)"},
        {V::nemotron2240ms,
         "nemotron-2240ms",
         "Nemotron 0.6B (2240ms)",
         EngineFamily::nemotron,
         Repo::nemotronStreaming2240,
         {},
         NemotronChunkSize::ms2240,
         {},
         Made::nemotron,
         ""},
        {V::nemotron1120ms,
         "nemotron-1120ms",
         "Nemotron 0.6B (1120ms)",
         EngineFamily::nemotron,
         Repo::nemotronStreaming1120,
         {},
         NemotronChunkSize::ms1120,
         {},
         Made::nemotron,
         ""},
        {V::nemotron560ms,
         "nemotron-560ms",
         "Nemotron 0.6B (560ms)",
         EngineFamily::nemotron,
         Repo::nemotronStreaming560,
         {},
         NemotronChunkSize::ms560,
         {},
         Made::nemotron,
         ""},
        {V::parakeetUnified2080ms,
         "parakeet-unified-2080ms",
         "Parakeet Unified 0.6B (2080ms)",
         EngineFamily::parakeetUnified,
         Repo::parakeetUnified,
         {},
         {},
         std::pair{13, 13},
         Made::unifiedStreaming,
         "Parakeet Unified 0.6B (2080ms)"},
        {V::parakeetUnified1120ms,
         "parakeet-unified-1120ms",
         "Parakeet Unified 0.6B (1120ms)",
         EngineFamily::parakeetUnified,
         Repo::parakeetUnified,
         {},
         {},
         std::pair{7, 7},
         Made::unifiedStreaming,
         "Parakeet Unified 0.6B (1120ms)"},
        {V::parakeetUnified320ms,
         "parakeet-unified-320ms",
         "Parakeet Unified 0.6B (320ms)",
         EngineFamily::parakeetUnified,
         Repo::parakeetUnified,
         {},
         {},
         std::pair{2, 2},
         Made::unifiedStreaming,
         "Parakeet Unified 0.6B (320ms)"},
        {V::parakeetUnified640ms,
         "parakeet-unified-640ms",
         "Parakeet Unified 0.6B (640ms)",
         EngineFamily::parakeetUnified,
         Repo::parakeetUnified,
         {},
         {},
         std::pair{7, 1},
         Made::unifiedStreaming,
         "Parakeet Unified 0.6B (640ms)"},
        {V::parakeetUnifiedOffline15s,
         "parakeet-unified-offline-15s",
         "Parakeet Unified 0.6B (offline 15s batch)",
         EngineFamily::parakeetUnified,
         Repo::parakeetUnified,
         {},
         {},
         {},
         Made::unifiedOffline,
         "Parakeet Unified 0.6B (offline 15s batch)"},
    };
    // ASSERT rather than EXPECT, so a count mismatch stops the test before the indexed loop can
    // read past either list.
    ASSERT_EQ(std::size(rows), allStreamingModelVariants.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(allStreamingModelVariants[i], r.variant);
        EXPECT_EQ(rawValue(r.variant), r.raw);
        // Parsing a variant's raw value must give that variant back, keeping rawValue and
        // StreamingModelVariantFromRawValue inverse.
        EXPECT_EQ(StreamingModelVariantFromRawValue(r.raw), r.variant);
        EXPECT_EQ(displayName(r.variant), r.display);
        EXPECT_EQ(engineFamily(r.variant), r.family);
        // Does the same round trip for the family's raw value.
        EXPECT_EQ(EngineFamilyFromRawValue(rawValue(r.family)), r.family);
        EXPECT_EQ(repo(r.variant), r.repo);
        EXPECT_EQ(eouChunkSize(r.variant), r.eou);
        EXPECT_EQ(nemotronChunkSize(r.variant), r.nemotron);
        const std::optional<UnifiedConfig> unified = unifiedConfig(r.variant);
        // Rows without chunkAndRight expect nullopt; the others expect the shipped config from the
        // pair, e.g. shipped(13, 13) for 2080ms.
        EXPECT_EQ(unified, r.chunkAndRight ? std::optional(UnifiedConfig::shipped(r.chunkAndRight->first,
                                                                                  r.chunkAndRight->second))
                                           : std::nullopt);

        // Each row gets a fresh shared configuration, so the pointer equality checks below prove
        // the manager keeps this exact object.
        const auto configuration = std::make_shared<coreml::MLModelConfiguration>();
        const std::unique_ptr<StreamingAsrManager> made = createManager(r.variant, configuration);
        // ASSERT because every case below dereferences made through a cast.
        ASSERT_NE(made, nullptr);
        switch (r.made) {
        case Made::eou: {
            const auto* eou = dynamic_cast<StreamingEouAsrManager*>(made.get());
            ASSERT_NE(eou, nullptr);
            // Dereferencing r.eou is sound only because every Made::eou row sets an EOU chunk
            // size.
            EXPECT_EQ(eou->chunkSize(), *r.eou);
            // Every EOU variant gets a 1280 ms debounce, whatever its chunk size, and debug
            // features off.
            EXPECT_EQ(eou->eouDebounceMs(), 1280);
            EXPECT_FALSE(eou->debugFeatures());
            EXPECT_EQ(eou->configuration(), configuration);
            break;
        }
        case Made::nemotron: {
            auto* nemotron = dynamic_cast<StreamingNemotronAsrManager*>(made.get());
            ASSERT_NE(nemotron, nullptr);
            EXPECT_EQ(nemotron->mlConfiguration(), configuration);
            break;
        }
        case Made::unifiedStreaming: {
            const auto* streaming = dynamic_cast<StreamingUnifiedAsrManager*>(made.get());
            ASSERT_NE(streaming, nullptr);
            // *unified has a value here because every unifiedStreaming row carries chunkAndRight.
            EXPECT_EQ(streaming->config(), *unified);
            EXPECT_EQ(streaming->encoderPrecision(), UnifiedEncoderPrecision::int8);
            EXPECT_EQ(streaming->mlConfiguration(), configuration);
            break;
        }
        case Made::unifiedOffline: {
            const auto* offline = dynamic_cast<UnifiedAsrManager*>(made.get());
            ASSERT_NE(offline, nullptr);
            // The offline variant's unifiedConfig is nullopt, yet its manager is built with the
            // 13/13 shipped config.
            EXPECT_EQ(offline->config(), UnifiedConfig::shipped(13, 13));
            EXPECT_EQ(offline->encoderPrecision(), UnifiedEncoderPrecision::int8);
            break;
        }
        }
        if (!r.recognizerName.empty()) {
            EXPECT_EQ(made->displayName(), r.recognizerName);
        }
        // Every call makes a new recognizer.
        EXPECT_NE(createManager(r.variant).get(), made.get());
    }
}

// A case change, a missing suffix or unit, a leading space and the empty string all give nullopt,
// so parsing neither trims nor folds case.
TEST(StreamingModelVariant, OnlyExactRawValuesName) {
    for (const char* raw : {"Nemotron-560ms", "parakeet-unified", "nemotron-560", " nemotron-560ms", ""})
        EXPECT_EQ(StreamingModelVariantFromRawValue(raw), std::nullopt) << raw;
    // Family parsing is case-sensitive too.
    EXPECT_EQ(EngineFamilyFromRawValue("Nemotron"), std::nullopt);
}

} // namespace
} // namespace solvane
