// The greedy decoder's stepping rules, one scripted transducer row per rule: the joint answers from a
// table indexed by a per-frame code and the class of the last token, and the decoder's "h_out" counts its
// runs, so each row checks tokens, frames, durations, confidences and the state handed back.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Support/ScriptedTransducer.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace ondrel::test {
namespace {

using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using solvane::ASRError;
using solvane::TdtDecodeOptions;
using solvane::TdtDecoderState;
using solvane::TdtDecoderV3;

// Token ids the scripted models use: kBlank is the fallback answer's token, and kStop is the token
// the "punctuation drops the cached projection" row expects the decoder to treat as punctuation.
constexpr int kBlank = 8192, kA = 10, kB = 20, kStop = 7883;
// Probabilities the scripted joint reports for A and 7883; confidenceOf maps ids back to them when
// building each row's expected confidences and score.
constexpr float kProbA = 0.8f, kProbStop = 0.6f;

// Frame codes.
enum Code : int {
    // Codes that have no row in script(), such as silence, get the fallback answer: blank for one
    // frame, whatever the last token was.
    silence = 0,       // blank, 1 frame
    alternate = 2,     // A, then B after A, A after B or 7883 (1 frame each)
    longToken = 3,     // A for 2 frames
    twoAtOnce = 4,     // A then B, both for 0 frames
    zeroThenBlank = 5, // A for 0 frames, then the blank
    stop = 6,          // the punctuation token 7883
    longBlank = 7,     // blank, 4 frames
};

// Each row keys a (frame code, class of the last token) pair to a {token, probability, duration}
// answer. Pairs with no row fall to the fallback blank. tokenClass assigns A class 1, B class 2
// and 7883 class 3, which is how the joint tells what came before.
ScriptedTransducerOptions script() {
    ScriptedTransducerOptions o;
    o.tokenClass = {{kA, 1}, {kB, 2}, {kStop, 3}};
    o.fallback = {kBlank, 0.9f, 1};
    const ScriptedAnswer a{kA, kProbA, 1}, b{kB, 1.5f, 1}; // B's probability is clamped to 1
    // zeroThenBlank has only a class-0 row, so after its zero-length A (class 1) that frame
    // answers the fallback blank. longBlank has a row for every class, so its 4-frame blank comes
    // whatever token preceded it.
    o.rows = {
        {{alternate, 0}, a},
        {{alternate, 1}, b},
        {{alternate, 2}, a},
        {{alternate, 3}, a},
        {{longToken, 0}, {kA, kProbA, 2}},
        {{twoAtOnce, 0}, {kA, kProbA, 0}},
        {{twoAtOnce, 1}, {kB, 1.5f, 0}},
        {{zeroThenBlank, 0}, {kA, kProbA, 0}},
        {{stop, 0}, {kStop, kProbStop, 1}},
        {{longBlank, 0}, {kBlank, 0.9f, 4}},
        {{longBlank, 1}, {kBlank, 0.9f, 4}},
        {{longBlank, 2}, {kBlank, 0.9f, 4}},
        {{longBlank, 3}, {kBlank, 0.9f, 4}},
    };
    return o;
}

// dir is declared before the models, so it exists when the constructor body writes into its path.
// It is also destroyed after the loaded models are released.
struct Models {
    foundation::ScopedTemporaryDirectory dir;
    std::shared_ptr<MLModel> decoder, joint;
    Models() {
        writeScriptedDecoder(dir.path() / "Decoder.mlmodelc", script());
        writeScriptedJoint(dir.path() / "Joint.mlmodelc", script());
        decoder = MLModel::load(dir.path() / "Decoder.mlmodelc");
        joint = MLModel::load(dir.path() / "Joint.mlmodelc");
    }
};

// A function-local static, so the scripted models are written and loaded once and every test in
// this file shares them.
const Models& models() {
    static const Models m;
    return m;
}

// Encoder output [1, 4, T] whose channel 0 holds each frame's code.
std::shared_ptr<MLMultiArray> frames(const std::vector<int>& codes) {
    // For shape [1, 4, T] the flat indices 0 to T-1 are channel 0. So setValue(i, code) puts frame
    // i's code where the scripted joint reads it, and channels 1 to 3 are not set here.
    const auto t = static_cast<std::int64_t>(codes.size());
    auto array = MLMultiArray::make({1, 4, t}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < t; ++i)
        array->setValue(i, codes[static_cast<std::size_t>(i)]);
    return array;
}

std::vector<int> repeated(int code, int count) {
    return std::vector<int>(static_cast<std::size_t>(count), code);
}

// Overwrites the listed (frame, code) pairs. Frames are indexed without bounds checks, so each
// must be below codes.size().
std::vector<int> with(std::vector<int> codes, std::initializer_list<std::pair<int, int>> at) {
    for (const auto& [frame, code] : at)
        codes[static_cast<std::size_t>(frame)] = code;
    return codes;
}

// B is scripted at 1.5 but clamped to 1, and blanks are never recorded, so every other id's
// expected confidence is 1.
float confidenceOf(int id) {
    return id == kA ? kProbA : id == kStop ? kProbStop : 1.0f;
}

// Tokens that alternate A, B, A, ... starting with `first`, at consecutive frames from `from`.
std::vector<int> alternating(int count, int first = kA) {
    // The parity test flips when first is B. With first = kB, i = 0 gives (true == false), so kB,
    // and i = 1 gives (false == false), so kA.
    std::vector<int> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back((i % 2 == 0) == (first == kA) ? kA : kB);
    return ids;
}

// Arithmetic progression, e.g. range(0, 4, 2) gives {0, 2, 4, 6}, the frames expected with one
// symbol per step.
std::vector<int> range(int from, int count, int step = 1) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i)
        v.push_back(from + i * step);
    return v;
}

