/*
 * Feeds buffered 16 kHz audio through a window planner, the encoder and an RNN-T decoder, and
 * builds a running transcript and token timings from what is emitted. Audio enters through
 * appendAudio or appendSamples. processBufferedAudio and finish then drain every window the
 * planner allows: each window is cut from the buffer, turned into mel features and encoded, and
 * only its frames not yet decoded are decoded. After each window the buffer is trimmed to one
 * window length behind the planner's consumed position, and samplesGlobalStart_ maps global sample
 * indices into samples_. The loadModels overloads all end in the one taking loaded models, which
 * installs the models, tokenizer, decoder and mel extractor together.
 */
#include "Solvane/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedModelLoading.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/AudioConverter.hpp"

#include <algorithm>

namespace solvane {
namespace {

namespace fs = std::filesystem;

// The piece with every word-start mark (U+2581) read as a space.
std::string pieceText(const std::string& piece) {
    // The mark is three UTF-8 bytes, so each occurrence becomes one space and every other byte is
    // copied unchanged. A piece made of the mark followed by "the" becomes " the".
    static constexpr std::string_view mark = "\u2581";
    std::string text;
    text.reserve(piece.size());
    for (std::size_t at = 0; at < piece.size();) {
        if (piece.compare(at, mark.size(), mark) == 0) {
            text += ' ';
            at += mark.size();
        } else {
            text += piece[at++];
        }
    }
    return text;
}

} // namespace

// A null configuration falls back to the default one. The windower is built from the same config
// as the recognizer.
StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(
    std::shared_ptr<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
    UnifiedEncoderPrecision encoderPrecision)
    : audioConverter_(std::make_unique<AudioConverter>()), config_(config),
      encoderPrecision_(encoderPrecision), windower_(config),
      mlConfiguration_(configuration ? std::move(configuration)
                                     : UnifiedModelLoading::defaultConfiguration()) {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

std::shared_ptr<coreml::MLModelConfiguration> StreamingUnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

void StreamingUnifiedAsrManager::loadModels(const fs::path& from) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading Parakeet Unified CoreML models from " + from.string() + "...");
    const std::string encoderFile =
        ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix());
    models_.encoder = CoreMLUnifiedModel::load(
        from / encoderFile, UnifiedModelLoading::encoderConfiguration(*mlConfiguration_, encoderPrecision_));
    models_.decoder = CoreMLUnifiedModel::load(from / ModelNames::ParakeetUnified::decoderFile,
                                               UnifiedModelLoading::cpuOnlyConfiguration());
    models_.jointDecision = CoreMLUnifiedModel::load(from / ModelNames::ParakeetUnified::jointDecisionFile,
                                                     UnifiedModelLoading::cpuOnlyConfiguration());
    tokenizer_ = std::make_shared<const Tokenizer>(from / ModelNames::ParakeetUnified::vocab);
    // The folder load ends in the install overload, passing copies of what it just loaded, so the
    // decoder and mel extractor are rebuilt exactly as for models passed in directly. The lock is
    // recursive, so this nested call does not block.
    loadModels(models_, tokenizer_);
}

void StreamingUnifiedAsrManager::loadModels(UnifiedModels models,
                                            std::shared_ptr<const Tokenizer> tokenizer) {
    std::lock_guard lock(mutex_);
    // All three models are required. The tokenizer may be null: decoding still runs, and
    // appendEmissions then records only ids.
    if (!models.encoder || !models.decoder || !models.jointDecision) throw ASRError::notInitialized();
    models_ = std::move(models);
    tokenizer_ = std::move(tokenizer);
    // A new decoder replaces any earlier one and drops its state. Buffered audio and the windower
    // are left as they are.
    rnntDecoder_ = std::make_unique<UnifiedRnntDecoder>(models_.decoder, models_.jointDecision, config_);
    // The extractor is sized for one full window, the same length processWindow fills.
    melExtractor_ = UnifiedMelExtractor::make(config_.melFeatures, config_.windowSamples());
    logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::loadModels(const std::optional<fs::path>& to,
                                            std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                            const ProgressHandler& progressHandler) {
    std::lock_guard lock(mutex_);
    // A given configuration replaces the stored one before the folder load reads it for the
    // encoder.
    if (configuration) mlConfiguration_ = std::move(configuration);
    UnifiedModelLoading::FolderRequest request;
    request.base = to;
    request.encoderFile =
        ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix());
    if (encoderPrecision_ == UnifiedEncoderPrecision::fp16) request.variant = "fp16";
    request.encoderAsExtraName = true;
    request.cachedMessage = "Using cached Parakeet Unified models at ";
    request.downloadMessage = "Downloading Parakeet Unified models to ";
    const fs::path folder = UnifiedModelLoading::ensureModelFolder(request, progressHandler, logger_);
    // A damaged file is fetched anew where the folder allows it (the package's, or with --download).
    ModelHub::loadRepairing(Repo::parakeetUnified, folder, request.variant,
                            ModelNames::getRequiredModelNames(Repo::parakeetUnified, request.variant), [&] { loadModels(folder); },
                            ModelHub::filesAreDamaged);
}

