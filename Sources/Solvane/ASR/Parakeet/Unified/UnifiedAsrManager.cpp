/*
 * Transcribes a whole recording offline. layout_ splits the audio into overlapping windows, and
 * each window is encoded and decoded on its own from a fresh decoder state. ChunkProcessor's seam
 * logic merges the per-window token lists into one list, and joinedText turns that list into text.
 * appendAudio only buffers audio; finish transcribes everything buffered at once and keeps the
 * result as the partial transcript. The loadModels overloads all end in the one taking loaded
 * models, which installs the models, tokenizer, decoder and mel extractor together. Every public
 * call holds mutex_.
 */
#include "Solvane/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedModelLoading.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/AudioConverter.hpp"

#include <algorithm>

namespace solvane {
namespace {

namespace fs = std::filesystem;

// Pieces of known ids are concatenated with each U+2581 mark read as a space, and ids missing from
// the vocabulary add nothing. The result is trimmed, so a leading word mark leaves no leading
// space.
std::string joinedText(const std::vector<TimedToken>& tokens, const AsrVocabulary& vocabulary) {
    static constexpr std::string_view mark = "\u2581";
    std::string text;
    for (const TimedToken& token : tokens) {
        const auto found = vocabulary.find(token.token);
        if (found == vocabulary.end()) continue;
        const std::string& piece = found->second;
        for (std::size_t at = 0; at < piece.size();) {
            if (piece.compare(at, mark.size(), mark) == 0) {
                text += ' ';
                at += mark.size();
            } else {
                text += piece[at++];
            }
        }
    }
    return foundation::text::trimmingHorizontalWhitespace(text);
}

} // namespace

// A null configuration falls back to the default one. layout_ is built from the same config as the
// recognizer.
UnifiedAsrManager::UnifiedAsrManager(std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                     UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : audioConverter_(std::make_unique<AudioConverter>()), config_(config),
      encoderPrecision_(encoderPrecision), layout_{config},
      mlConfiguration_(configuration ? std::move(configuration)
                                     : UnifiedModelLoading::defaultConfiguration()) {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

std::shared_ptr<coreml::MLModelConfiguration> UnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

void UnifiedAsrManager::loadModels(const fs::path& from) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading Parakeet Unified offline CoreML models from " + from.string() + "...");
    models_.encoder = CoreMLUnifiedModel::load(
        from / ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_),
        UnifiedModelLoading::encoderConfiguration(*mlConfiguration_, encoderPrecision_));
    models_.decoder = CoreMLUnifiedModel::load(from / ModelNames::ParakeetUnified::decoderFile,
                                               UnifiedModelLoading::cpuOnlyConfiguration());
    models_.jointDecision = CoreMLUnifiedModel::load(from / ModelNames::ParakeetUnified::jointDecisionFile,
                                                     UnifiedModelLoading::cpuOnlyConfiguration());
    tokenizer_ = std::make_shared<const Tokenizer>(from / ModelNames::ParakeetUnified::vocab);
    // The folder load ends in the install overload with copies of what it loaded, so the decoder
    // and mel extractor are built the same way as for models passed in directly.
    loadModels(models_, tokenizer_);
}

void UnifiedAsrManager::loadModels(UnifiedModels models, std::shared_ptr<const Tokenizer> tokenizer) {
    std::lock_guard lock(mutex_);
    // All three models are required. A null tokenizer is accepted here, but transcribe then
    // refuses to run.
    if (!models.encoder || !models.decoder || !models.jointDecision) throw ASRError::notInitialized();
    models_ = std::move(models);
    tokenizer_ = std::move(tokenizer);
    rnntDecoder_ = std::make_unique<UnifiedRnntDecoder>(models_.decoder, models_.jointDecision, config_);
    // The extractor is sized for 15 s, the same length transcribeWindow fills.
    melExtractor_ = UnifiedMelExtractor::make(config_.melFeatures, 15 * config_.sampleRate);
    logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::loadModels(const std::optional<fs::path>& to,
                                   std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                   const ProgressHandler& progressHandler) {
    std::lock_guard lock(mutex_);
    if (configuration) mlConfiguration_ = std::move(configuration);
    UnifiedModelLoading::FolderRequest request;
    request.base = to;
    request.encoderFile = std::string(ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_));
    // The offline encoder has its own variant; fp16 selects "offline-fp16".
    request.variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
    request.cachedMessage = "Using cached Parakeet Unified offline models at ";
    request.downloadMessage = "Downloading Parakeet Unified offline models to ";
    const fs::path folder = UnifiedModelLoading::ensureModelFolder(request, progressHandler, logger_);
    // A damaged file is fetched anew where the folder allows it (the package's, or with --download).
    ModelHub::loadRepairing(Repo::parakeetUnified, folder, request.variant,
                            ModelNames::getRequiredModelNames(Repo::parakeetUnified, request.variant), [&] { loadModels(folder); },
                            ModelHub::filesAreDamaged);
}

void UnifiedAsrManager::loadModels() {
    loadModels(std::nullopt, nullptr, {});
}

std::string UnifiedAsrManager::transcribe(const avf::AVAudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    const std::vector<float> samples = audioConverter_->resampleBuffer(buffer);
    return transcribe(samples);
}

std::string UnifiedAsrManager::transcribe(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    // The tokenizer is needed because both the merge and the final text use its vocabulary.
    if (!tokenizer_) throw ASRError::notInitialized();
    const auto total = static_cast<std::int64_t>(samples.size());
    // Only the seam merge of the long-audio processor is used; it reads no audio.
    ChunkProcessor processor{.sampleSource = nullptr,
                             .totalSamples = total,
                             .logger = AppLogger("ChunkProcessor"),
                             .overlapSeconds = 2.0,
                             .melContextSamples = 1280,
                             .noMelWarmupPrefixFrames = 0};
    const AsrVocabulary& vocabulary = tokenizer_->vocabulary();
    // The splice-safe ids and case-variant ids depend only on the vocabulary. They are computed
    // once per call and shared by every merge.
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);