// encoderHiddenSize matches the 4 channels that frames() builds.
solvane::ASRConfig config(int maxSymbolsPerStep = 10) {
    solvane::ASRConfig c;
    c.encoderHiddenSize = 4;
    c.tdtConfig.maxSymbolsPerStep = maxSymbolsPerStep;
    return c;
}

// Rows are brace-initialised by position, so reordering these fields silently changes every row in
// the table below.
struct Row {
    const char* name;
    std::vector<int> codes;
    int encoderLength = -1; // -1: every frame
    int actualFrames = -1;  // -1: the encoder length
    TdtDecodeOptions options;
    // nullopt starts the state with no time jump, unlike an explicit 0.
    std::optional<int> initialJump;
    int maxSymbolsPerStep = 10;
    // Expected.
    std::vector<int> ids, timestamps, durations;
    std::optional<int> lastToken;
    // Compared only with whether state.predictorOutput is non-null.
    bool cachedProjection;
    std::optional<int> timeJump;
    // Compared with the first float of the returned hidden state, which the scripted decoder
    // counts its runs in.
    int decoderRuns;
};

TEST(TdtDecoderScripted, FollowsTheSteppingRules) {
    // Shared code sequences for rows that need 30 or 188 alternating frames.
    const std::vector<int> alt30 = repeated(alternate, 30), alt188 = repeated(alternate, 188);
    // In most rows the expected decoder runs are one priming run plus one per token, e.g. 4 tokens
    // give 5. The emit-boundary row records 3 tokens but expects 6 runs, since tokens before
    // global frame 102 are decoded yet not recorded. Rows that decode nothing expect 0 runs and
    // their initial time jump back. In the 151st-token row, -37 equals 151 − 188.
    const Row rows[] = {
        {"encoder length 1 leaves the state",
         repeated(alternate, 4),
         1,
         -1,
         {},
         7,
         10,
         {},
         {},
         {},
         {},
         false,
         7,
         0},
        {"jump 0 and no context start at 25",
         alt30,
         -1,
         -1,
         {},
         0,
         10,
         alternating(4),
         range(25, 4),
         repeated(1, 4),
         kB,
         true,
         0,
         5},
        {"jump 0 with context -3 starts at 0",
         repeated(alternate, 6),
         -1,
         -1,
         {.contextFrameAdjustment = -3},
         0,
         10,
         alternating(5),
         range(0, 5),
         repeated(1, 5),
         kA,
         true,
         0,
         6},
        {"no jump with context 4 starts at 4",
         repeated(alternate, 8),
         -1,
         -1,
         {.contextFrameAdjustment = 4},
         {},
         10,
         alternating(3),
         range(4, 3),
         repeated(1, 3),
         kA,
         true,
         0,
         4},
        {"override",
         repeated(alternate, 9),
         -1,
         -1,
         {.initialTimeIndexOverride = 6},
         0,
         10,
         alternating(2),
         range(6, 2),
         repeated(1, 2),
         kB,
         true,
         0,
         3},
        {"50 real frames of 188",
         alt188,
         -1,
         50,
         {},
         {},
         10,
         alternating(49),
         range(0, 49),
         repeated(1, 49),
         kA,
         true,
         0,
         50},
        {"start at the real end",
         alt188,
         -1,
         50,
         {.initialTimeIndexOverride = 50},
         7,
         10,
         {},
         {},
         {},
         {},
         false,
         7,
         0},
        {"a token reaching the end waits",
         with(repeated(silence, 10), {{8, longToken}}),
         -1,
         -1,
         {},
         {},
         10,
         {},
         {},
         {},
         {},
         true,
         0,
         1},
        {"two tokens on one frame",
         with(repeated(silence, 8), {{3, twoAtOnce}}),
         -1,
         -1,
         {},
         {},
         10,
         {kA, kB},
         {3, 3},
         {0, 1},
         kB,
         true,
         0,
         3},
        {"one symbol per step",
         repeated(alternate, 8),
         -1,
         -1,
         {},
         {},
         1,
         alternating(4),
         range(0, 4, 2),
         repeated(1, 4),
         kB,
         true,
         0,
         5},
        {"the 151st token ends the call",
         alt188,
         -1,
         -1,
         {},
         {},
         10,
         alternating(150),
         range(0, 150),
         repeated(1, 150),
         kB,
         true,
         -37,
         151},
        {"forced advance stays on the last frame",
         with(repeated(silence, 6), {{5, zeroThenBlank}}),
         -1,
         -1,
         {},
         {},
         1,
         {kA},
         {5},
         {0},
         kA,
         true,
         0,
         2},
        {"recording starts at the emit boundary",
         repeated(alternate, 6),
         -1,
         -1,
         {.globalFrameOffset = 100, .emitTokensAfterGlobalFrame = 102},
         {},
         10,
         alternating(3),
         range(102, 3),
         repeated(1, 3),
         kA,
         true,
         0,
         6},
        {"punctuation drops the cached projection",
         with(repeated(silence, 4), {{1, stop}}),
         -1,
         -1,
         {},
         {},
         10,
         {kStop},
         {1},
         {1},
         kStop,
         false,
         0,
         2},
        {"flush alternates its frames and stops after 5 blanks",
         with(repeated(silence, 10), {{6, longBlank}, {8, longToken}}),
         -1,
         -1,
         {.isLastChunk = true},
         {},
         10,
         {kA},
         {9},
         {2},
         kA,
         false,
         {},
         2},
        {"flush stops after 10 evaluations",
         with(repeated(silence, 4), {{2, alternate}, {3, alternate}}),
         -1,
         -1,
         {.isLastChunk = true},
         {},
         10,
         alternating(11),
         with(repeated(3, 11), {{0, 2}}),
         repeated(1, 11),
         kA,
         false,
         {},
         12},
    };
    // Confidences and score are derived from the expected ids rather than listed per row. For
    // example, alternating(4) = A, B, A, B gives 0.8 + 1 + 0.8 + 1 = 3.6.
    const auto check = [](const Row& row, const solvane::TdtHypothesis& h, const TdtDecoderState& state) {
        EXPECT_EQ(h.ySequence, row.ids);
        EXPECT_EQ(h.timestamps, row.timestamps);
        EXPECT_EQ(h.tokenDurations, row.durations);
        std::vector<float> confidences;
        float score = 0.0f;
        for (const int id : row.ids) {
            confidences.push_back(confidenceOf(id));
            score += confidenceOf(id);
        }
        EXPECT_EQ(h.tokenConfidences, confidences);
        EXPECT_FLOAT_EQ(h.score, score);
        EXPECT_EQ(state.lastToken, row.lastToken);
        EXPECT_EQ(state.predictorOutput != nullptr, row.cachedProjection);
        EXPECT_EQ(state.timeJump, row.timeJump);
        EXPECT_EQ(state.hiddenState->floatValue(0), static_cast<float>(row.decoderRuns));
    };
    // A negative encoderLength means every code is a frame; actualFrames defaults to this length
    // at each call site.
    const auto lengthOf = [](const Row& row) {
        return row.encoderLength < 0 ? static_cast<int>(row.codes.size()) : row.encoderLength;
    };
    // Each row gets a fresh state and decoder, so no row can depend on another row's leftovers.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TdtDecoderState state(2);
        state.timeJump = row.initialJump;
        TdtDecoderV3 decoder(config(row.maxSymbolsPerStep));
        const int length = lengthOf(row);
        const auto h = decoder.decodeWithTimings(frames(row.codes), length,
                                                 row.actualFrames < 0 ? length : row.actualFrames,
                                                 *models().decoder, *models().joint, state, row.options);
        check(row, h, state);
    }
    // The rows of each step limit decoded together, in step, give the same.
    std::set<int> limits;
    for (const Row& row : rows)
        limits.insert(row.maxSymbolsPerStep);
    for (const int maxSymbols : limits) {
        std::vector<const Row*> group;
        std::vector<TdtDecoderState> states;
        std::vector<solvane::TdtWindow> windows;
        for (const Row& row : rows)
            if (row.maxSymbolsPerStep == maxSymbols) group.push_back(&row);
        // The reserve keeps states from reallocating while windows store &states.back(). Without
        // it, earlier windows' state pointers could dangle.
        states.reserve(group.size());
        for (const Row* row : group) {
            // emplace_back returns the new element, so its time jump is set in place before the
            // window points at it.
            states.emplace_back(2).timeJump = row->initialJump;
            const int length = lengthOf(*row);
            windows.push_back({.encoderOutput = frames(row->codes),
                               .encoderSequenceLength = length,
                               .actualAudioFrames = row->actualFrames < 0 ? length : row->actualFrames,
                               .state = &states.back(),
                               .options = row->options});
        }
        TdtDecoderV3 decoder(config(maxSymbols));
        const auto hypotheses = decoder.decodeTogether(windows, *models().decoder, *models().joint);
        // ASSERT rather than EXPECT, so a size mismatch stops before group and hypotheses are
        // indexed together.
        ASSERT_EQ(hypotheses.size(), group.size());
        for (std::size_t i = 0; i < group.size(); ++i) {
            SCOPED_TRACE(std::string("together: ") + group[i]->name);
            check(*group[i], hypotheses[i], states[i]);
        }
    }
}