void StreamingUnifiedAsrManager::loadModels() {
    loadModels(std::nullopt, nullptr, {});
}

void StreamingUnifiedAsrManager::appendAudio(const avf::AVAudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    // Conversion happens before the append, so samples_ only ever holds converted 16 kHz mono.
    const std::vector<float> converted = audioConverter_->resampleBuffer(buffer);
    samples_.insert(samples_.end(), converted.begin(), converted.end());
}

void StreamingUnifiedAsrManager::appendSamples(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void StreamingUnifiedAsrManager::requireModels() const {
    // The tokenizer is not checked here, because decoding works without it. finish checks it
    // separately, since it returns text.
    if (!melExtractor_ || !models_.encoder || !models_.decoder || !models_.jointDecision) {
        throw ASRError::notInitialized();
    }
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    std::lock_guard lock(mutex_);
    requireModels();
    drainWindows(false);
}

std::string StreamingUnifiedAsrManager::finish() {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) throw ASRError::notInitialized();
    requireModels();
    drainWindows(true);
    // transcriptCache_ keeps the leading spaces that word-start marks produce, so only the
    // returned copy is trimmed.
    return foundation::text::trimmingHorizontalWhitespace(transcriptCache_);
}

void StreamingUnifiedAsrManager::drainWindows(bool isFinal) {
    // The total is read again before every plan: a window may take a while, and audio appended meanwhile
    // belongs to this call.
    while (const auto plan = windower_.nextWindow(
               samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size()), isFinal)) {
        // Trimming after each window, rather than once at the end, keeps the buffer from growing
        // over a long drain.
        processWindow(*plan);
        trimSamples();
    }
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::WindowPlan& plan) {
    if (!melExtractor_ || !models_.encoder) throw ASRError::notInitialized();
    // Plan bounds are global sample indices. Subtracting samplesGlobalStart_ maps them into
    // samples_, which trimSamples shortens from the front.
    const std::int64_t localStart = plan.startSample - samplesGlobalStart_;
    const std::int64_t localEnd = plan.endSample - samplesGlobalStart_;
    if (localStart < 0 || localEnd > static_cast<std::int64_t>(samples_.size()) || localEnd < localStart ||
        localEnd - localStart > config_.windowSamples()) {
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    }
    // The buffer is zeroed every time, so a short last window is zero-padded past its real
    // samples. Only localEnd - localStart samples are passed on as valid.
    window_.assign(static_cast<std::size_t>(config_.windowSamples()), 0.0f);
    std::copy(samples_.begin() + localStart, samples_.begin() + localEnd, window_.begin());
    const auto [mel, melLength] = melExtractor_->features(window_, localEnd - localStart);

    const auto out = models_.encoder->prediction(UnifiedEncoderFeatureProvider(mel, melLength));
    const auto encoded = coreml::multiArrayFeature(*out, "encoder");
    const auto encodedLength = coreml::multiArrayFeature(*out, "encoder_length");
    if (!encoded || !encodedLength || encoded->shape().size() != 3 || encodedLength->count() < 1) {
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    }
    // The usable frames are the smaller of the array's frame axis and the reported encoder length.
    const std::int64_t valid = std::min<std::int64_t>(encoded->shape()[2], encodedLength->int32Value(0));
    // lo is the first window-local frame not yet decoded, and hi leaves out the held right-context
    // frames. Example: decodedFrames 100, startFrame 70, 50 valid frames and 10 held give lo 30
    // and hi 40, so local frames 30..<40 (global 100..<110) are decoded and decodedFrames becomes
    // 110.
    std::int64_t lo = windower_.decodedFrames - plan.startFrame;
    const std::int64_t hi = valid - plan.heldRightFrames;
    if (lo < 0) {
        // Only after failed windows: frames that have left the window can no longer be decoded.
        logger_.warning("Frames " + std::to_string(windower_.decodedFrames) + "..<" +
                        std::to_string(plan.startFrame) + " left the window undecoded");
        lo = 0;
    }
    if (hi > lo) {
        std::vector<UnifiedRnntDecoder::Emission> emissions;
        // The window's start frame goes along with the local range. appendEmissions turns
        // emission.frame straight into seconds, so those frames are used as global ones.
        if (rnntDecoder_) emissions = rnntDecoder_->decode(*encoded, lo, hi, plan.startFrame);
        // Advanced only once the frames are decoded: after a failure the next window, whose left context
        // still holds them, decodes them again.
        windower_.decodedFrames = plan.startFrame + hi;
        appendEmissions(emissions);
        ++processedChunks_;
        // The callback runs only when this window emitted tokens. It runs inside the lock and
        // receives the trimmed transcript so far.
        if (!emissions.empty() && partialCallback_) {
            partialCallback_(foundation::text::trimmingHorizontalWhitespace(transcriptCache_));
        }
    } else {
        // A window with nothing new to decode still counts toward processedChunks_.
        ++processedChunks_;
    }
}

