// The LS-EEND model layer through the runtime with the tone model: metadata read and refused before any
// allocation, the state rewritten in place through the output backings, warm-up rows, input loading, a
// failed prediction and loading through the catalogue.
#include "LSEENDFixture.hpp"

#include "Solvane/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Solvane/Download/HubFixture.hpp"
#include "Solvane/Repo.hpp"
#include "Support/LogCapture.hpp"

#include "Platform/CoreML/MLModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using ondrel::test::LSEENDToneModelOptions;
using ondrel::test::lseendToneMetadata;
using ondrel::test::lseendToneModel;
using ondrel::test::writeLSEENDToneModel;

std::vector<float> values(const coreml::MLMultiArray& a) { return coreml::readFloats(a); }

// True only when every element of every state array equals `value`; a state with no arrays passes.
// Since the tone model writes the number of predictions it has made into every state element, a
// count can be checked this way.
bool allEqual(const LSEENDState& state, float value) {
    for (const auto& array : state.arrays())
        for (const float v : values(*array))
            if (v != value) return false;
    return true;
}

// Features whose frame f holds f + 0.01 x bin, so every probability row names the frame it read.
std::vector<float> rampFeatures(const LSEENDMetadata& m) {
    // Laid out frame-major: the value at frame f, bin b sits at index f × nMels + b and holds 0.1
    // f + 0.01 b, so frame 2, bin 3 holds 0.23.
    std::vector<float> features(static_cast<std::size_t>(m.melFrames() * m.nMels));
    for (std::int64_t f = 0; f < m.melFrames(); ++f)
        for (std::int64_t b = 0; b < m.nMels; ++b)
            features[static_cast<std::size_t>(f * m.nMels + b)] = static_cast<float>(f) * 0.1f + 0.01f * b;
    return features;
}

// What the tone model gives for row k of the ramp.
float rampProbability(const LSEENDMetadata& m, std::int64_t row, std::int64_t speaker) {
    const std::vector<float> features = rampFeatures(m);
    // Output row k reads the mel frame after the context frames plus k subsampling steps, and the
    // head is given the 32 values starting at that frame's first bin.
    const std::int64_t frame = m.contextSize + row * m.subsampling;
    return ondrel::test::lseendToneHead(std::span(features).subspan(static_cast<std::size_t>(frame * m.nMels), 32))
        [static_cast<std::size_t>(speaker)];
}

// nFFT is the smallest power of two at or above winLength (400 gives 512, 513 gives 1024, 1 stays
// 1), and headDim is nUnits / nHeads (256 / 4 = 64).
TEST(LSEENDMetadata, DerivedSizesAndDecoding) {
    LSEENDMetadata m = lseendToneMetadata();
    EXPECT_EQ(m.melFrames(), 105); // 9 x 10 + 14 + 1
    for (const auto& [win, nfft] : {std::pair{400, 512}, {512, 512}, {513, 1024}, {1, 1}}) {
        m.winLength = win;
        EXPECT_EQ(m.nFFT(), nfft) << win;
    }
    m.nUnits = 256;
    m.nHeads = 4;
    EXPECT_EQ(m.headDim(), 64);

    const LSEENDMetadata tone = lseendToneMetadata();
    EXPECT_EQ(LSEENDMetadata::decode(ondrel::test::lseendToneConfigText({})), tone); // extra key ignored
    EXPECT_EQ(LSEENDMetadata::decode(tone.encode()), tone);
    // rfind from position 0 is a starts-with check, pinning the encoded text's opening keys and
    // their order.
    EXPECT_EQ(tone.encode().rfind("{\"chunk_size\":10,\"frame_duration_seconds\":", 0), 0u);
}

// Each write goes to its own numbered directory (m0, m1, …), so several models built in one test
// never overwrite each other.
class LSEENDModelLoad : public ::testing::Test {
  protected:
    foundation::ScopedTemporaryDirectory dir{"lseend-load"};
    int written = 0;
    fs::path write(const LSEENDToneModelOptions& options) {
        return writeLSEENDToneModel(dir.path() / ("m" + std::to_string(written++) + ".mlmodelc"), options);
    }
};

