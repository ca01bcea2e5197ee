/*
 * Connects a session to its generation thread and builds the generator from the bound model store.
 * A Runner owns the jthread that runs SessionGenerator::run. enqueue and finish reach the
 * generator through its text channel, and cancel reaches it through a stop request plus closing
 * that channel. The session and its frame stream each hold the runner, and the stream's drop
 * callback cancels. The two factories read models, keys, Mimi state and the BOS embedding from the
 * store. The cached factory also conditions the voice once, while the stateful one leaves
 * conditioning to the generator.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowLMStep.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/SessionGenerator.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"

#include <thread>

namespace solvane {

using PocketTtsSynthesizer::SessionGenerator;

// The generation thread and what stops it. Owned by the session and by its frame stream: the thread holds
// only the generator, never the runner, so the runner is never destroyed on its own thread.
struct PocketTtsSession::Runner {
    explicit Runner(std::shared_ptr<SessionGenerator> generator) : generator_(std::move(generator)) {
        // The lambda captures only the generator, not the runner. The worker thread therefore
        // never runs the runner's destructor, whose join could not complete on the thread it waits
        // for.
        worker_ = std::jthread([generator = generator_](std::stop_token stop) { generator->run(stop); });
        // The stop source shares the thread's stop state, so a stop requested through it is the
        // one run() observes through its token.
        stopSource_ = worker_.get_stop_source();
    }
    // Destruction cancels and joins. It runs on whichever thread drops the last of the session's
    // or the stream's handles.
    ~Runner() { cancel(); }

    void enqueue(std::string text) { generator_->texts.send(std::move(text)); }
    // Closing without a stop lets the generator drain the texts already queued before it returns.
    void finish() { generator_->texts.close(); }

    // No lock of the session is held here: the join waits at most for the frame under way.
    void cancel() {
        // The stop is requested before the channel closes, so a generator woken by the close also
        // sees the stop.
        stopSource_.request_stop();
        generator_->texts.close();
        // Cancels from the session and from the stream's callback can race. The mutex lets only
        // one of them join, and the other then finds the thread not joinable.
        std::lock_guard lock(joinMutex_);
        if (worker_.joinable()) worker_.join();
    }

    std::shared_ptr<SessionGenerator> generator_;
    std::stop_source stopSource_;
    std::mutex joinMutex_; // only ever held around the join
    std::jthread worker_;
};

PocketTtsSession::PocketTtsSession(std::shared_ptr<SessionGenerator> generator)
    : runner_(std::make_shared<Runner>(std::move(generator))) {
    auto frames = runner_->generator_->frames;
    // The stream gets its own handle on the runner, and dropping the stream cancels through it.
    // The runner therefore lives as long as either the session or the stream holds it.
    frames_.emplace(std::move(frames), [runner = runner_] { runner->cancel(); });
}

PocketTtsSession::~PocketTtsSession() {
    // Frames nobody took go with the session, which cancels it. Otherwise the last handle is gone and what
    // was queued is still spoken for the consumer that holds the frames.
    {
        std::lock_guard lock(framesMutex_);
        // The reset happens under the lock because frames() may run concurrently. Resetting a
        // stream nobody took runs its drop callback, which cancels generation.
        frames_.reset();
    }
    // If the consumer already holds the frames, closing the input here lets the queued texts
    // finish before the stream ends. The stream's handle keeps the runner alive after runner_ is
    // released.
    runner_->finish();
}

PocketTtsSynthesizer::FrameStream PocketTtsSession::frames() {
    std::lock_guard lock(framesMutex_);
    if (!frames_) throw PocketTTSError::processingFailed("PocketTTS session frames were already taken");
    auto stream = std::move(*frames_);
    // Moving out of the stream leaves the optional engaged, so it is reset explicitly. A second
    // call then finds it empty and throws.
    frames_.reset();
    return stream;
}

void PocketTtsSession::enqueue(std::string text) {
    runner_->enqueue(std::move(text));
}

void PocketTtsSession::finish() {
    runner_->finish();
}

void PocketTtsSession::cancel() {
    runner_->cancel();
}

namespace PocketTtsSynthesizer {

namespace {

const AppLogger& logger() {
    static const AppLogger log("PocketTtsSynthesizer");
    return log;
}

PocketTtsModelStore& requireStore() {
    // A null store means no store is bound in this context, and no session is built.
    auto* store = boundModelStore();
    if (!store)
        throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return *store;
}

} // namespace

std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                              std::optional<std::uint64_t> seed, PocketTtsLanguage language) {
    auto& store = requireStore();
    // The aneState placement takes the stateful path with the session's fixed chunk limit. Every
    // other placement continues to the cached pipeline below.
    if (store.placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(voiceData, temperature, seed, language, sessionMaxTokensPerChunk);

    auto generator = std::make_shared<SessionGenerator>(store.constants());
    auto& g = *generator;
    g.condModel = store.condStep();
    g.stepModel = store.flowlmStep();
    g.flowModel = store.flowDecoder();
    g.mimiModel = store.mimiDecoder();
    g.condLayerKeys = store.condStepLayerKeys();
    g.condPrefillLayerKeys = store.condPrefillStepLayerKeys();
    // The dedicated prefill model is used only when the store has one and its layer keys exist.
    // Otherwise the step model serves both roles, and useCondPrefill tells prefillKVCache which
    // case it is in.
    g.useCondPrefill = store.hasCondPrefill() && g.condPrefillLayerKeys.has_value();
    g.condPrefillModel = g.useCondPrefill ? store.condPrefill() : g.condModel;
    g.flowlmLayerKeys = store.flowLMStepLayerKeys();
    g.mimiKeys = store.mimiDecoderKeys();
    g.mimiState = loadMimiInitialState(store.repoDir(), g.mimiKeys);
    g.bosEmb = createBosEmbedding(g.constants->bosEmbedding);
    // Without a seed the session draws one from the system, so only seeded sessions reproduce
    // their noise.
    const auto sessionSeed = seed ? *seed : systemSeed();

    // The voice is conditioned once; every chunk copies this cache.
    auto cache = prefillKVCache(voiceData, {}, g.constants->bosBeforeVoice, *g.condModel, *g.condLayerKeys,
                                *g.condPrefillModel, g.condPrefillLayerKeys, g.useCondPrefill);
    // The position is read only for the log line, and an empty positions list logs 0.
    const float position = cache.positions.empty() ? 0.0f : cache.positions[0]->floatValue(0);
    logger().info("Session voice prefill at position " + std::to_string(static_cast<long long>(position)));
    g.voiceKVSnapshot = std::move(cache);
    g.temperature = temperature;
    g.language = language;
    g.maxTokensPerChunk = sessionMaxTokensPerChunk;
    // One generator per session, so the noise continues across utterances rather than restarting
    // at each one.
    g.rng = SeededRNG(sessionSeed);
    return std::make_shared<PocketTtsSession>(std::move(generator));
}

std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language, int maxTokensPerChunk) {
    auto& store = requireStore();
    // The platform is checked before any model is fetched or state is loaded.
    if (!PocketTtsModelStore::supportsStatefulModels())
        throw PocketTTSError::processingFailed("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ "
                                               "(MLState and multifunction CoreML models).");
    auto generator = std::make_shared<SessionGenerator>(store.constants());
    auto& g = *generator;
    g.stateModels = store.stateModels();
    g.mimiModel = store.mimiDecoder();
    g.mimiKeys = store.mimiDecoderKeys();
    g.mimiState = loadMimiInitialState(store.repoDir(), g.mimiKeys);
    g.bosEmb = createBosEmbedding(g.constants->bosEmbedding);
    g.rng = SeededRNG(seed ? *seed : systemSeed());
    // The voice data is copied into the generator and conditioned at the first chunk. Voice errors
    // therefore reach the caller through the frame stream, not from this call.
    g.stateVoiceData = voiceData;
    g.temperature = temperature;
    g.language = language;
    g.maxTokensPerChunk = maxTokensPerChunk;
    return std::make_shared<PocketTtsSession>(std::move(generator));
}

} // namespace PocketTtsSynthesizer

} // namespace solvane