void StreamingUnifiedAsrManager::appendEmissions(const std::vector<UnifiedRnntDecoder::Emission>& emissions) {
    // Every id is recorded even without a tokenizer or a piece, so accumulatedTokenIds_ can hold
    // ids that have no text or timing.
    for (const auto& emission : emissions)
        accumulatedTokenIds_.push_back(emission.token);
    if (!tokenizer_) return;
    // Seconds per encoder frame: for example, 1280 samples per frame at 16000 Hz gives 0.08 s.
    const double frameDuration =
        static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
    for (const auto& emission : emissions) {
        const std::optional<std::string> piece = tokenizer_->piece(emission.token);
        if (!piece) continue;
        std::string text = pieceText(*piece);
        transcriptCache_ += text;
        const double start = frameDuration * static_cast<double>(emission.frame);
        // Tokens on the same frame overlap, so the previous token's end is pulled back to the new
        // start, but never before its own start. Example with 0.08 s frames: two tokens at frame
        // 10 both start at 0.80, so the first one's end moves from 0.88 to 0.80.
        if (!pendingTokenTimings_.empty() && start < pendingTokenTimings_.back().endTime) {
            TokenTiming& previous = pendingTokenTimings_.back();
            previous.endTime = std::max(start, previous.startTime);
        }
        pendingTokenTimings_.push_back(TokenTiming{std::move(text), static_cast<int>(emission.token), start,
                                                   start + frameDuration, emission.prob});
    }
}

void StreamingUnifiedAsrManager::trimSamples() {
    // One window length behind the planner's consumed position stays buffered, so the next
    // window's left context is still present. Example: consumedSamples 400000 and a 160000-sample
    // window keep audio from 240000; with samplesGlobalStart_ at 200000, 40000 samples are dropped
    // and the start moves to 240000.
    const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    const std::int64_t drop = keepFrom - samplesGlobalStart_;
    // Nothing is dropped when keepFrom is not past the buffer start or when the buffer is shorter
    // than the drop, so samplesGlobalStart_ never moves beyond buffered audio.
    if (samplesGlobalStart_ < keepFrom && drop > 0 && static_cast<std::int64_t>(samples_.size()) >= drop) {
        samples_.erase(samples_.begin(), samples_.begin() + drop);
        samplesGlobalStart_ = keepFrom;
    }
}

void StreamingUnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    // Only stream state and decoder state are cleared; models, tokenizer and the partial callback
    // survive a reset.
    samples_.clear();
    samplesGlobalStart_ = 0;
    windower_.reset();
    accumulatedTokenIds_.clear();
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    processedChunks_ = 0;
    if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    try {
        // reset takes the same recursive lock again. A failure there is only logged, so cleanup
        // still releases the models.
        reset();
    } catch (const std::exception& error) {
        logger_.warning(std::string("Reset during cleanup failed: ") + error.what());
    }
    // The callback and the ML configuration are kept, so a later load restores a working
    // recognizer.
    models_ = {};
    rnntDecoder_.reset();
    tokenizer_.reset();
    melExtractor_.reset();
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    return foundation::text::trimmingHorizontalWhitespace(transcriptCache_);
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(mutex_);
    // Both consume methods empty the same pending list, so timings taken by one are gone for the
    // other.
    return std::exchange(pendingTokenTimings_, {});
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
    std::lock_guard lock(mutex_);
    // Word timings are built from the same pending token list, which is emptied here too.
    return buildWordTimings(std::exchange(pendingTokenTimings_, {}));
}

UnifiedStreamingWindower StreamingUnifiedAsrManager::windower() const {
    std::lock_guard lock(mutex_);
    // The caller receives a copy; changing it does not affect the planner this recognizer uses.
    return windower_;
}

std::int64_t StreamingUnifiedAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t StreamingUnifiedAsrManager::samplesGlobalStart() const {
    std::lock_guard lock(mutex_);
    return samplesGlobalStart_;
}

std::size_t StreamingUnifiedAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

std::vector<std::int64_t> StreamingUnifiedAsrManager::accumulatedTokenIds() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenIds_;
}

UnifiedModels StreamingUnifiedAsrManager::models() const {
    std::lock_guard lock(mutex_);
    return models_;
}

} // namespace solvane