// 7883 leaves no cached projection, so the next window must run the decoder on it again before its
// joint can see class 3.
TEST(TdtDecoderScripted, NextWindowAfterPunctuationRunsTheDecoderOnIt) {
    TdtDecoderState state(2);
    TdtDecoderV3 decoder(config());
    decoder.decodeWithTimings(frames(with(repeated(silence, 4), {{1, stop}})), 4, 4, *models().decoder,
                              *models().joint, state, {});
    // ASSERTs so the second call is known to begin from the punctuation state.
    ASSERT_EQ(state.lastToken, kStop);
    ASSERT_EQ(state.predictorOutput, nullptr);
    // The joint sees class 3 (the punctuation's) only when the decoder ran on 7883 again.
    const auto h = decoder.decodeWithTimings(frames(with(repeated(silence, 8), {{4, alternate}})), 8, 8,
                                             *models().decoder, *models().joint, state,
                                             {.contextFrameAdjustment = 2, .globalFrameOffset = 4});
    // The single A lands at timestamp 8, which is the global offset 4 plus frame 4.
    EXPECT_EQ(h.ySequence, std::vector<int>{kA});
    EXPECT_EQ(h.timestamps, std::vector<int>{8});
    EXPECT_EQ(state.hiddenState->floatValue(0), 4.0f); // priming, 7883, 7883 again, A
    EXPECT_NE(state.predictorOutput, nullptr);
    EXPECT_EQ(state.timeJump, 0);
}

