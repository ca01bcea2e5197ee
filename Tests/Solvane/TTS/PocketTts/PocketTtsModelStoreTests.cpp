// The PocketTTS model store over a pack already on disk (no network) and a recording loader: what each
// placement loads and how, its accessors, the voice cache, the encoder and failed loads.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "ScriptedPocketTtsModel.hpp"
#include "Solvane/Shared/Download/FolderAccess.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsLoadError.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/LogCapture.hpp"
#include "Support/PocketTtsFixtures.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using namespace ondrel::test;
namespace fs = std::filesystem;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;

namespace {

// One loader call as recorded: the model folder's name, the compute units as an int, and the
// function name, or empty when none was set.
struct LoadCall {
    std::string file;
    int units;
    std::string function;
    bool operator==(const LoadCall&) const = default;
};

// Lets gtest print LoadCall values in failure messages.
std::ostream& operator<<(std::ostream& out, const LoadCall& c) {
    return out << c.file << " " << c.units << " " << c.function;
}

// Descriptions good enough for key discovery on an english (6-layer) pack.
coreml::MLModelDescription descriptionFor(const std::string& file) {
    Features outputs;
    // Step-style models get six cache outputs numbered 1, 3, …, 11, six scalar var outputs, and t
    // and e. The Mimi decoder gets only an audio output. The prefix match also covers
    // flowlm_stepv2 and flowlm_step_ane.
    if (file == "cond_prefill.mlmodelc" || file.starts_with("flowlm_step")) {
        for (int i = 0; i < 6; ++i) {
            outputs.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_x", {2, 1, 512, 16, 64}});
            outputs.push_back({"var_" + std::to_string(i), {1}});
        }
        outputs.push_back({"t", {1, 1, 1024}});
        outputs.push_back({"e", {1, 1, 1}});
    }
    if (file == "mimi_decoder.mlmodelc") outputs.push_back({"audio", {1, 1, 1920}});
    // Every described model has a single [1, 32] "latent" input.
    return describeModel(outputs, {{"latent", {1, 32}}});
}

// Records each load and returns a scripted model whose predictions return nothing. Only its
// description matters here, for key discovery.
struct Recorder {
    std::vector<LoadCall> calls;
    PocketTtsModelStore::ModelLoader loader() {
        return [this](const fs::path& folder, const coreml::MLModelConfiguration& configuration) {
            const auto file = folder.filename().string();
            // Compute units are stored as an int so the expected cases can list them as plain
            // numbers.
            calls.push_back({file, static_cast<int>(configuration.computeUnits),
                             configuration.functionName.value_or("")});
            return std::make_shared<ScriptedPocketTtsModel>(descriptionFor(file),
                                                            [](const Arrays&) { return Arrays{}; });
        };
    }
};

// Creates empty folders for the listed model entries under the repository's v2/english folder,
// writes the pack constants there, and returns that language root.
fs::path writePack(const fs::path& base, const std::vector<std::string>& entries) {
    const fs::path root = PocketTtsResourceDownloader::repositoryFolder(base) / "v2" / "english";
    for (const auto& entry : entries)
        fs::create_directories(root / entry);
    writePocketTtsConstants(root, {{"\xE2\x96\x81", -1.0f}, {"a", -2.0f}}, 2, true);
    return root;
}

// Every model folder that any placement loads. Each test writes all of them, so a placement's
// choice of files is what decides the loads.
const std::vector<std::string> kAllEntries{"cond_prefill.mlmodelc",    "flowlm_step.mlmodelc",
                                           "flowlm_stepv2.mlmodelc",   "cond_prefill_ane.mlmodelc",
                                           "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                                           "mimi_decoder.mlmodelc",    "pocket_state.mlmodelc"};

// Returns the payload of a modelNotFound PocketTTSError, or "no error" if the call returns
// normally.
std::string modelNotFound(const std::function<void()>& call) {
    try {
        call();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
        return error.payload();
    }
    return "no error";
}

} // namespace

TEST(PocketTtsModelStore, EachPlacementLoadsItsFilesWithItsComputeUnits) {
    struct Case {
        Placement placement;
        Precision precision;
        std::vector<LoadCall> loads;
    };
    // Expected loads, in order, per placement. The GPU placements differ only in the step file
    // chosen by precision. The ANE placement swaps in its own prefill and step files, with the
    // step at units 3. The stateful placement loads one model twice, once per function. Every
    // placement ends with the Mimi decoder at units 0.
    const std::vector<Case> cases{
        {Placement::gpu,
         Precision::fp16,
         {{"cond_prefill.mlmodelc", 2, ""},
          {"flowlm_step.mlmodelc", 2, ""},
          {"flow_decoder_fused.mlmodelc", 2, ""},
          {"mimi_decoder.mlmodelc", 0, ""}}},
        {Placement::gpu,
         Precision::int8,
         {{"cond_prefill.mlmodelc", 2, ""},
          {"flowlm_stepv2.mlmodelc", 2, ""},
          {"flow_decoder_fused.mlmodelc", 2, ""},
          {"mimi_decoder.mlmodelc", 0, ""}}},
        {Placement::ane,
         Precision::int8,
         {{"cond_prefill_ane.mlmodelc", 2, ""},
          {"flowlm_step_ane.mlmodelc", 3, ""},
          {"flow_decoder_fused.mlmodelc", 2, ""},
          {"mimi_decoder.mlmodelc", 0, ""}}},
        {Placement::aneState,
         Precision::fp16,
         {{"pocket_state.mlmodelc", 3, "prefill"},
          {"pocket_state.mlmodelc", 3, "generate"},
          {"mimi_decoder.mlmodelc", 0, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.placement)) +
                     (c.precision == Precision::fp16 ? " fp16" : " int8"));
        foundation::ScopedTemporaryDirectory dir;
        const auto root = writePack(dir.path(), kAllEntries);
        Recorder recorder;
        PocketTtsModelStore store(PocketTtsLanguage::english, dir.path(), c.precision, c.placement,
                                  recorder.loader());
        LogCapture log;
        store.loadIfNeeded();
        // The loads must happen in exactly the listed order, with the listed units and functions.
        EXPECT_EQ(recorder.calls, c.loads);
        store.loadIfNeeded();
        EXPECT_EQ(recorder.calls.size(), c.loads.size()); // loaded once
        EXPECT_EQ(store.repoDir(), root);
        // The constants load together with the models, so they are available right after
        // loadIfNeeded().
        EXPECT_EQ(store.constants()->bosEmbedding.size(), 32u);
        if (c.placement == Placement::aneState) {
            EXPECT_TRUE(store.stateModels().generate);
            // The stateful placement has no cond_step or cond_prefill model, and its accessors
            // throw modelNotFound instead of returning null.
            EXPECT_EQ(modelNotFound([&] { store.condStep(); }), "PocketTTS cond_step model not loaded");
            EXPECT_EQ(modelNotFound([&] { store.condPrefill(); }), "PocketTTS cond_prefill model not loaded");
            EXPECT_FALSE(store.hasCondPrefill());
            continue;
        }
        EXPECT_TRUE(log.contains(AppLogger::Level::info, "Loaded mimi_decoder.mlmodelc (computeUnits=0)"));
        // Non-stateful placements serve cond_step and cond_prefill from the same model, with the
        // same layer keys.
        EXPECT_EQ(store.condStep(), store.condPrefill());
        EXPECT_EQ(store.condPrefillStepLayerKeys(), store.condStepLayerKeys());
        // Only the ANE placement's flow-LM step keys are split.
        EXPECT_EQ(store.flowLMStepLayerKeys().isSplit(), c.placement == Placement::ane);
        EXPECT_EQ(store.mimiDecoderKeys().audioOutput, "audio");
        // Conversely, the state-model accessor throws for every non-stateful placement.
        EXPECT_EQ(modelNotFound([&] { store.stateModels(); }), "PocketTTS state models not loaded");
    }
}

TEST(PocketTtsModelStore, StatefulPlacementNeedsTheRuntimeCapability) {
    foundation::ScopedTemporaryDirectory dir;
    writePack(dir.path(), kAllEntries);
    Recorder recorder;
    PocketTtsModelStore store(PocketTtsLanguage::english, dir.path(), Precision::fp16, Placement::aneState,
                              recorder.loader());
    // Forces the capability check to fail. Setting it back to std::nullopt below clears the
    // override, so later loads and tests see the normal check.
    PocketTtsModelStore::setSupportsStatefulModelsForTesting(false);
    try {
        store.loadIfNeeded();
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and "
                                   "multifunction CoreML models).");
    }
    PocketTtsModelStore::setSupportsStatefulModelsForTesting(std::nullopt);
    // The refused load never reached the loader, so the capability check comes before any model
    // load.
    EXPECT_TRUE(recorder.calls.empty());
    store.loadIfNeeded();
    // After the override is cleared, the same store loads its three models: the stateful model
    // twice and the Mimi decoder.
    EXPECT_EQ(recorder.calls.size(), 3u);
}

