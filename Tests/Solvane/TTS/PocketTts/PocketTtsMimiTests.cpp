/*
 * Tests the Mimi stage of the PocketTTS pipeline. PocketTtsMimiKeys::discover pairs the decoder's
 * state inputs with its outputs and records each state's shape. loadMimiInitialState builds the
 * starting state from per-state float files. runMimiDecoder turns one latent into 1920 audio
 * samples while replacing the state tensors. The keys from discovery feed both the loader and the
 * decoder step, so the real-decoder test chains them in that order. Scripted models return chosen
 * outputs to drive the step's failure paths, whose messages must name what was absent.
 */
#include "Platform/Foundation/TemporaryFile.hpp"
#include "ScriptedPocketTtsModel.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/MimiDecoder.hpp"
#include "Support/LogCapture.hpp"
#include "Support/PocketTtsFixtures.hpp"
#include "Support/PocketTtsModels.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

using namespace solvane;
using namespace solvane::PocketTtsSynthesizer;
using namespace ondrel::test;
using Pair = PocketTtsMimiKeys::StatePair;

namespace {

// The audio output shape discovery requires; a plain [1, 1920] output is rejected.
const Shape kAudio{1, 1, 1920};

// One discovery case: the model's inputs and outputs, and either the expected state pairs or the
// exact error text. An empty error means discovery must succeed.
struct MimiCase {
    std::string label;
    Features inputs;
    Features outputs;
    std::vector<Pair> mapping; // expected, when no error
    std::string error;
};

// Returns where loadMimiInitialState looks for a state's file,
// constants_bin/mimi_init_state/<name>.bin, and creates the folder first so the writer can use the
// path.
std::filesystem::path initStateFile(const std::filesystem::path& root, const std::string& name) {
    const auto folder = root / "constants_bin" / "mimi_init_state";
    std::filesystem::create_directories(folder);
    return folder / (name + ".bin");
}

} // namespace

TEST(PocketTtsMimiKeys, DiscoveryPairsStatesByNameThenByShapeInCanonicalOrder) {
    const Shape s{1, 512, 6};
    // The cases trace the rules. An output with the same name as an input pairs directly, even
    // beside outputs of the same shape. Otherwise, same-shaped outputs are matched by trailing
    // number in canonical order: conv0_prev takes var_7 and res0_conv0_prev takes var_12. Too few
    // outputs of a shape is an error naming the input left over. An input outside the canonical
    // list keeps its shape but gets no pair.
    const std::vector<MimiCase> cases{
        {"only a [1, 1920] audio output",
         {{"latent", {1, 32}}},
         {{"audio", {1, 1920}}},
         {},
         "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"},
        {"by name even beside outputs of the same shape",
         {{"latent", {1, 32}}, {"attn0_cache", s}},
         {{"audio", kAudio}, {"var_1", s}, {"attn0_cache", s}},
         {{"attn0_cache", "attn0_cache"}},
         ""},
        {"same shape by trailing number, canonical order",
         {{"latent", {1, 32}}, {"res0_conv0_prev", s}, {"conv0_prev", s}},
         {{"audio", kAudio}, {"var_12", s}, {"var_7", s}},
         {{"conv0_prev", "var_7"}, {"res0_conv0_prev", "var_12"}},
         ""},
        {"three inputs, two outputs of their shape",
         {{"latent", {1, 32}}, {"conv0_prev", s}, {"conv0_first", s}, {"attn0_cache", s}},
         {{"audio", kAudio}, {"var_1", s}, {"var_2", s}},
         {},
         "PocketTTS Mimi decoder: no output of shape [1, 512, 6] for state input 'conv0_first'"},
        {"a name outside the canonical list gets no pair",
         {{"latent", {1, 32}}, {"extra_state", s}, {"conv0_prev", s}},
         {{"audio", kAudio}, {"var_3", s}, {"var_4", s}},
         {{"conv0_prev", "var_3"}},
         ""},
    };
    // A case passes only by returning keys when no error is expected, or by throwing
    // DiscoveryError with exactly the expected description. Any other exception fails the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            const auto keys = PocketTtsMimiKeys::discover(describeModel(c.outputs, c.inputs));
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(keys.audioOutput, "audio");
            EXPECT_EQ(keys.stateMapping, c.mapping);
            EXPECT_EQ(keys.stateShapes.size(), c.inputs.size() - 1); // every input but "latent"
        } catch (const PocketTtsMimiKeys::DiscoveryError& error) {
            EXPECT_EQ(error.errorDescription(), c.error);
        }
    }
}

