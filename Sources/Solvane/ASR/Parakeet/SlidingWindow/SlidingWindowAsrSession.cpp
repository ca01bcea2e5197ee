/*
 * Loads one shared set of ASR models and keeps, for each AudioSource, one sliding-window stream
 * and one streaming engine in two maps under a single mutex. createStream loads the models on
 * first need, then builds a manager, hands it the models, starts it and registers it. A repeated
 * request for the same source returns the existing stream or engine and ignores the new arguments.
 * cleanup cancels the streams, resets the engines, forgets both maps and drops the models, so the
 * next createStream loads them again through the provider.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"

#include <utility>

namespace solvane {
namespace {

// The default model provider downloads the v3 int8 models and loads them from the folder the
// download returns.
AsrModels downloadAndLoadSharedModels() {
    const auto folder =
        AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    return AsrModels::load(folder, nullptr, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
}

std::string name(AudioSource source) {
    return std::string(audioSourceName(source));
}

} // namespace

// An empty provider or engine factory is replaced by the defaults. recognizerFactory is passed
// through as given, even when empty.
SlidingWindowAsrSession::SlidingWindowAsrSession(ModelProvider modelProvider, EngineFactory engineFactory,
                                                 SlidingWindowAsrManager::RecognizerFactory recognizerFactory)
    : modelProvider_(modelProvider ? std::move(modelProvider) : ModelProvider(downloadAndLoadSharedModels)),
      engineFactory_(engineFactory ? std::move(engineFactory)
                                   : EngineFactory([](StreamingModelVariant variant) {
                                         return std::shared_ptr<StreamingAsrManager>(createManager(variant));
                                     })),
      recognizerFactory_(std::move(recognizerFactory)) {
    logger_.info("Created new SlidingWindowAsrSession");
}

void SlidingWindowAsrSession::loadModels() {
    const std::lock_guard lock(mutex_);
    loadModelsLocked();
}

// The caller must hold mutex_. If the provider throws, loadedModels_ stays empty and the exception
// reaches the caller.
void SlidingWindowAsrSession::loadModelsLocked() {
    if (loadedModels_) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    loadedModels_ = modelProvider_();
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager>
SlidingWindowAsrSession::createStream(AudioSource source, SlidingWindowAsrConfig config) {
    const std::lock_guard lock(mutex_);
    // An existing stream wins: the config passed in this call is not applied to it.
    if (const auto found = streams_.find(source); found != streams_.end()) {
        logger_.warning("Stream already exists for source: " + name(source) + ". Returning existing stream.");
        return found->second;
    }
    if (!loadedModels_) loadModelsLocked();
    if (!loadedModels_) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + name(source));
    // The manager is registered only after it has loaded its models and started streaming, so a
    // throw in either step leaves no map entry.
    auto manager = SlidingWindowAsrManager::make(std::move(config), recognizerFactory_);
    manager->loadModels(*loadedModels_);
    manager->startStreaming(source);
    streams_[source] = manager;
    return manager;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    const std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    const std::lock_guard lock(mutex_);
    // This only forgets the stream and does not cancel it; anyone still holding the pointer keeps
    // it running.
    if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + name(source));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>
SlidingWindowAsrSession::activeStreams() const {
    const std::lock_guard lock(mutex_);
    // Returns a copy of the map, whose entries share the same managers.
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    const std::lock_guard lock(mutex_);
    // The variant is ignored when this source already has an engine.
    if (const auto found = engines_.find(source); found != engines_.end()) {
        logger_.warning("Engine already exists for source: " + name(source) + ". Returning existing engine.");
        return found->second;
    }
    logger_.info("Creating " + std::string(displayName(variant)) + " engine for source: " + name(source));
    auto engine = engineFactory_(variant);
    // An engine loads its own models and does not use the session's shared ones.
    engine->loadModels();
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    const std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    const std::lock_guard lock(mutex_);
    if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + name(source));
}

void SlidingWindowAsrSession::cleanup() {
    const std::lock_guard lock(mutex_);
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    for (const auto& [source, manager] : streams_) {
        manager->cancel();
        logger_.info("Cancelled stream for source: " + name(source));
    }
    for (const auto& [source, engine] : engines_) {
        // A throwing reset must not stop the loop from resetting the remaining engines.
        try {
            engine->reset();
        } catch (...) {
            // A failed reset leaves that engine as it is; the session forgets it all the same.
        }
        logger_.info("Reset engine for source: " + name(source));
    }
    streams_.clear();
    engines_.clear();
    // After this, createStream loads the models again through the provider.
    loadedModels_.reset();
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

} // namespace solvane
