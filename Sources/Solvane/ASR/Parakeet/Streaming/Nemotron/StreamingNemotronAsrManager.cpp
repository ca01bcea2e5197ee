/*
 * Implements the English streaming recognizer. loadModels reads or takes the models, tokenizer and
 * geometry, checks them against each other and probes the encoder. Audio is then converted and
 * buffered, decodeBufferedChunks cuts it into chunkSamples() pieces for processChunk, and finish
 * decodes the zero-padded rest and returns the text. Every public method locks the recursive
 * mutex, so methods that call each other on the same thread, such as finishWithTokenTimings into
 * finish, can lock it again. The private helpers take no lock and expect their caller to hold it.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronLoadChecks.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Solvane/Shared/AudioConverter.hpp"

#include <algorithm>
#include <tuple>

namespace solvane {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration() {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    configuration->allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// Geometry that would make the chunk loop spin or the array helpers index outside their arrays.
void validateGeometry(const NemotronStreamingConfig& config) {
    // Rejects values that would break chunking. chunkMelFrames 0 makes chunkSamples() 0, and
    // decodeBufferedChunks would then loop forever, since every buffer size is at least 0.
    // totalMelFrames must also hold the preEncodeCache frames: 121 and 9 pass, while 8 and 9 fail.
    const char* problem = nullptr;
    if (config.chunkMelFrames < 1 || config.chunkMelFrames > 1'000'000) problem = "chunk_mel_frames";
    else if (config.melFeatures < 1 || config.melFeatures > 100'000) problem = "mel_features";
    else if (config.preEncodeCache < 0 || config.totalMelFrames < config.preEncodeCache ||
             config.totalMelFrames > 10'000'000)
        problem = "pre_encode_cache / total_mel_frames";
    if (problem != nullptr) {
        throw ASRError::processingFailed(std::string("Invalid metadata.json: unusable ") + problem);
    }
}

const coreml::MLModel* compiledModel(const NemotronModel* model) {
    // Only compiled CoreML models can be inspected; any other NemotronModel kind gives null here.
    const auto* compiled = dynamic_cast<const CoreMLNemotronModel*>(model);
    return compiled ? compiled->model().get() : nullptr;
}

std::optional<std::int64_t> logitsWidth(const NemotronModel* model) {
    return nemotronchecks::logitsWidth(compiledModel(model));
}

// A blank id the joint cannot produce never ends a frame's decoding and, fed back as the first token,
// makes every chunk fail: refuse the bundle at once instead.
void checkBlankIndex(const NemotronStreamingConfig& config, const NemotronModels& models, const std::string& source) {
    // The fused decoder-joint is checked too, and a model whose logit width is unknown is skipped.
    // For example, a width of 1025 allows blank ids 0 to 1024, so 1024 passes and 1025 or -1
    // throws.
    for (const NemotronModel* model : {models.joint.get(), models.decoderJoint.get()}) {
        const auto width = logitsWidth(model);
        if (width && (config.blankIdx < 0 || config.blankIdx >= *width)) {
            throw ASRError::processingFailed(
                "blank_idx " + std::to_string(config.blankIdx) + " in " + source + " is outside the joint's " +
                std::to_string(*width) + " outputs (0 to " + std::to_string(*width - 1) + ")");
        }
    }
}

// The decoder's "h_in" state must be the [decoder_layers, 1, decoder_hidden] that metadata.json gives: another
// size fails every step after the model loaded.
void checkDecoderState(const NemotronStreamingConfig& config, const NemotronModels& models,
                       const std::string& source) {
    nemotronchecks::checkDecoderState(compiledModel(models.decoder.get()), config.decoderLayers,
                                      config.decoderHidden, source);
}

// The encoder's "cache_channel" and "cache_time" inputs, when its description fixes their shapes, must be the
// cache_channel_shape and cache_time_shape of metadata.json: the caches are made at those shapes before the
// first chunk, however large they are.
void checkEncoderCaches(const NemotronStreamingConfig& config, const NemotronModels& models,
                        const std::string& source) {
    // Only a compiled encoder has a description to compare against; otherwise nothing is checked.
    const auto* compiled = dynamic_cast<const CoreMLNemotronModel*>(models.encoder.get());
    if (!compiled) return;
    const auto& inputs = compiled->model()->modelDescription().inputDescriptionsByName;
    const auto text = [](const std::vector<std::int64_t>& shape) {
        std::string out = "[";
        for (std::size_t i = 0; i < shape.size(); ++i)
            out += (i ? ", " : "") + std::to_string(shape[i]);
        return out + "]";
    };
    const std::tuple<const char*, const char*, const std::vector<std::int64_t>*> caches[] = {
        {"cache_channel", "cache_channel_shape", &config.cacheChannelShape},
        {"cache_time", "cache_time_shape", &config.cacheTimeShape}};
    for (const auto& [input, key, shape] : caches) {
        const auto it = inputs.find(input);
        // Inputs that are absent or not multi-arrays are skipped, and so are flexible shapes. Only
        // an unspecified constraint type, meaning one fixed shape, is compared element by element.
        // For example, metadata [1, 24, 70, 1024] against an input fixed at [1, 24, 70, 512]
        // throws.
        if (it == inputs.end() || !it->second.multiArrayConstraint) continue;
        const auto& constraint = *it->second.multiArrayConstraint;
        if (constraint.shapeConstraint.type != coreml::MLMultiArrayShapeConstraint::Type::unspecified) continue;
        if (constraint.shape != *shape)
            throw ASRError::processingFailed(source + ": " + key + " " + text(*shape) + " does not match the encoder's " +
                                             input + " input " + text(constraint.shape));
    }
}

void checkTokenizer(const Tokenizer& tokenizer, const NemotronStreamingConfig& config, const NemotronModels& models,
                    const fs::path& file) {
    nemotronchecks::checkTokenizer(tokenizer.vocabulary(), config.vocabSize, config.vocabSize,
                                   {compiledModel(models.joint.get()), compiledModel(models.decoderJoint.get())},
                                   file);
}

} // namespace

StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : audioConverter_(std::make_unique<AudioConverter>()), requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration ? std::move(configuration) : defaultConfiguration()) {
    // Until a load replaces it, config_ holds the struct defaults, so the first token is their
    // blank id.
    state_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

std::shared_ptr<coreml::MLModelConfiguration> StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

void StreamingNemotronAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(mutex_);
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

void StreamingNemotronAsrManager::loadModels(const fs::path& from) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading Nemotron CoreML models from " + from.string() + "...");

    // Without metadata.json, config_ keeps its current value: the struct default on a first load,
    // or the previous bundle's geometry otherwise. source records which, so error messages can
    // name it.
    const fs::path metadata = from / "metadata.json";
    // Errors about the geometry name the file it came from, or say that it is missing.
    const std::string source = fs::exists(metadata) ? std::string("metadata.json")
                                                    : metadata.string() + " (missing, so the default)";
    if (fs::exists(metadata)) {
        NemotronStreamingConfig loaded = NemotronStreamingConfig::fromMetadata(metadata);
        // Validated before assignment, so a bad file leaves the previous config_ in place.
        validateGeometry(loaded);
        config_ = std::move(loaded);
        logger_.info("Loaded config: " + std::to_string(config_.chunkMs) + "ms chunks, " +
                     std::to_string(config_.chunkMelFrames) + " mel frames");
    }

    // The mel extractor is rebuilt from the band count of the geometry just settled.
    melExtractor_ = std::make_shared<NemotronMelExtractor>(NemotronMelExtractor::make(static_cast<int>(config_.melFeatures)));

    // These three models are required. A failed load throws, and the config_ and mel extractor set
    // above stay changed.
    models_.encoder = CoreMLNemotronModel::load(from / "encoder" / "encoder_int8.mlmodelc", *mlConfiguration_);
    models_.decoder = CoreMLNemotronModel::load(from / "decoder.mlmodelc", *mlConfiguration_);
    models_.joint = CoreMLNemotronModel::load(from / "joint.mlmodelc", *mlConfiguration_);
    const fs::path fused = from / "decoder_joint.mlmodelc";
    // The fused decoder_joint is loaded only when its folder exists.
    if (fs::exists(fused)) {
        models_.decoderJoint = CoreMLNemotronModel::load(fused, *mlConfiguration_);
        logger_.info("Loaded fused decoder_joint (B1) — merged inner-loop path enabled");
    }

    // The checks compare the geometry against the loaded models' descriptions, so they need every
    // model loaded first.
    checkBlankIndex(config_, models_, source);
    checkDecoderState(config_, models_, source);
    checkEncoderCaches(config_, models_, source);

    tokenizer_ = std::make_shared<const Tokenizer>(from / "tokenizer.json");
    checkTokenizer(*tokenizer_, config_, models_, from / "tokenizer.json");
    // Published bundles may leave ids out on purpose, so this is no error; but ids without a piece
    // decode to nothing, which is worth one line when the text comes out short.
    const auto& vocabulary = tokenizer_->vocabulary();
    // Counts vocabulary entries whose id lies in [0, vocabSize). With vocabSize 1024 and 1000 such
    // entries, the warning reads 1000 of 1024.
    const auto known = std::count_if(vocabulary.begin(), vocabulary.end(), [this](const auto& entry) {
        return entry.first >= 0 && entry.first < config_.vocabSize;
    });
    if (known < config_.vocabSize) {
        logger_.warning("tokenizer.json has " + std::to_string(known) + " of the model's " +
                        std::to_string(config_.vocabSize) + " token ids; the others decode to nothing");
    }
    installTokenizerAndProbe();
}

void StreamingNemotronAsrManager::loadModels(NemotronModels models, std::shared_ptr<const Tokenizer> tokenizer,
                                             NemotronStreamingConfig config) {
    std::lock_guard lock(mutex_);
    // This runs the same geometry validation as a folder load, but no blank, decoder-state, cache
    // or tokenizer checks run here.
    validateGeometry(config);
    config_ = std::move(config);
    melExtractor_ = std::make_shared<NemotronMelExtractor>(NemotronMelExtractor::make(static_cast<int>(config_.melFeatures)));
    models_ = std::move(models);
    tokenizer_ = std::move(tokenizer);
    installTokenizerAndProbe();
}

void StreamingNemotronAsrManager::installTokenizerAndProbe() {
    // The probe runs the encoder. States are reset before it so it gets fresh caches, and again
    // after it so the stream starts fresh whatever the probe left behind.
    resetStates();
    if (!encoderProducesNonZeroOutput()) {
        throw ASRError::encoderInstantiationFailed(
            "Nemotron int8 encoder returned all-zero output on a load-time probe — the ANE program did not "
            "instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start "
            "failure; re-download or update the encoder model.");
    }
    resetStates();
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// The streaming-interface load uses the default location, the current configuration and no
// progress handler.
void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, nullptr, nullptr); }

void StreamingNemotronAsrManager::resetStates() {
    std::lock_guard lock(mutex_);
    // The caches take their shapes from config_, so they follow every config_ change.
    // checkEncoderCaches has already matched those shapes against the encoder's fixed inputs.
    const auto caches = EncoderCacheManager::createInitialCaches(
        EncoderCacheManager::CacheConfig{config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    state_.cacheChannel = caches.channel;
    state_.cacheTime = caches.time;
    state_.cacheLen = caches.len;
    state_.cacheLen->setValue(0, 1);
    state_.melCache = nullptr;
    // The decoder h and c states are zeros of [decoderLayers, 1, decoderHidden], which is [2, 1,
    // 640] by default.
    const std::vector<std::int64_t> decoderShape{config_.decoderLayers, 1, config_.decoderHidden};
    state_.hState = EncoderCacheManager::createZeroArray(decoderShape, coreml::MLMultiArrayDataType::float32);
    state_.cState = EncoderCacheManager::createZeroArray(decoderShape, coreml::MLMultiArrayDataType::float32);
    // Decoding restarts with the blank as its previous token, as in the constructor.
    state_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
}

void StreamingNemotronAsrManager::reset() {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    state_.absoluteFrameBase = 0;
    state_.lastFrameBlank = true;
    // A failure to build the states is logged, not thrown, so reset still clears the buffers and
    // tokens; the states may then keep old arrays.
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingNemotronAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    // reset clears the audio and tokens first. Dropping models_, the tokenizer and the mel
    // extractor afterwards makes later process and finish calls throw notInitialized until the
    // next load.
    reset();
    melExtractor_.reset();
    models_ = {};
    tokenizer_.reset();
    state_.cacheChannel.reset();
    state_.cacheTime.reset();
    state_.cacheLen.reset();
    state_.melCache.reset();
    state_.hState.reset();
    state_.cState.reset();
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

void StreamingNemotronAsrManager::appendConverted(const avf::AVAudioPCMBuffer& buffer) {
    // The converted samples are appended after any samples not yet decoded.
    const std::vector<float> samples = audioConverter_->resampleBuffer(buffer);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingNemotronAsrManager::appendAudio(const avf::AVAudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    appendConverted(buffer);
}

void StreamingNemotronAsrManager::ensureChunkModels() const {
    // The fused decoder_joint and the tokenizer are not required here; finish checks the tokenizer
    // itself.
    if (!melExtractor_ || !models_.encoder || !models_.decoder || !models_.joint) throw ASRError::notInitialized();
}

void StreamingNemotronAsrManager::decodeBufferedChunks() {
    const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
    // Example: chunkMelFrames 112 gives 17920 samples per chunk, so a 40000-sample buffer decodes
    // two chunks and keeps 4160. A chunk is erased only after processChunk returns, so a chunk
    // that throws stays at the front of the buffer.
    while (audioBuffer_.size() >= chunk) {
        processChunk(std::vector<float>(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk)));
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
}

std::string StreamingNemotronAsrManager::process(const avf::AVAudioPCMBuffer& audioBuffer) {
    std::lock_guard lock(mutex_);
    ensureChunkModels();
    appendConverted(audioBuffer);
    decodeBufferedChunks();
    // The text so far comes from getPartialTranscript, not from this return value.
    return "";
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    std::lock_guard lock(mutex_);
    ensureChunkModels();
    decodeBufferedChunks();
}

std::string StreamingNemotronAsrManager::finish() {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) throw ASRError::notInitialized();
    ensureChunkModels();
    // Every complete chunk first (audio appended without processing can hold several), then the
    // zero-padded remainder; a failure leaves the undecoded samples in the buffer.
    decodeBufferedChunks();
    if (!audioBuffer_.empty()) {
        // The remainder is padded with zeros to one chunk: for example, 4160 samples plus 13760
        // zeros make a 17920-sample chunk.
        audioBuffer_.resize(static_cast<std::size_t>(config_.chunkSamples()), 0.0f);
        processChunk(audioBuffer_);
        audioBuffer_.clear();
    }
    std::string text = transcript();
    // The timings are kept for finishWithTokenTimings before the ids and timings are cleared for
    // the next utterance. The encoder and decoder states are not reset here.
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    return text;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings() {
    std::lock_guard lock(mutex_);
    // finish locks the recursive mutex again on this thread and stores its timings in
    // lastFinishTokenTimings_, which are returned with the text.
    std::string text = finish();
    return {std::move(text), lastFinishTokenTimings_};
}

std::string StreamingNemotronAsrManager::transcript() const {
    // Decodes every id gathered since the last finish or reset; without a tokenizer the text is
    // empty.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingNemotronAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    return transcript();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimings_;
}

ASRPerformanceMetrics StreamingNemotronAsrManager::lastChunkMetrics() const {
    std::lock_guard lock(mutex_);
    return lastChunkMetrics_;
}

std::size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    // Counts the samples still waiting for a full chunk, for example 4160 in the example above, or
    // 0 right after finish.
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

} // namespace solvane
