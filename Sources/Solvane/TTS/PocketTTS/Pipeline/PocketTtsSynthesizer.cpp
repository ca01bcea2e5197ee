/*
 * Turns text and a voice into 80 ms audio frames, using the model store bound to the calling
 * thread. A streaming request takes one of two paths. When the store's placement is aneState, it
 * drives a stateful session. Otherwise it builds a StreamingGenerator that copies every model, key
 * set and constant out of the store, then runs on its own jthread and pushes frames into a
 * ThrowingStream that a FrameStream reads. Releasing a FrameStream ends the stream, then stops and
 * joins the producer. The blocking synthesize runs the same generator on the caller's thread and
 * gathers its frames with Collector.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/StreamingGenerator.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Solvane/TTS/Shared/AudioPostProcessor.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace solvane::PocketTtsSynthesizer {

namespace {

// Floats per row of the flat text embedding table; embedTokens finds the row for a token at id *
// kRow.
constexpr int kRow = PocketTtsConstants::embeddingDim;
constexpr float kRate = static_cast<float>(PocketTtsConstants::audioSampleRate);

// One binding per thread: a run's own worker thread sees null here, which is why prepareRun copies
// everything it needs out of the store before that thread starts.
thread_local PocketTtsModelStore* boundStore = nullptr;

const AppLogger& logger() {
    static const AppLogger log("PocketTtsSynthesizer");
    return log;
}

// Every public entry point calls this first, so an unbound thread fails before any model work
// begins.
PocketTtsModelStore& requireStore() {
    if (!boundStore)
        throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return *boundStore;
}

} // namespace

// Fills the eight bytes of the seed from getrandom, looping because a call may return fewer bytes
// than asked.
std::uint64_t systemSeed() {
    std::uint64_t seed = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&seed);
    std::size_t filled = 0;
    while (filled < sizeof seed) {
        const auto got = getrandom(bytes + filled, sizeof seed - filled, 0);
        if (got < 0) {
            // An interrupted call is retried; any other failure throws with its errno value.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    return seed;
}

namespace {

std::string twoDecimals(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Everything a run needs, taken from the store now; the run never reaches the store again.
std::unique_ptr<StreamingGenerator> prepareRun(PocketTtsModelStore& store, const std::string& text,
                                               std::shared_ptr<const PocketTtsVoiceData> voiceData,
                                               float temperature, std::optional<std::uint64_t> seed,
                                               int maxTokensPerChunk, PocketTtsLanguage language) {
    auto run = std::make_unique<StreamingGenerator>(store.constants());
    run->voiceData = std::move(voiceData);
    run->chunks = chunkTextWithMetadata(text, run->constants->tokenizer, maxTokensPerChunk, language);
    run->condModel = store.condStep();
    run->stepModel = store.flowlmStep();
    run->flowModel = store.flowDecoder();
    run->mimiModel = store.mimiDecoder();
    run->condLayerKeys = store.condStepLayerKeys();
    run->condPrefillLayerKeys = store.condPrefillStepLayerKeys();
    // The separate prefill model is used only when the store has one and its layer keys exist.
    // Otherwise the cond step model doubles as the prefill model, so condPrefillModel is set
    // either way.
    run->useCondPrefill = store.hasCondPrefill() && run->condPrefillLayerKeys.has_value();
    run->condPrefillModel = run->useCondPrefill ? store.condPrefill() : run->condModel;
    run->flowlmLayerKeys = store.flowLMStepLayerKeys();
    run->mimiKeys = store.mimiDecoderKeys();
    // Each run loads its own Mimi decoder state, so runs share no decoder history.
    run->mimiState = loadMimiInitialState(store.repoDir(), run->mimiKeys);
    run->bosEmb = createBosEmbedding(run->constants->bosEmbedding);
    // A caller's seed makes the sampled latents repeat; without one, each run draws a fresh seed.
    run->rng = SeededRNG(seed ? *seed : systemSeed());
    run->chunkCount = static_cast<int>(run->chunks.size());
    run->temperature = temperature;
    run->language = language;
    return run;
}

FrameStream startRun(std::unique_ptr<StreamingGenerator> run) {
    // Shared, because both the worker that writes frames and the returned FrameStream that reads
    // them hold it.
    auto frames = std::make_shared<foundation::ThrowingStream<AudioFrame>>();
    // The lambda owns the run, so the generator lives as long as the thread. The jthread passes in
    // its stop_token, which FrameStream's stop action requests.
    std::jthread worker(
        [frames, run = std::move(run)](std::stop_token stop) { run->generate(*frames, stop); });
    return FrameStream(std::move(frames), std::move(worker));
}

void logStreamingStart(const std::string& text) {
    logger().info("PocketTTS streaming synthesis with custom voice: '" + text + "'");
}

FrameStream streamVoice(PocketTtsModelStore& store, const std::string& text,
                        std::shared_ptr<const PocketTtsVoiceData> voiceData, float temperature,
                        std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                        PocketTtsLanguage language) {
    logStreamingStart(text);
    // This placement skips prepareRun. Enqueue then finish closes the session after this single
    // text, so its stream ends once the utterance is spoken.
    if (store.placement() == PocketTtsModelPlacement::aneState) {
        // The stateful model runs as a session of one utterance.
        const auto session = makeStateSession(*voiceData, temperature, seed, language, maxTokensPerChunk);
        session->enqueue(text);
        session->finish();
        return session->frames();
    }
    return startRun(
        prepareRun(store, text, std::move(voiceData), temperature, seed, maxTokensPerChunk, language));
}

// The frames of one synthesis gathered into its result.
class Collector {
  public:
    void add(const AudioFrame& frame) {
        result_.samples.insert(result_.samples.end(), frame.samples.begin(), frame.samples.end());
        ++result_.frameCount;
    }

    // Call once only, since it moves the result out. De-essing runs before WAV encoding, so audio
    // and samples carry the same filtering.
    SynthesisResult finish(bool deEss) {
        logger().info(
            "Generated " + std::to_string(result_.frameCount) + " frames in " +
            twoDecimals(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()) +
            "s");
        if (deEss) deEssSynthesized(result_.samples);
        result_.audio = AudioWAV::data(result_.samples, PocketTtsConstants::audioSampleRate, true);
        // Duration is the sample count over the rate; 48,000 samples at 24,000 Hz log as "2.00s".
        logger().info("Audio duration: " + twoDecimals(static_cast<double>(result_.samples.size()) / kRate) +
                      "s");
        return std::move(result_);
    }

  private:
    // Set on construction, so the logged time runs from when the Collector was made.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    SynthesisResult result_;
};

// Drains until next() returns nothing. An error rethrown by next() leaves this function, and the
// stream's destructor then stops and joins the producer.
SynthesisResult collect(FrameStream stream, bool deEss) {
    Collector collector;
    while (auto frame = stream.next())
        collector.add(*frame);
    return collector.finish(deEss);
}

} // namespace

// Saving the previous binding lets bindings nest. Each destructor restores the one before it, so
// bindings must end in reverse order, as scopes do.
ModelStoreBinding::ModelStoreBinding(PocketTtsModelStore& store) : previous_(boundStore) {
    boundStore = &store;
}

ModelStoreBinding::~ModelStoreBinding() {
    boundStore = previous_;
}

PocketTtsModelStore* boundModelStore() {
    return boundStore;
}

// std::function needs a copyable callable, and jthread can only be moved, so the thread is held
// through a shared_ptr that the stop action captures.
FrameStream::FrameStream(std::shared_ptr<foundation::ThrowingStream<AudioFrame>> frames, std::jthread worker)
    : frames_(std::move(frames)) {
    auto thread = std::make_shared<std::jthread>(std::move(worker));
    // Requests stop, then waits; the joinable check covers a thread that was never started or was
    // already joined.
    stop_ = [thread] {
        thread->request_stop();
        if (thread->joinable()) thread->join();
    };
}

FrameStream::FrameStream(std::shared_ptr<foundation::ThrowingStream<AudioFrame>> frames,
                         std::function<void()> stop)
    : frames_(std::move(frames)), stop_(std::move(stop)) {}

// The source is left empty, so its destructor neither ends the stream nor stops the producer now
// owned here.
FrameStream::FrameStream(FrameStream&& other) noexcept
    : frames_(std::move(other.frames_)), stop_(std::move(other.stop_)) {
    other.frames_.reset();
    other.stop_ = nullptr;
}

FrameStream& FrameStream::operator=(FrameStream&& other) noexcept {
    if (this != &other) {
        // The producer already owned here is stopped and joined before the other one is taken
        // over.
        release();
        frames_ = std::move(other.frames_);
        stop_ = std::move(other.stop_);
        other.frames_.reset();
        other.stop_ = nullptr;
    }
    return *this;
}

FrameStream::~FrameStream() {
    release();
}

void FrameStream::release() noexcept {
    // The stream is ended first, then stop_ returns once the producer has ended. Both members are
    // cleared, so a second release does nothing.
    if (frames_) frames_->terminate();
    if (stop_) stop_();
    frames_.reset();
    stop_ = nullptr;
}

std::optional<AudioFrame> FrameStream::next() {
    return frames_ ? frames_->next() : std::nullopt;
}

std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids,
                                            const PocketTtsConstantsBundle& constants) {
    std::vector<std::vector<float>> rows;
    if (ids.empty()) return rows;
    // Integer division ignores a partial trailing row.
    const auto tableRows = static_cast<long long>(constants.textEmbedTable.size() / kRow);
    if (tableRows == 0) throw PocketTTSError::processingFailed("text embedding table has no rows");
    rows.reserve(ids.size());
    for (const int id : ids) {
        // Widened so that row * kRow cannot overflow an int. An id of -5 clamps to row 0, and an
        // id one past the end clamps to the last row.
        long long row = id;
        if (row < 0 || row >= tableRows) {
            logger().warning("Token ID " + std::to_string(id) + " out of range [0, " +
                             std::to_string(tableRows) + "), clamping");
            row = std::clamp<long long>(row, 0, tableRows - 1);
        }
        const auto begin = constants.textEmbedTable.begin() + row * kRow;
        rows.emplace_back(begin, begin + kRow);
    }
    return rows;
}

void deEssSynthesized(std::vector<float>& samples) {
    // The high-pass filter always runs; the shelf filter runs only when there are at least three
    // samples.
    AudioPostProcessor::removeRumble(samples, kRate, 80.0f);
    if (samples.size() >= 3) AudioPostProcessor::deEss(samples, kRate, 6000.0f, -3.0f);
}

FrameStream synthesizeStreaming(const std::string& text, const std::string& voice, float temperature,
                                std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                PocketTtsLanguage language) {
    auto& store = requireStore();
    // The voice is copied into shared ownership because a streaming run may outlive the caller's
    // arguments.
    return streamVoice(store, text, std::make_shared<const PocketTtsVoiceData>(store.voiceData(voice)),
                       temperature, seed, maxTokensPerChunk, language);
}

FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                float temperature, std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                PocketTtsLanguage language) {
    auto& store = requireStore();
    return streamVoice(store, text, std::make_shared<const PocketTtsVoiceData>(voiceData), temperature, seed,
                       maxTokensPerChunk, language);
}

SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                           PocketTtsLanguage language) {
    auto& store = requireStore();
    // The voice is looked up by name once here, then synthesized by the voice-data overload.
    const auto voiceData = store.voiceData(voice);
    return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                           PocketTtsLanguage language) {
    logger().info("PocketTTS synthesizing with custom voice: '" + text + "'");
    auto& store = requireStore();
    // This placement has no inline path, so it runs as a stream and is collected.
    if (store.placement() == PocketTtsModelPlacement::aneState)
        return collect(synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language),
                       deEss);
    // The caller waits for the whole run, so the run goes on its thread rather than a thread of its own: the
    // same frames without a thread start and a hand-over per frame, and the model's buffers come from the
    // caller's warm heap instead of a new thread's allocator arena (whose extra heaps are unmapped when they
    // empty and faulted in again on the next run).
    logStreamingStart(text);
    // The run ends within this call, so it reads the caller's voice where it is (a pointer that owns
    // nothing).
    auto run = prepareRun(store, text,
                          std::shared_ptr<const PocketTtsVoiceData>(std::shared_ptr<void>(), &voiceData),
                          temperature, seed, maxTokensPerChunk, language);
    // This is the same Collector as the streaming path, so both paths give the same timing log,
    // de-essing and WAV.
    Collector collector;
    // This generate overload hands each frame to the callback on this thread as soon as it is
    // produced.
    run->generate([&](AudioFrame frame) { collector.add(frame); });
    return collector.finish(deEss);
}

} // namespace solvane::PocketTtsSynthesizer