TEST(PocketTtsMimiDecoder, InitialStateFromFilesOfTheExactSizeOrZerosWithoutTheFolder) {
    PocketTtsMimiKeys keys;
    // Shapes include a zero-size state and a name containing "..", so both are checked with and
    // without the folder.
    keys.stateShapes = {{"conv0_prev", {1, 2}},
                        {"attn0_cache", {1, 4}},
                        {"upsample_partial", {1, 0}},
                        {"../escape", {1, 2}},
                        {"res0_conv0_prev", {1, 2}}};
    {
        foundation::ScopedTemporaryDirectory dir; // no mimi_init_state folder: every state starts at zero
        const auto state = loadMimiInitialState(dir.path(), keys);
        ASSERT_EQ(state.tensors.size(), 5u);
        // Without the folder, conv0_prev is two zeros, matching its [1, 2] shape.
        EXPECT_EQ(coreml::readFloats(*state.tensors.at("conv0_prev")), (std::vector<float>(2)));
    }
    foundation::ScopedTemporaryDirectory dir;
    writePocketTtsFloats(initStateFile(dir.path(), "conv0_prev"), {5, 6});
    writePocketTtsFloats(initStateFile(dir.path(), "attn0_cache"), {1, 2, 3, 4});
    writePocketTtsFloats(initStateFile(dir.path(), "res0_conv0_prev"), {7, 8});
    writePocketTtsFloats(dir.path() / "constants_bin" / "escape.bin", {9, 9}); // outside the state folder
    {
        LogCapture log;
        // With the folder present, each listed state is read from its own file. The "../escape"
        // name is not followed to the escape.bin file outside the folder: it comes back
        // zero-filled, with a warning naming it. The zero-size state loads without any file.
        const auto state = loadMimiInitialState(dir.path(), keys);
        ASSERT_EQ(state.tensors.size(), 5u);
        EXPECT_EQ(coreml::readFloats(*state.tensors.at("conv0_prev")), (std::vector<float>{5, 6}));
        EXPECT_EQ(coreml::readFloats(*state.tensors.at("attn0_cache")), (std::vector<float>{1, 2, 3, 4}));
        EXPECT_EQ(coreml::readFloats(*state.tensors.at("res0_conv0_prev")), (std::vector<float>{7, 8}));
        EXPECT_EQ(coreml::readFloats(*state.tensors.at("../escape")), (std::vector<float>(2)));
        EXPECT_EQ(state.tensors.at("upsample_partial")->shape(), (Shape{1, 0}));
        EXPECT_TRUE(log.contains(AppLogger::Level::warning, "'../escape'"));
    }
    // A folder that has the state must have all of it, each file of its tensor's exact size.
    const auto conv0 = initStateFile(dir.path(), "conv0_prev");
    // Each fault damages only conv0_prev; loading must then throw, with that file's path in the
    // message.
    const std::vector<std::pair<std::string, std::function<void()>>> faults{
        {"empty", [&] { writePocketTtsFloats(conv0, {}); }},
        {"one float short", [&] { writePocketTtsFloats(conv0, {5}); }},
        {"another model's", [&] { writePocketTtsFloats(conv0, std::vector<float>(512 * 6)); }},
        {"missing", [&] { std::filesystem::remove(conv0); }},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", conv0); }},
    };
    for (const auto& [label, damage] : faults) {
        SCOPED_TRACE(label);
        // Removing the file first resets each case to a missing file and lets the symlink case
        // create its link.
        std::filesystem::remove(conv0);
        damage();
        try {
            loadMimiInitialState(dir.path(), keys);
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(conv0.string()), std::string::npos) << error.what();
        }
    }
}