TEST(TdtDecoderScripted, NegativeStartFramesFailOnTheFirstJointCall) {
    // Each message carries the starting index: an override of -1, and a context adjustment of -2
    // on a state with no time jump.
    const std::pair<TdtDecodeOptions, std::string> rows[] = {
        {{.initialTimeIndexOverride = -1}, "Encoder frame index out of range: -1"},
        {{.contextFrameAdjustment = -2}, "Encoder frame index out of range: -2"},
    };
    for (const auto& [options, message] : rows) {
        TdtDecoderState state(2);
        TdtDecoderV3 decoder(config());
        try {
            decoder.decodeWithTimings(frames(repeated(silence, 6)), 6, 6, *models().decoder, *models().joint,
                                      state, options);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.message(), message);
        }
        // Decoded in step with a window that would go on for longer, the error ends the call.
        TdtDecoderState other(2);
        // Separate states for the batched call, so the failing window's state is not the one the
        // single-window call used.
        TdtDecoderState failing(2);
        const std::vector<solvane::TdtWindow> windows{
            {.encoderOutput = frames(repeated(alternate, 30)), .encoderSequenceLength = 30, .actualAudioFrames = 30,
             .state = &other, .options = {}},
            {.encoderOutput = frames(repeated(silence, 6)), .encoderSequenceLength = 6, .actualAudioFrames = 6,
             .state = &failing, .options = options}};
        try {
            // The failing window is second and the 30-frame window could keep decoding, yet the
            // error still ends the whole call.
            decoder.decodeTogether(windows, *models().decoder, *models().joint);
            ADD_FAILURE() << "no error in step";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
}

// A stop requested during the third joint evaluation: that step still records its token and runs the decoder
// on it, then the next check ends the call. The state keeps the arrays of the four decoder runs (priming, A,
// B, A) and nothing of the window's bookkeeping.
TEST(TdtDecoderScripted, StopRequestedMidWindowEndsTheCallAtTheNextStep) {
    TdtDecoderState state(2);
    TdtDecoderV3 decoder(config());
    std::stop_source source;
    int joints = 0, decoders = 0;
    // The hook runs before every model prediction. Decoder stages are counted apart, and any other
    // stage counts as a joint evaluation, with the third one requesting the stop.
    decoder.modelInference.beforePrediction = [&](solvane::TdtModelInference::Stage stage) {
        if (stage == solvane::TdtModelInference::Stage::decoder) {
            ++decoders;
        } else if (++joints == 3) {
            source.request_stop();
        }
    };
    EXPECT_THROW(decoder.decodeWithTimings(frames(repeated(alternate, 12)), 12, 12, *models().decoder,
                                           *models().joint, state, {}, source.get_token()),
                 solvane::CancellationError);
    // Exactly 3 joint calls show that no further joint ran once the stop was requested.
    EXPECT_EQ(joints, 3);
    EXPECT_EQ(decoders, 4);
    // The hidden state still holds the count of all four decoder runs even though the call ended
    // with an exception.
    EXPECT_EQ(state.hiddenState->floatValue(0), 4.0f);
    EXPECT_EQ(state.lastToken, std::nullopt);
    EXPECT_EQ(state.timeJump, std::nullopt);
}

} // namespace
} // namespace ondrel::test
