// Runs several recognizers at once, one per audio source, while loading the TDT models only once: sliding-
// window streams that share the session's models, and streaming engines with models of their own. The two
// registries are independent; a source may have a stream and an engine at the same time.
//
// Thread safety: any thread may call any operation; each holds the session's lock for its whole run
// (loading included), so two calls creating a stream for one source give one stream.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace solvane {

class SlidingWindowAsrSession {
  public:
    // Brings the shared TDT models: by default the v3 models (int8 encoder) fetched into their default folder
    // when missing, then loaded.
    using ModelProvider = std::function<AsrModels()>;
    // Makes a new, unloaded engine of a variant: by default the variant's own recognizer.
    using EngineFactory = std::function<std::shared_ptr<StreamingAsrManager>(StreamingModelVariant)>;

    explicit SlidingWindowAsrSession(ModelProvider modelProvider = {}, EngineFactory engineFactory = {},
                                     SlidingWindowAsrManager::RecognizerFactory recognizerFactory = {});

    // Loads the shared models unless they are loaded already. Errors pass through; the next call tries again.
    void loadModels();

    // The source's stream, started and ready for audio: an existing one is returned as it is (with a
    // warning; `config` is then unused), else a new one over the shared models (loaded first if needed).
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source,
                                                          SlidingWindowAsrConfig config = {});
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the source's stream; it is not cancelled.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The source's engine with its models loaded: an existing one is returned whatever variant is asked for.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    // Forgets the source's engine; it is not reset.
    void removeEngine(AudioSource source);

    // Cancels every stream, resets every engine (a failed reset is ignored), forgets them all and drops the
    // models; the session can be used again.
    void cleanup();

  private:
    void loadModelsLocked();

    const AppLogger logger_{"SlidingWindowSession"};
    const ModelProvider modelProvider_;
    const EngineFactory engineFactory_;
    const SlidingWindowAsrManager::RecognizerFactory recognizerFactory_;

    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

} // namespace solvane