TEST(PocketTtsMimiDecoder, RealDecoderCarriesItsStateFromFrameToFrame) {
    foundation::ScopedTemporaryDirectory dir;
    // Both precisions of the generated decoder must give the same keys and the same samples.
    for (const std::string dtype : {"fp32", "fp16"}) {
        SCOPED_TRACE(dtype);
        const auto model = CoreMLPocketTtsModel::load(
            writePocketTtsMimiDecoderModel(dir.path() / (dtype + ".mlmodelc"), dtype));
        const auto keys = PocketTtsMimiKeys::discover(*model);
        // Discovery accepts an audio output whose name is not "audio".
        EXPECT_EQ(keys.audioOutput, "var_2210");
        EXPECT_EQ(keys.stateMapping, (std::vector<Pair>{{"upsample_partial", "new_upsample_partial"},
                                                        {"attn0_cache", "attn0_cache"},
                                                        {"conv0_prev", "var_7"},
                                                        {"res0_conv0_prev", "var_12"}}));
        // conv0_prev starts at 5, which the generated decoder adds to every sample and carries
        // forward one higher each frame.
        writePocketTtsFloats(initStateFile(dir.path(), "conv0_prev"), {5, 0});
        writePocketTtsFloats(initStateFile(dir.path(), "attn0_cache"), {1, 2, 3, 4});
        writePocketTtsFloats(initStateFile(dir.path(), "res0_conv0_prev"), {0, 0});
        auto state = loadMimiInitialState(dir.path(), keys);
        // Copying the state copies its tensor handles. Later checks show that the decoder swaps in
        // new tensors instead of writing into these.
        const auto start = state;

        std::vector<float> latent(40); // only the first 32 go in
        std::iota(latent.begin(), latent.end(), 0.0f);
        for (int frame = 0; frame < 3; ++frame) {
            // Each call reads the state left by the previous frame and replaces it with the
            // model's state outputs.
            const auto samples = runMimiDecoder(latent, state, *model, keys);
            ASSERT_EQ(samples.size(), 1920u);
            EXPECT_EQ(samples[0], 5.0f + frame);  // the counter that came in with this frame
            EXPECT_EQ(samples[32], 5.0f + frame); // the latent repeats after 32 values
            // Sample i is latent[i mod 32] plus the counter. 1919 mod 32 = 31, so frame 0 gives 31
            // + 5 = 36.
            EXPECT_EQ(samples[1919], 31.0f + 5 + frame);
        }
        EXPECT_EQ(state.tensors.at("res0_conv0_prev")->floatValue(0), 30.0f);
        EXPECT_NE(state.tensors.at("attn0_cache"), start.tensors.at("attn0_cache"));
        // A different tensor object, but it holds the same four values.
        EXPECT_EQ(coreml::readFloats(*state.tensors.at("attn0_cache")), (std::vector<float>{1, 2, 3, 4}));
        EXPECT_EQ(start.tensors.at("conv0_prev")->floatValue(0), 5.0f); // the initial tensors are untouched
        EXPECT_EQ(state.tensors.at("upsample_partial")->count(), 0); // an empty state goes in and comes back
    }
}

TEST(PocketTtsMimiDecoder, StepFailuresNameWhatIsMissing) {
    PocketTtsMimiKeys keys;
    keys.audioOutput = "audio";
    keys.stateMapping = {{"conv0_prev", "var_7"}};
    // Builds a scripted prediction that returns the audio output, the var_7 state output, both or
    // neither, so each missing piece can be tested alone.
    const auto answer = [](bool audio, bool next) {
        return [audio, next](const Arrays&) {
            Arrays out;
            if (audio) out["audio"] = floatArray({1, 1, 1920}, std::vector<float>(1920));
            if (next) out["var_7"] = floatArray({1}, {1});
            return out;
        };
    };
    const std::vector<float> latent(32);
    MimiState empty;
    ScriptedPocketTtsModel fine(describeModel({}), answer(true, true));
    // With no conv0_prev tensor in the state, the step fails before calling the model, as the
    // empty call list shows.
    EXPECT_EQ(processingFailure([&] { runMimiDecoder(latent, empty, fine, keys); }),
              "Mimi state missing tensor 'conv0_prev'");
    EXPECT_TRUE(fine.calls.empty());

    MimiState state;
    state.tensors["conv0_prev"] = floatArray({1}, {0});
    // Handle kept so the test can show that a step failing on missing audio leaves the state
    // tensor in place.
    const auto before = state.tensors["conv0_prev"];
    ScriptedPocketTtsModel noAudio(describeModel({}), answer(false, true));
    EXPECT_EQ(processingFailure([&] { runMimiDecoder(latent, state, noAudio, keys); }),
              "Missing Mimi audio output");
    EXPECT_EQ(state.tensors["conv0_prev"], before);
    ScriptedPocketTtsModel noState(describeModel({}), answer(true, false));
    EXPECT_EQ(processingFailure([&] { runMimiDecoder(latent, state, noState, keys); }),
              "Missing Mimi state output: var_7 (for conv0_prev)");
    // Longer latents are cut to 32, like the 40-value one above, but a shorter one is rejected.
    EXPECT_EQ(processingFailure([&] { runMimiDecoder(std::vector<float>(31), state, fine, keys); }),
              "Mimi latent has 31 values, expected 32");
}