// A missing config is an LSEENDError with fixed text, while malformed JSON, a missing key and a
// value of the wrong JSON type all surface as LSEENDMetadata::DecodingError, and the missing-key
// message names the key.
TEST_F(LSEENDModelLoad, AMissingConfigAndOneThatDoesNotDecodeFailDifferently) {
    LSEENDToneModelOptions none;
    none.config = false;
    try {
        LSEENDModel model(write(none));
        // Reached only if the constructor accepted the model.
        FAIL();
    } catch (const LSEENDError& e) {
        EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
        EXPECT_STREQ(e.what(), "No `config` found in model metadata");
    }
    LSEENDToneModelOptions notJson;
    notJson.configText = "{chunk_size: 10";
    EXPECT_THROW(LSEENDModel{write(notJson)}, LSEENDMetadata::DecodingError);
    LSEENDToneModelOptions lacking;
    lacking.droppedKeys = {"conv_kernel_size"};
    try {
        LSEENDModel model(write(lacking));
        FAIL();
    } catch (const LSEENDMetadata::DecodingError& e) {
        EXPECT_NE(std::string(e.what()).find("conv_kernel_size"), std::string::npos);
    }
    LSEENDToneModelOptions wrongType;
    // n_mels is given as a JSON string, not a number.
    wrongType.replacedValues["n_mels"] = "\"32\"";
    EXPECT_THROW(LSEENDModel{write(wrongType)}, LSEENDMetadata::DecodingError);
}