    std::vector<TimedToken> merged;
    // Each window spans from its start to start plus one window length, clipped to the end of the
    // audio, so the last window can be short.
    for (const std::int64_t start : layout_.chunkStarts(total)) {
        std::vector<TimedToken> tokens =
            transcribeWindow(samples, start, std::min(total, start + layout_.windowSamples()));
        // While merged is still empty, a window's tokens replace it without merging. After that,
        // each window is merged against everything merged so far, not just the previous window.
        merged = merged.empty() ? std::move(tokens)
                                : processor.mergeChunks(merged, tokens, spliceSafe, caseVariants);
    }
    // A stable sort restores timestamp order after merging and keeps merge order among tokens of
    // the same frame. The word-duplicate collapse then works on that ordered list.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });
    merged = processor.collapseSeamWordDuplicates(merged, vocabulary);
    return joinedText(merged, vocabulary);
}

std::vector<TimedToken> UnifiedAsrManager::transcribeWindow(std::span<const float> samples,
                                                            std::int64_t chunkStart, std::int64_t chunkEnd) {
    if (!melExtractor_ || !models_.encoder || !rnntDecoder_) throw ASRError::notInitialized();
    // 15 s of zeros, a little more than a window, so every buffer ends in zeros.
    window_.assign(static_cast<std::size_t>(15 * config_.sampleRate), 0.0f);
    // Only chunkEnd - chunkStart samples are real. The rest stays zero, and features is given the
    // real length.
    std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, window_.begin());
    const auto [mel, melLength] = melExtractor_->features(window_, chunkEnd - chunkStart);

    const auto out = models_.encoder->prediction(UnifiedEncoderFeatureProvider(mel, melLength));
    const auto encoded = coreml::multiArrayFeature(*out, "encoder");
    const auto encodedLength = coreml::multiArrayFeature(*out, "encoder_length");
    if (!encoded || !encodedLength || encoded->shape().size() != 3 || encodedLength->count() < 1) {
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    }
    // Windows are decoded independently and reconciled only by the merge, so each one starts from
    // a fresh decoder state.
    rnntDecoder_->reset();
    // The frame count is the smaller of the frame axis and the reported length, never below zero.
    const std::int64_t frames =
        std::max<std::int64_t>(0, std::min<std::int64_t>(encoded->shape()[2], encodedLength->int32Value(0)));
    // chunkStart / frameSamples is the window's first global frame, rounded down. Example: a
    // window starting at sample 208000 with 1280-sample frames begins at frame 162.
    const auto emissions = rnntDecoder_->decode(*encoded, 0, frames, chunkStart / config_.frameSamples);
    std::vector<TimedToken> tokens;
    tokens.reserve(emissions.size());
    for (const auto& emission : emissions)
        tokens.push_back(TimedToken{emission.token, emission.frame, emission.prob, 0});
    return tokens;
}

void UnifiedAsrManager::appendAudio(const avf::AVAudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    const std::vector<float> samples = audioConverter_->resampleBuffer(buffer);
    bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

std::string UnifiedAsrManager::finish() {
    std::lock_guard lock(mutex_);
    // If transcribe throws, the buffered audio is kept, since it is cleared only after a
    // transcription succeeds.
    std::string text = transcribe(bufferedSamples_);
    bufferedSamples_.clear();
    lastTranscript_ = text;
    // The callback receives the full final text, inside the lock.
    if (partialCallback_) partialCallback_(text);
    return text;
}

void UnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    bufferedSamples_.clear();
    lastTranscript_.clear();
    if (rnntDecoder_) rnntDecoder_->reset();
}

void UnifiedAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    try {
        reset();
    } catch (const std::exception& error) {
        logger_.warning(std::string("Reset during cleanup failed: ") + error.what());
    }
    models_ = {};
    rnntDecoder_.reset();
    melExtractor_.reset();
    tokenizer_.reset();
    logger_.info("UnifiedAsrManager resources cleaned up");
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    // Only finish sets this value, so it is empty before the first finish and after a reset.
    return lastTranscript_;
}

UnifiedModels UnifiedAsrManager::models() const {
    std::lock_guard lock(mutex_);
    return models_;
}

} // namespace solvane