TEST(PocketTtsModelStore, AFailedLoadLeavesTheStoreEmptyAndFailsAgain) {
    foundation::ScopedTemporaryDirectory dir;
    const auto root = writePack(dir.path(), kAllEntries);
    // A 12-byte bos_emb.bin makes the pack's constants unusable, so loading fails after the models
    // were loaded.
    writePocketTtsBytes(root / "constants_bin" / "bos_emb.bin", std::vector<std::uint8_t>(12));
    const ModelHub::ScopedFolderAccess readOnly(dir.path(), ModelHub::FolderAccess::readOnly());
    Recorder recorder;
    PocketTtsModelStore store(PocketTtsLanguage::english, dir.path(), Precision::fp16, Placement::gpu,
                              recorder.loader());
    // Each attempt throws the same load error and leaves no model in the store, so the accessors
    // still throw.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(store.loadIfNeeded(), PocketTtsLoadError) << attempt;
        EXPECT_EQ(modelNotFound([&] { store.condStep(); }), "PocketTTS cond_step model not loaded");
    }
    EXPECT_EQ(recorder.calls.size(), 8u); // both attempts loaded all four models
}

TEST(PocketTtsModelStore, VoicesAreCachedAndTheEncoderLoadsOnRequest) {
    foundation::ScopedTemporaryDirectory dir;
    const auto root = writePack(dir.path(), kAllEntries);
    // A voice file with six layers, named alba, in the pack's constants folder.
    writePocketTtsBytes(root / "constants_bin" / "alba.safetensors",
                        pocketTtsVoiceBytes(pocketTtsVoiceLayers(6, 2)));
    // The encoder sits in the repository folder, two levels above the v2/english language root.
    const fs::path encoder = root.parent_path().parent_path() / "mimi_encoderv2.mlmodelc";
    fs::create_directories(encoder);
    Recorder recorder;
    PocketTtsModelStore store(PocketTtsLanguage::english, dir.path(), Precision::fp16, Placement::gpu,
                              recorder.loader());
    EXPECT_FALSE(store.isMimiEncoderAvailable()); // not before a load set the language root
    EXPECT_EQ(modelNotFound([&] { store.voiceData("alba"); }), "PocketTTS repository not loaded");
    // Cloning before the encoder is loaded throws, with the call to make first named in the
    // message.
    EXPECT_EQ(modelNotFound([&] { store.cloneVoice(std::vector<float>(24000)); }),
              "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");

    store.loadIfNeeded();
    EXPECT_TRUE(store.isMimiEncoderAvailable());
    EXPECT_EQ(store.voiceData("alba").cacheSnapshot->layers.size(), 6u);
    // The voice file is removed after the first read, so the second read can only succeed from the
    // store's cache.
    fs::remove(root / "constants_bin" / "alba.safetensors");
    EXPECT_EQ(store.voiceData("alba").cacheSnapshot->cacheSeqLen, 2); // served from the cache

    store.loadMimiEncoderIfNeeded();
    store.loadMimiEncoderIfNeeded();
    EXPECT_EQ(recorder.calls.back(), (LoadCall{"mimi_encoderv2.mlmodelc", 1, ""}));
    // Two encoder requests add a single load: the four GPU models plus the encoder at units 1.
    EXPECT_EQ(recorder.calls.size(), 5u);
    // After loading, the encoder accessor returns a non-null model.
    EXPECT_TRUE(store.mimiEncoder());
}
