/*
 * Loads multilingual tone bundles from temporary folders and checks which models a recognizer
 * picks, what it logs, and what it leaves behind when a load or a chunk fails.
 * MultilingualToneBundleOptions adds or removes each model, the tokenizer, the metadata or a
 * stateful encoder, and damage() breaks one compiled model in place. LogLines holds the manager's
 * static log observer for the length of one check. Further tests cover compute-unit overrides from
 * the environment, output backings, one set of models shared by recognizers on two threads, and
 * audio fed through PCM buffers.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Support/AudioFixtures.hpp"
#include "Support/MILModelBuilder.hpp"
#include "Support/MultilingualToneBundle.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/AudioConverter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

using solvane::StreamingNemotronMultilingualAsrManager;
using Level = solvane::AppLogger::Level;
using namespace ondrel::test;
namespace fs = std::filesystem;

namespace {

// Installs the static log observer for its lifetime and clears it on destruction, since the lambda
// captures this; lines carry "W " at warning level and above, "I " otherwise.
class LogLines {
public:
    LogLines() {
        StreamingNemotronMultilingualAsrManager::setLogObserver([this](Level level, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back((level >= Level::warning ? "W " : "I ") + line);
        });
    }
    ~LogLines() { StreamingNemotronMultilingualAsrManager::setLogObserver(nullptr); }
    // Returns and clears what was logged, so the next take starts empty.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Whole-line match, for lines whose exact text matters.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Prefix match, for lines that end in a path or other variable text.
bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Overwrites the program text with something that does not parse, so any load of this compiled
// model fails while its folder still exists.
void damage(const fs::path& compiledModel) {
    std::ofstream(compiledModel / "model.mil", std::ios::trunc) << "program(1.0) { this is not MIL";
}

// Load order is not checked, so lists are compared sorted.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST(StreamingNemotronMultilingualLoading, BundleContentsTable) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> write;
        std::vector<std::string> loaded;                   // models loaded, sorted; empty when the load fails
        std::string error;                                 // expected failure text (prefix), or empty
        std::vector<std::string> lines;                    // log lines that must appear
        std::vector<std::string> absentLines;              // prefixes that must not appear
    };
    // Turns a tweak of the default options into a bundle writer, so most rows differ only in that
    // tweak.
    const auto bundle = [](auto change) {
        return [change](const fs::path& dir) {
            MultilingualToneBundleOptions o;
            change(o);
            writeMultilingualToneBundle(dir, o);
        };
    };
    // A row with an empty loaded list expects the load to throw; an empty error then accepts any
    // message.
    const std::vector<Case> cases{
        {"no metadata", bundle([](auto& o) { o.metadata = false; }), {}, "ASR processing failed: metadata.json not found at ", {}, {}},
        {"encoder only", bundle([](auto& o) { o.bareDecoder = o.bareJoint = false; }), {"encoder"}, "",
         {"I Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop",
          "I Model warm-up complete"},
         {}},
        {"argmax wins over damaged alternatives",
         [](const fs::path& dir) {
             MultilingualToneBundleOptions o;
             o.decoderJointArgmax = o.decoderJointNoEncProj = o.decoderJoint = true;
             writeMultilingualToneBundle(dir, o);
             // Both alternatives are broken, so the load can only succeed if decoder_joint_argmax
             // is chosen and neither of them is ever loaded.
             damage(dir / "decoder_joint_noencproj.mlmodelc");
             damage(dir / "decoder_joint.mlmodelc");
         },
         {"decoder", "decoder_joint_argmax", "encoder", "joint"}, "",
         {"I Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path"}, {"I Loaded decoder_joint_noencproj"}},
        {"noencproj", bundle([](auto& o) { o.decoderJointNoEncProj = true; o.bareDecoder = o.bareJoint = false; }),
         {"decoder_joint_noencproj", "encoder"}, "", {"I Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path"}, {}},
        {"merged", bundle([](auto& o) { o.decoderJoint = true; }), {"decoder", "decoder_joint", "encoder", "joint"}, "",
         {"I Loaded decoder_joint \u2014 using merged inner-loop path"}, {}},
        {"damaged present joint fails the load",
         [](const fs::path& dir) {
             MultilingualToneBundleOptions o;
             o.decoderJoint = true;
             writeMultilingualToneBundle(dir, o);
             // The bare joint is loaded even beside a fused decoder_joint, so damage to it fails
             // the whole load.
             damage(dir / "joint.mlmodelc");
         },
         {}, "", {}, {}},
        {"batched joint gives K", bundle([](auto& o) { o.batchedJoint = true; o.batchedWidth = 4; }),
         {"decoder", "encoder", "joint", "joint_noencproj_batched"}, "",
         {"I Loaded joint_noencproj_batched \u2014 smart speculative-blank path available",
          "I Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)",
          "I Smart-spec: enabled (default-on; assets present; K=4)"},
         {}},
        {"stateful encoder", bundle([](auto& o) { o.statefulEncoder = true; }), {"decoder", "encoder", "joint"}, "",
         {"I Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path"}, {}},
        {"missing tokenizer", bundle([](auto& o) { o.tokenizer = false; }), {}, "", {}, {"I Model warm-up complete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        foundation::ScopedTemporaryDirectory dir;
        c.write(dir.path());
        LogLines log;
        StreamingNemotronMultilingualAsrManager asr;
        // A failing row passes only if the load throws, and a succeeding row fails if it does.
        const bool shouldFail = c.loaded.empty();
        try {
            asr.loadModels(dir.path());
            EXPECT_FALSE(shouldFail);
        } catch (const std::exception& e) {
            EXPECT_TRUE(shouldFail) << e.what();
            if (!c.error.empty()) {
                // rfind at position 0 checks that the message starts with the expected text.
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            }
        }
        const auto lines = log.take();
        if (!shouldFail) {
            // Loaded models are compared only after a successful load; the log lines are checked
            // either way.
            EXPECT_EQ(sorted(asr.inspect().loadedModels), c.loaded);
        }
        for (const auto& l : c.lines) EXPECT_TRUE(contains(lines, l)) << l;
        for (const auto& l : c.absentLines) EXPECT_FALSE(anyStartsWith(lines, l)) << l;
    }
}

TEST(StreamingNemotronMultilingualLoading, FailuresLeaveWhatTheyShould) {
    foundation::ScopedTemporaryDirectory dir;
    MultilingualToneBundleOptions o;
    o.metadata = false;
    writeMultilingualToneBundle(dir.path(), o);
    StreamingNemotronMultilingualAsrManager asr;
    try {
        asr.loadModels(dir.path());
        FAIL();
    } catch (const solvane::ASRError& e) {
        EXPECT_EQ(std::string(e.what()), "ASR processing failed: metadata.json not found at " + (dir.path() / "metadata.json").string() +
                                             ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    }
    // A load that fails on the missing metadata leaves the config at its defaults and no model
    // loaded.
    EXPECT_EQ(asr.config(), solvane::NemotronMultilingualStreamingConfig());
    EXPECT_TRUE(asr.inspect().loadedModels.empty());

    // Without the tokenizer every model is loaded first.
    foundation::ScopedTemporaryDirectory noTokenizer;
    o = {};
    o.tokenizer = false;
    writeMultilingualToneBundle(noTokenizer.path(), o);
    // The tokenizer is read after the models, so this failure leaves the three bare models loaded
    // and no tokenizer.
    EXPECT_THROW(asr.loadModels(noTokenizer.path()), std::exception);
    EXPECT_EQ(sorted(asr.inspect().loadedModels), (std::vector<std::string>{"decoder", "encoder", "joint"}));
    EXPECT_EQ(asr.inspect().tokenizer, nullptr);

    // Encoder only: loads, but refuses audio.
    foundation::ScopedTemporaryDirectory encoderOnly;
    o = {};
    o.bareDecoder = o.bareJoint = false;
    writeMultilingualToneBundle(encoderOnly.path(), o);
    StreamingNemotronMultilingualAsrManager lean;
    lean.loadModels(encoderOnly.path());
    // Loading without a decoder or joint succeeds, but processing audio then throws an ASRError.
    EXPECT_THROW(lean.process(std::vector<float>(100)), solvane::ASRError);
}

// A joint shipped only as an .mlpackage is compiled into joint.mlmodelc next to it on the first
// load and reused on later ones.
TEST(StreamingNemotronMultilingualLoading, PackageIsCompiledOnceAndKeptBesideIt) {
    foundation::ScopedTemporaryDirectory dir;
    MultilingualToneBundleOptions o;
    o.jointAsPackage = true;
    writeMultilingualToneBundle(dir.path(), o);
    {
        LogLines log;
        StreamingNemotronMultilingualAsrManager asr;
        asr.loadModels(dir.path());
        EXPECT_TRUE(contains(log.take(), "I Compiling joint.mlpackage to .mlmodelc (first run only)..."));
        EXPECT_TRUE(fs::exists(dir.path() / "joint.mlmodelc" / "model.mil"));
        asr.reset();
        asr.process(synthesizeMultilingualToneSpeech("do re"));
        EXPECT_EQ(asr.finish(), "do re");
    }
    LogLines log;
    StreamingNemotronMultilingualAsrManager again;
    again.loadModels(dir.path());
    EXPECT_FALSE(anyStartsWith(log.take(), "I Compiling"));
    // Only the compiled folder and the package: no staging left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Exactly two entries name the joint, the package and its compiled folder, so no staging
    // folder is left.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find("joint") != std::string::npos; }), 2);

    // Neither form: the error names both and the folder.
    fs::remove_all(dir.path() / "encoder.mlmodelc");
    try {
        again.loadModels(dir.path());
        FAIL();
    } catch (const solvane::ASRError& e) {
        EXPECT_EQ(std::string(e.what()), "ASR processing failed: Could not find encoder.mlmodelc or encoder.mlpackage in " +
                                             dir.path().string());
    }
}

// computeUnitOverride reads the named variable without regard to case; a known value returns a new
// configuration with those compute units, while an unknown value or an unset variable returns the
// base object itself.
TEST(StreamingNemotronMultilingualLoading, ComputeUnitOverrides) {
    using M = StreamingNemotronMultilingualAsrManager;
    auto base = std::make_shared<coreml::MLModelConfiguration>();
    base->allowLowPrecisionAccumulationOnGPU = true;
    base->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    const solvane::AppLogger logger("NemotronMultilingualStreaming");
    struct Case {
        std::optional<std::string> value;
        std::optional<coreml::MLComputeUnits> units; // none: the base itself
        std::string line;
    };
    // Empty and leading-space values are unknown: one warning and the base unchanged. The info
    // line shows the upper-cased value and the enum's number, from 0 for CPU only to 3 for CPU and
    // Neural Engine.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, ""},
        {"cpu_only", coreml::MLComputeUnits::cpuOnly, "I SOLVANE_JOINT_CU=CPU_ONLY \u2192 MLComputeUnits.0"},
        {"CPU", coreml::MLComputeUnits::cpuOnly, "I SOLVANE_JOINT_CU=CPU \u2192 MLComputeUnits.0"},
        {"cpu_and_gpu", coreml::MLComputeUnits::cpuAndGPU, "I SOLVANE_JOINT_CU=CPU_AND_GPU \u2192 MLComputeUnits.1"},
        {"All", coreml::MLComputeUnits::all, "I SOLVANE_JOINT_CU=ALL \u2192 MLComputeUnits.2"},
        {"CPU_AND_NE", coreml::MLComputeUnits::cpuAndNeuralEngine, "I SOLVANE_JOINT_CU=CPU_AND_NE \u2192 MLComputeUnits.3"},
        {"", std::nullopt, "W Unknown value for SOLVANE_JOINT_CU: ; ignoring"},
        {" CPU", std::nullopt, "W Unknown value for SOLVANE_JOINT_CU:  CPU; ignoring"},
    };
    for (const Case& c : cases) {
        LogLines log;
        // A nullopt value leaves the variable unset for this row.
        foundation::environment::ScopedOverride env("SOLVANE_JOINT_CU", c.value);
        const auto got = M::computeUnitOverride("SOLVANE_JOINT_CU", base, logger);
        const auto lines = log.take();
        if (!c.units) {
            EXPECT_EQ(got, base);
        } else {
            EXPECT_NE(got, base);
            EXPECT_EQ(got->computeUnits, *c.units);
            // The new configuration does not carry over the base's low-precision accumulation
            // flag.
            EXPECT_FALSE(got->allowLowPrecisionAccumulationOnGPU);
        }
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

// makePredictionOptions gives a backing to each output of fixed shape other than h_out, c_out and
// the encoder's cache outputs, which go back in as inputs.
TEST(StreamingNemotronMultilingualLoading, OutputBackingsSkipLoopbackOutputs) {
    foundation::ScopedTemporaryDirectory dir;
    MultilingualToneBundleOptions o;
    o.decoderJointArgmax = o.batchedJoint = true;
    writeMultilingualToneBundle(dir.path(), o);
    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(dir.path());
    EXPECT_EQ(sorted(asr.inspect().optionsWithBackings),
              (std::vector<std::string>{"decoder:decoder_out", "decoder_joint_argmax:token_id", "encoder:encoded",
                                        "encoder:encoder_proj", "joint:logits", "joint_noencproj_batched:logits"}));

    MILModelBuilder b;
    const auto h = b.input("h_in", "fp32", {1, 2});
    b.output(b.op("identity", "h_out", {{"x", h}}, "fp32", {1, 2}));
    b.output(b.op("identity", "c_out", {{"x", h}}, "fp32", {1, 2}));
    // A model whose only outputs are h_out and c_out gets no options at all, and so does a null
    // model.
    EXPECT_FALSE(StreamingNemotronMultilingualAsrManager::makePredictionOptions(coreml::MLModel::load(b.write(dir.path() / "s.mlmodelc"))));
    EXPECT_FALSE(StreamingNemotronMultilingualAsrManager::makePredictionOptions(nullptr));

    // An output whose declared shape holds a 0 or stays unknown (-1) gets no backing; the fixed one beside it does.
    MILModelBuilder f;
    // The input's second dimension ranges from 1 to 64 with a default of 4, so the identity
    // output's length is known only at run time.
    const auto x = f.flexibleInput("x", "fp32", {1, -1}, {{1, 1}, {1, 64}}, {1, 4});
    f.output(f.op("identity", "flexible", {{"x", x}}, "fp32", {1, -1}));
    f.output(f.op("reduce_sum", "fixed", {{"x", x}, {"axes", f.ints({1})}, {"keep_dims", f.b(true)}}, "fp32", {1, 1}));
    // Each pass rewrites the compiled metadata so the flexible output declares a zero dimension or
    // no shape at all.
    for (const char* declared : {"[1, 0]", "[]"}) {
        SCOPED_TRACE(declared);
        const fs::path folder = f.write(dir.path() / "f.mlmodelc");
        auto metadata = foundation::Json::parse(std::ifstream(folder / "metadata.json"));
        for (auto& output : metadata[0]["outputSchema"])
            if (output["name"] == "flexible") output["shape"] = declared;
        std::ofstream(folder / "metadata.json", std::ios::trunc) << metadata.dump();
        const auto options = StreamingNemotronMultilingualAsrManager::makePredictionOptions(coreml::MLModel::load(folder));
        ASSERT_TRUE(options);
        // Only the fixed [1, 1] sum keeps a backing.
        EXPECT_EQ(options->outputBackings.size(), 1u);
        EXPECT_TRUE(options->outputBackings.count("fixed"));
    }
}

// FALSE turns the path off even with the batched asset present; asking for it with 1 when the
// asset is absent logs the fallback as a warning, while an unset variable logs the same line at
// info level.
TEST(StreamingNemotronMultilingualLoading, SmartSpeculativeReport) {
    foundation::ScopedTemporaryDirectory plain, batched;
    writeMultilingualToneBundle(plain.path());
    MultilingualToneBundleOptions o;
    o.batchedJoint = true;
    writeMultilingualToneBundle(batched.path(), o);
    const std::string missing = "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    const std::vector<std::tuple<std::optional<std::string>, fs::path, std::string>> cases{
        {"FALSE", batched.path(), "I Smart-spec: explicitly disabled via SOLVANE_ENABLE_SMART_SPECULATIVE=FALSE"},
        {"1", plain.path(), "W " + missing},
        {std::nullopt, plain.path(), "I " + missing},
    };
    for (const auto& [value, folder, line] : cases) {
        foundation::environment::ScopedOverride env("SOLVANE_ENABLE_SMART_SPECULATIVE", value);
        LogLines log;
        StreamingNemotronMultilingualAsrManager asr;
        asr.loadModels(folder);
        EXPECT_TRUE(contains(log.take(), line)) << line;
    }
}

// preloadShared loads the models once; each recognizer built from them shares the same encoder and
// tokenizer objects but keeps its own stream state.
TEST(StreamingNemotronMultilingualLoading, SharedModelsServeSeveralRecognizers) {
    foundation::ScopedTemporaryDirectory dir;
    MultilingualToneBundleOptions o;
    o.batchedJoint = true;
    writeMultilingualToneBundle(dir.path(), o);
    const auto shared = StreamingNemotronMultilingualAsrManager::preloadShared(dir.path());
    EXPECT_FALSE(shared.encoderIsStateful);
    StreamingNemotronMultilingualAsrManager a, b;
    a.setLanguage("fr");
    a.loadFromShared(shared);
    b.loadFromShared(shared);
    // loadFromShared sets the prompt back to 0 though setLanguage ran first.
    EXPECT_EQ(a.promptId(), 0); // the language chosen before loading no longer steers the prompt
    // K comes from the batched joint's encoder_proj input shape, which is 4 in this bundle.
    EXPECT_EQ(a.jointNoEncProjBatchedK(), 4);
    EXPECT_EQ(a.inspect().encoder, b.inspect().encoder);
    EXPECT_EQ(a.inspect().tokenizer, b.inspect().tokenizer);

    // Two streams at once on the same model objects.
    const auto speechA = synthesizeMultilingualToneSpeech("<fr-FR> do re mi");
    const auto speechB = synthesizeMultilingualToneSpeech("<en-US> sol la ti");
    std::string textA, textB;
    // Both streams decode at once on the shared models; each text and detected language must match
    // its own audio's tag.
    std::thread ta([&] {
        a.reset();
        a.process(speechA);
        textA = a.finish();
    });
    std::thread tb([&] {
        b.reset();
        b.process(speechB);
        textB = b.finish();
    });
    ta.join();
    tb.join();
    EXPECT_EQ(textA, "do re mi");
    EXPECT_EQ(textB, "sol la ti");
    EXPECT_EQ(a.detectedLanguage(), "fr-FR");
    EXPECT_EQ(b.detectedLanguage(), "en-US");
}

// A package is compiled once into the bundle, for a shared preload as for one recognizer, and no
// temporary compile folder outlives the load.
TEST(StreamingNemotronMultilingualLoading, PackagesLeaveNoTemporaryCompileFolderBehind) {
    foundation::ScopedTemporaryDirectory dir, temporaries;
    MultilingualToneBundleOptions o;
    o.jointAsPackage = true;
    writeMultilingualToneBundle(dir.path(), o);
    // The compiler makes its folders under TMPDIR; this test alone runs in this process.
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous ? previous : "";
    ::setenv("TMPDIR", temporaries.path().c_str(), 1);
    std::vector<std::string> compileLines;
    // Two shared preloads: the first compiles the package, the second finds the compiled folder
    // and logs no compile.
    for (int preload = 0; preload < 2; ++preload) {
        LogLines log;
        const auto shared = StreamingNemotronMultilingualAsrManager::preloadShared(dir.path());
        compileLines.push_back(
            contains(log.take(), "I Compiling joint.mlpackage to .mlmodelc (first run only)...") ? "compiled"
                                                                                                 : "cached");
        StreamingNemotronMultilingualAsrManager asr;
        asr.loadFromShared(shared);
        asr.reset();
        asr.process(synthesizeMultilingualToneSpeech("do re"));
        EXPECT_EQ(asr.finish(), "do re");
    }
    // Removing the compiled folder makes the single-recognizer load compile again, so that path is
    // covered too.
    fs::remove_all(dir.path() / "joint.mlmodelc");
    StreamingNemotronMultilingualAsrManager single;
    single.loadModels(dir.path());
    // TMPDIR is put back before the checks so it does not stay redirected for code run later in
    // the process.
    if (previous)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");

    EXPECT_EQ(compileLines, (std::vector<std::string>{"compiled", "cached"}));
    EXPECT_TRUE(fs::exists(dir.path() / "joint.mlmodelc" / "model.mil"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(temporaries.path()))
        left.push_back(e.path().filename().string());
    // The temporaries folder must be empty, so no compile folder outlived its load.
    EXPECT_EQ(left, std::vector<std::string>{});
}

// A blank the joint cannot produce is refused at load; a tokenizer short of the model's ids loads with
// one warning that gives both counts.
TEST(StreamingNemotronMultilingualLoading, BlankOutsideTheJointFailsAtLoadAndAShortTokenizerIsWarnedAbout) {
    // The joint's output count; valid blank ids run from 0 to logits - 1, as the error text shows.
    const std::int64_t logits = multilingualToneChannels + 1;
    foundation::ScopedTemporaryDirectory dir;
    writeMultilingualToneBundle(dir.path());
    const auto rewrite = [&](const std::string& name, const std::function<void(foundation::Json&)>& change) {
        auto json = foundation::json::parseFile(dir.path() / name);
        change(json);
        std::ofstream(dir.path() / name, std::ios::trunc) << json.dump();
    };
    // A blank id equal to the output count is one past the last output and is refused at load.
    rewrite("metadata.json", [&](foundation::Json& m) { m["blank_idx"] = logits; });
    try {
        StreamingNemotronMultilingualAsrManager().loadModels(dir.path());
        FAIL();
    } catch (const solvane::ASRError& e) {
        EXPECT_EQ(std::string(e.what()), "ASR processing failed: blank_idx " + std::to_string(logits) +
                                             " in metadata.json is outside the joint's " + std::to_string(logits) +
                                             " outputs (0 to " + std::to_string(logits - 1) + ")");
    }
    rewrite("metadata.json", [&](foundation::Json& m) { m["blank_idx"] = logits - 1; });
    // Dropping one tokenizer entry leaves one model id unmapped; the load still succeeds.
    rewrite("tokenizer.json", [](foundation::Json& t) { t.erase("3"); });
    LogLines log;
    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(dir.path());
    const auto lines = log.take();
    // Exactly one warning, giving both counts, however many ids are missing from the tokenizer.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("W ", 0) == 0; }), 1);
    EXPECT_TRUE(contains(lines, "W tokenizer.json has " + std::to_string(multilingualToneChannels - 1) + " of the model's " +
                                    std::to_string(multilingualToneChannels) + " token ids; the others decode to nothing"));
}

// preloadShared refuses a bundle with no usable decode path: the encoder alone, or the batched
// smart-spec asset without both bare models. An argmax-fused decoder with no bare models is
// accepted with the lean line; a fused decoder_joint beside the bare decoder is accepted without
// it.
TEST(StreamingNemotronMultilingualLoading, SharedPreloadChecksTheDecodePath) {
    struct Case {
        const char* name;
        std::function<void(MultilingualToneBundleOptions&)> change;
        std::string error; // prefix, or empty for success
        bool leanLine = false;
    };
    const std::vector<Case> cases{
        {"encoder only", [](auto& o) { o.bareDecoder = o.bareJoint = false; }, "ASR processing failed: No decode path in "},
        {"batched without bare joint", [](auto& o) { o.bareJoint = false; o.decoderJoint = true; o.batchedJoint = true; },
         "ASR processing failed: Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing"},
        {"lean fused", [](auto& o) { o.bareDecoder = o.bareJoint = false; o.decoderJointArgmax = true; }, "", true},
        {"fused with one bare model", [](auto& o) { o.bareJoint = false; o.decoderJoint = true; }, "", false},
        {"no metadata", [](auto& o) { o.metadata = false; }, "ASR processing failed: metadata.json not found at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        foundation::ScopedTemporaryDirectory dir;
        MultilingualToneBundleOptions o;
        c.change(o);
        writeMultilingualToneBundle(dir.path(), o);
        LogLines log;
        try {
            StreamingNemotronMultilingualAsrManager::preloadShared(dir.path());
            EXPECT_TRUE(c.error.empty());
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            EXPECT_FALSE(c.error.empty());
        }
        // The lean line appears only for the bundle without bare models.
        EXPECT_EQ(contains(log.take(), "I Lean B1 ship: bare decoder/joint omitted; using fused decode path only."), c.leanLine);
    }
}

// A 16 kHz mono WAV is written, read back through AudioConverter and fed in 3,200-sample buffers;
// each process call returns an empty string, while the partial transcript after the last buffer
// and finish both give the text.
TEST(StreamingNemotronMultilingualLoading, ToneWavThroughPcmBuffers) {
    foundation::ScopedTemporaryDirectory dir;
    writeMultilingualToneBundle(dir.path());
    const auto wav = dir.path() / "speech.wav";
    writeAudioFile(wav, synthesizeMultilingualToneSpeech("<fr-FR> re mi fa"), 1, 16000, AudioFileKind::wav16);
    const auto samples = solvane::AudioConverter().resampleAudioFile(wav);

    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(dir.path());
    asr.setLanguage("fr");
    asr.reset();
    const avf::AVAudioFormat format(16000.0, 1);
    for (std::size_t i = 0; i < samples.size(); i += 3200) {
        // The last buffer holds the rest: 9,000 samples, say, give 3,200, 3,200 and 2,600.
        const auto n = static_cast<avf::AVAudioFrameCount>(std::min<std::size_t>(3200, samples.size() - i));
        avf::AVAudioPCMBuffer buffer(format, n);
        // The frame length marks how many of the buffer's frames hold samples.
        buffer.setFrameLength(n);
        std::memcpy(buffer.floatChannelData()[0], samples.data() + i, n * sizeof(float));
        EXPECT_EQ(asr.process(buffer), "");
    }
    EXPECT_EQ(asr.getPartialTranscript(), "re mi fa");
    EXPECT_EQ(asr.finish(), "re mi fa");
    EXPECT_EQ(asr.detectedLanguage(), "fr-FR");
}

// A joint whose output is named scores rather than logits makes the first chunk fail after the
// encoder has run, and the session must look untouched afterwards.
TEST(StreamingNemotronMultilingualLoading, FailedChunkStepLeavesTheSessionAsItWas) {
    // With caches passed in and out, and with caches the encoder keeps as model state (updated in place).
    for (const bool stateful : {false, true}) {
        SCOPED_TRACE(stateful ? "stateful encoder" : "stateless encoder");
        foundation::ScopedTemporaryDirectory dir;
        MultilingualToneBundleOptions o;
        // With no bare joint in the bundle, the faulty joint written below is the one loaded.
        o.bareJoint = false;
        o.statefulEncoder = stateful;
        writeMultilingualToneBundle(dir.path(), o);
        // A joint that answers with the wrong output name.
        MILModelBuilder b;
        const auto e = b.input("encoder", "fp32", {1, multilingualToneChannels, 1});
        b.input("decoder", "fp32", {1, 640, 1});
        b.output(b.op("identity", "scores", {{"x", e}}, "fp32", {1, multilingualToneChannels, 1}));
        b.write(dir.path() / "joint.mlmodelc");

        StreamingNemotronMultilingualAsrManager asr;
        asr.loadModels(dir.path());
        asr.reset();
        const auto stateBefore = asr.inspect().encoderState;
        // Only the stateful encoder has state for inspect to show.
        EXPECT_EQ(stateBefore.empty(), !stateful);
        const auto speech = synthesizeMultilingualToneSpeech("do re");
        try {
            asr.process(speech);
            FAIL();
        } catch (const solvane::ASRError& err) {
            EXPECT_STREQ(err.what(), "ASR processing failed: Joint failed");
        }
        const auto i = asr.inspect();
        // The audio stays buffered, and no chunk count, frame offset, token or prefetched encoder
        // output survives the failed step.
        EXPECT_EQ(i.audioBufferOffset, 0);
        EXPECT_EQ(i.audioBufferCount, speech.size());
        EXPECT_EQ(i.processedChunks, 0);
        EXPECT_EQ(i.absoluteFrameBase, 0);
        EXPECT_TRUE(i.accumulatedTokenIds.empty());
        EXPECT_FALSE(i.hasPrefetchedEncoded);
        EXPECT_EQ(i.lastToken, multilingualToneBlankId);
        // For the stateful encoder, the state updated in place during the encoder run is restored
        // to its earlier value.
        EXPECT_EQ(i.encoderState, stateBefore); // the encoder ran, but its state is put back
    }
}