// Sizes from a downloaded file are refused before anything is allocated (the sanitizer build would
// report an absurd allocation).
TEST_F(LSEENDModelLoad, UnusableSizesAreRefusedNamingTheField) {
    // Each case replaces one key; `named` is the field the error must mention, which may be a
    // derived size such as dec_kv, not the key that was replaced.
    const struct {
        std::string key, value, named;
    } cases[] = {
        {"n_heads", "0", "n_heads"},
        {"chunk_size", "-1", "chunk_size"},
        {"conv_delay", "-2", "conv_delay"},
        {"n_mels", "0", "n_mels"},
        {"n_units", "1", "n_units"}, // smaller than n_heads: headDim 0
        {"frame_duration_seconds", "0", "frame_duration_seconds"},
        {"frame_duration_seconds", "-0.1", "frame_duration_seconds"},
        {"frame_duration_seconds", "1e60", "frame_duration_seconds"}, // infinite as a float
        {"win_length", "4611686018427387904", "win_length"},
        {"max_nspks", "268435456", "dec_kv"},
        {"dec_n_layers", "9223372036854775807", "dec_n_layers"},
        {"subsampling", "3037000500", "subsampling"},
    };
    for (const auto& c : cases) {
        LSEENDToneModelOptions options;
        options.replacedValues[c.key] = c.value;
        try {
            LSEENDModel model(write(options));
            // ADD_FAILURE, unlike FAIL, lets the loop go on to the later cases.
            ADD_FAILURE() << c.key << " " << c.value;
        } catch (const LSEENDError& e) {
            EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
    // The same checks guard the state and input made from a record directly.
    LSEENDMetadata m = lseendToneMetadata();
    // The state and input constructors check the record themselves, so a record that never passed
    // through decoding is refused too.
    m.nHeads = 0;
    EXPECT_THROW(LSEENDState{m}, LSEENDError);
    EXPECT_THROW(LSEENDInput{m}, LSEENDError);
}

TEST(LSEENDModelIO, PredictionsWriteProbsAndTheNextStateIntoThePaddedBackings) {
    const auto model = lseendToneModel();
    const LSEENDMetadata& m = model->metadata();
    LSEENDInput input(m);
    // Rows are padded to 16 floats: the probabilities hold 10 rows of 4 speakers, each row taking
    // 16 floats, hence the 160 stride.
    EXPECT_EQ(input.state().encRetScale->strides(), (std::vector<std::int64_t>{16, 1}));
    EXPECT_EQ(input.outputProbs()->strides(), (std::vector<std::int64_t>{160, 16, 1}));
    // Kept to compare pointer identity after the predictions.
    const auto encKv = input.state().encRetKv;

    // A mask of ones has no zeros, so no warm-up rows are skipped.
    const std::vector<float> mask(static_cast<std::size_t>(m.chunkSize), 1.0f);
    input.loadInputs(rampFeatures(m), mask);
    EXPECT_EQ(input.warmupFrames(), 0);
    // predict returns the rows packed, chunkSize × maxSpeakers floats with no padding, while
    // outputProbs keeps them padded.
    const std::vector<float> probs = model->predict(input);
    ASSERT_EQ(probs.size(), static_cast<std::size_t>(m.chunkSize * m.maxSpeakers));
    for (std::int64_t k = 0; k < m.chunkSize; ++k)
        for (std::int64_t s = 0; s < m.maxSpeakers; ++s)
            EXPECT_NEAR(probs[static_cast<std::size_t>(k * 4 + s)], rampProbability(m, k, s), 1e-6f);
    EXPECT_EQ(values(*input.outputProbs()), probs);
    // One prediction leaves every state element at 1 and a second at 2, so the model reads the
    // state it wrote.
    EXPECT_TRUE(allEqual(input.state(), 1.0f));
    model->predict(input);
    EXPECT_TRUE(allEqual(input.state(), 2.0f));
    EXPECT_EQ(input.state().encRetKv, encKv); // the same arrays, rewritten in place
    // The row padding of the aligned arrays is never written.
    const auto* scale = static_cast<const float*>(input.state().encRetScale->dataPointer());
    // Index 1 is padding after row 0's single value and index 16 starts row 1, so only the logical
    // elements were rewritten.
    EXPECT_EQ(scale[1], 0.0f);
    EXPECT_EQ(scale[16], 2.0f);
}

// A warm-up of 3 drops rows 0 to 2: 7 rows × 4 speakers remain, starting at row 3, speaker 0 and
// ending at row 9, speaker 3.
TEST(LSEENDModelIO, WarmupRowsAreSkippedAndAFullWarmupStillAdvancesTheState) {
    const auto model = lseendToneModel();
    const LSEENDMetadata& m = model->metadata();
    LSEENDInput input(m);
    const std::vector<float> mask(10, 1.0f);
    input.loadInputs(rampFeatures(m), mask, 3);
    const std::vector<float> probs = model->predict(input);
    ASSERT_EQ(probs.size(), 7u * 4u);
    EXPECT_NEAR(probs[0], rampProbability(m, 3, 0), 1e-6f);
    EXPECT_NEAR(probs.back(), rampProbability(m, 9, 3), 1e-6f);

    // With all 10 rows skipped no probabilities are returned, yet the model still runs and the
    // state moves from 1 to 2.
    input.setWarmupFrames(10);
    EXPECT_TRUE(model->predict(input).empty());
    EXPECT_TRUE(allEqual(input.state(), 2.0f));
}

TEST(LSEENDModelIO, AfterAssigningTheStateTheModelWritesIntoTheNewArrays) {
    const auto model = lseendToneModel();
    const LSEENDMetadata& m = model->metadata();
    LSEENDInput input(m);
    input.loadInputs(rampFeatures(m), std::vector<float>(10, 1.0f));
    model->predict(input); // state 1
    // A deep copy, taken while the state holds 1.
    LSEENDState old = input.state().copy();
    // Holds the arrays the input used before setState, to check the model no longer writes to
    // them.
    const auto oldArrays = input.state().arrays();
    LSEENDState fresh(m);
    // Copies the values of `old` into `fresh`, so the next prediction starts from 1 and must give
    // 2.
    old.copy(fresh); // the fresh arrays hold 1 too
    input.setState(std::move(fresh));
    model->predict(input);
    EXPECT_TRUE(allEqual(input.state(), 2.0f));
    for (const auto& array : oldArrays)
        for (const float v : values(*array))
            ASSERT_EQ(v, 1.0f);
    EXPECT_TRUE(allEqual(old, 1.0f)); // the deep copy is its own
    // resetState zeroes the state the input now holds.
    input.resetState();
    EXPECT_TRUE(allEqual(input.state(), 0.0f));
}

TEST(LSEENDModelIO, LoadInputsCountsTheMaskZerosAndRefusesOtherSizes) {
    LSEENDMetadata m = lseendToneMetadata();
    m.chunkSize = 4;
    LSEENDInput input(m);
    const std::vector<float> features(static_cast<std::size_t>(m.melFrames() * m.nMels), 0.5f);
    // Both 0.0 and -0.0 compare equal to zero, so this mask gives a warm-up of 2.
    input.loadInputs(features, std::vector<float>{0.0f, -0.0f, 1.0f, 1.0f});
    EXPECT_EQ(input.warmupFrames(), 2);

    try {
        input.loadInputs(features, std::vector<float>{1.0f, 1.0f, 1.0f});
        FAIL();
    } catch (const LSEENDError& e) {
        EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidInputSize);
        EXPECT_STREQ(e.what(), "Input size mismatch: new=3 expected=4");
    }
    try {
        // The mask has the right size but the features do not.
        input.loadInputs(std::vector<float>(5), std::vector<float>{1.0f, 1.0f, 1.0f, 0.0f});
        FAIL();
    } catch (const LSEENDError& e) {
        EXPECT_STREQ(e.what(), ("Input size mismatch: new=5 expected=" + std::to_string(features.size())).c_str());
    }
    // The mask from the rejected call above is already in decoderMask, while the warm-up count
    // stays 2 from the last accepted call.
    EXPECT_EQ(values(*input.decoderMask()), (std::vector<float>{1.0f, 1.0f, 1.0f, 0.0f}));
    EXPECT_EQ(input.warmupFrames(), 2);
}

TEST(LSEENDModelIO, AFailedPredictionLeavesTheStateAndProbsUnchanged) {
    // The first prediction succeeds, writing state 1 and the probabilities; the second throws, and
    // both must stay as the first left them.
    const auto model = ondrel::test::lseendFailingToneModel(1);
    const LSEENDMetadata& m = model->metadata();
    LSEENDInput input(m);
    input.loadInputs(rampFeatures(m), std::vector<float>(10, 1.0f));
    const std::vector<float> probs = model->predict(input);
    EXPECT_THROW(model->predict(input), std::exception);
    EXPECT_TRUE(allEqual(input.state(), 1.0f));
    EXPECT_EQ(values(*input.outputProbs()), probs);
}

class LSEENDModelDownload : public ondrel::test::HubTest {
  protected:
    using Variant = ModelNames::LSEEND::Variant;
    using Step = ModelNames::LSEEND::StepSize;
    const Repo repo = Repo::lseendCallHome;
    fs::path cache() const { return tmp.path() / "Models"; }
    // The hub path joins the repository's sub-path and the variant's file name; the local model
    // lives under the cache and the repository's folder name.
    std::string relative() const {
        return *subPath(repo) + "/" + ModelNames::LSEEND::fileName(Variant::callhome, Step::step300ms);
    }
    fs::path modelURL() const { return cache() / folderName(repo) / relative(); }
    // Uploads every regular file of a freshly built tone model under the hub path, with forward
    // slashes from generic_string whatever the platform.
    void publish() {
        const fs::path built = writeLSEENDToneModel(tmp.path() / "published.mlmodelc");
        for (const auto& entry : fs::recursive_directory_iterator(built))
            if (entry.is_regular_file())
                hub.addFile(remotePath(repo), relative() + "/" + fs::relative(entry.path(), built).generic_string(),
                            read(entry.path()));
    }
};

// A model already in the cache must load with no hub request, no log line and no progress
// callback.
TEST_F(LSEENDModelDownload, APresentModelIsLoadedWithoutARequestOrALogLine) {
    writeLSEENDToneModel(modelURL());
    ondrel::test::LogCapture log;
    bool called = false;
    const auto model = LSEENDModel::loadFromHuggingFace(Variant::callhome, Step::step300ms, cache(),
                                                        coreml::MLComputeUnits::cpuOnly,
                                                        [&](const DownloadProgress&) { called = true; });
    EXPECT_EQ(model->metadata(), lseendToneMetadata());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(called);
}

TEST_F(LSEENDModelDownload, AnAbsentModelIsFetchedFromTheHub) {
    publish();
    ondrel::test::LogCapture log;
    const auto model = LSEENDModel::loadFromHuggingFace(Variant::callhome, Step::step300ms, cache());
    EXPECT_EQ(model->metadata(), lseendToneMetadata());
    // model.mil having arrived shows the files were fetched into the cache path.
    EXPECT_TRUE(fs::exists(modelURL() / "model.mil"));
    EXPECT_TRUE(log.contains(AppLogger::Level::info, "Models not found in cache at " + modelURL().string() +
                                                         "; downloading " + relative() + "\u2026"));
}

TEST_F(LSEENDModelDownload, AHubWithoutTheModelGivesTheMissingText) {
    // The repository answers but holds no model, so the download finishes and the load must fail
    // on the missing folder.
    hub.addFile(remotePath(repo), "README.md", "x"); // the repository exists, the model does not
    try {
        LSEENDModel::loadFromHuggingFace(Variant::callhome, Step::step300ms, cache());
        FAIL();
    } catch (const LSEENDError& e) {
        EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
        EXPECT_EQ(std::string(e.what()), "HF download completed but mlmodelc missing at " + modelURL().string() +
                                             ". Expected HF path: " + relative());
    } catch (const std::exception& e) {
        // Any other exception type fails the test with its message.
        FAIL() << e.what();
    }
}

} // namespace
} // namespace solvane
