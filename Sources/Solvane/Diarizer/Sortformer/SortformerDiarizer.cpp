/*
 * Streams audio through a Core ML Sortformer model and keeps a shared speaker timeline up to date.
 * Samples go into a zero-padded buffer and become mel frames once whole windows have arrived. The
 * frames are cut into chunks with left and right context and run against the streaming state's
 * speaker cache and FIFO; the state updater's confirmed and tentative rows then feed the timeline.
 * Public methods take lock_, and the *Locked helpers expect it held. process and finalizeSession
 * undo a throwing call through a Transaction. processComplete instead resets the stream and reads
 * the whole recording through a feature loader.
 */
#include "Solvane/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Solvane/Diarizer/Sortformer/SortformerError.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace solvane {

namespace {

// Half of this (256 zeros) starts the audio buffer. The first mel frame needs (512 − 400)/2 + 400
// = 456 buffered samples.
constexpr int kFFTSize = 512;

// Formats with a fixed number of decimals for the initialisation log line.
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Forces the timeline's speaker count to the model's, so each prediction row's numSpeakers values
// fit the timeline.
DiarizerTimelineConfig withSpeakers(DiarizerTimelineConfig config, std::int64_t numSpeakers) {
    config.numSpeakers = numSpeakers;
    return config;
}

} // namespace

// Everything a failing call may have changed, copied before its first change.
struct SortformerDiarizer::StreamCopy {
    SortformerStreamingState state;
    std::int64_t numFramesProcessed;
    std::int64_t realSamplesReceived;
    bool finalized;
    std::vector<float> audioBuffer;
    float lastAudioSample;
    std::int64_t melFramesComputed;
    std::vector<float> featureBuffer;
    std::int64_t startFeat;
    std::int64_t diarizerChunkIndex;
};

// The undo record of one call: the stream is copied once, just before the call first changes more than
// the end of the audio buffer (about half a megabyte, once per chunk rather than once per piece).
class SortformerDiarizer::Transaction {
  public:
    // Holds a reference only; every transaction is a local living inside a locked call on its
    // owner.
    explicit Transaction(SortformerDiarizer& owner) : owner_(owner) {}

    // Only the first call copies, so the copy is the stream as it was before the call's first
    // change, however many chunks follow.
    void save() {
        if (copy_) return;
        auto& o = owner_;
        copy_ = StreamCopy{o._state,       o._numFramesProcessed, o._realSamplesReceived, o._finalized,
                           o.audioBuffer_, o.lastAudioSample_,    o.melFramesComputed_,   o.featureBuffer_,
                           o.startFeat_,   o.diarizerChunkIndex_};
    }

    // Puts the stream back as it was before the call, dropping `appended` samples the call added.
    void restore(std::size_t appended) {
        auto& o = owner_;
        if (copy_) {
            o._state = std::move(copy_->state);
            o._numFramesProcessed = copy_->numFramesProcessed;
            o._realSamplesReceived = copy_->realSamplesReceived;
            o._finalized = copy_->finalized;
            o.audioBuffer_ = std::move(copy_->audioBuffer);
            o.lastAudioSample_ = copy_->lastAudioSample;
            o.melFramesComputed_ = copy_->melFramesComputed;
            o.featureBuffer_ = std::move(copy_->featureBuffer);
            o.startFeat_ = copy_->startFeat;
            o.diarizerChunkIndex_ = copy_->diarizerChunkIndex;
            copy_.reset();
        }
        // Runs in both branches. Audio is appended before any save, so the buffer ends with the
        // `appended` samples whether or not a copy was put back.
        o.audioBuffer_.resize(o.audioBuffer_.size() - appended);
        o._realSamplesReceived -= static_cast<std::int64_t>(appended);
    }

  private:
    SortformerDiarizer& owner_;
    std::optional<StreamCopy> copy_;
};

// The mel front end is built from literals equal to the config's fixed mel settings (16000 Hz, 128
// features, hop 160, window 400). The frame arithmetic below reads config_'s melWindow and
// melStride, so the two must agree.
SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config,
                                       const DiarizerTimelineConfig& timelineConfig)
    : _timeline(std::make_shared<DiarizerTimeline>(withSpeakers(timelineConfig, config.numSpeakers))),
      _state(config), config_(config), logger_("SortformerDiarizerPipeline"), stateUpdater_(config),
      melSpectrogram_(16000, 128, kFFTSize, 160, 400, 0.97f, 1, 0x1p-24f,
                      AudioMelSpectrogram::LogFloorMode::additive, false) {
    clearStreamBuffersLocked();
}

// Loading and the mismatch check happen outside the lock, so a slow compilation does not block
// other calls. Only the install is locked.
void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<coreml::MLComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    SortformerModels models = SortformerModels::load(config_, mainModelPath, computeUnits);
    std::optional<std::string> mismatch = checkConfiguration(models);
    const double seconds = models.compilationDuration();
    {
        std::lock_guard lock(lock_);
        installLocked(std::move(models));
        configurationMismatch_ = std::move(mismatch);
    }
    logger_.info("Sortformer initialized in " + fixed(seconds, 2) + "s");
}

// Same as the path overload, but skips loading; installing still discards the stream state and the
// timeline's speakers.
void SortformerDiarizer::initialize(SortformerModels models) {
    std::optional<std::string> mismatch = checkConfiguration(models);
    std::lock_guard lock(lock_);
    installLocked(std::move(models));
    configurationMismatch_ = std::move(mismatch);
    logger_.info("Sortformer initialized with pre-loaded models");
}

// Returns nothing when the model carries no embedded geometry or when it equals ours. A mismatch
// is logged and kept for configurationMismatch() but does not stop initialisation.
std::optional<std::string> SortformerDiarizer::checkConfiguration(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    if (!embedded) return std::nullopt;
    const SortformerModels::EmbeddedConfig ours{config_.chunkLen, config_.chunkLeftContext,
                                                config_.chunkRightContext, config_.fifoLen,
                                                config_.spkcacheLen};
    if (*embedded == ours) return std::nullopt;
    const auto values = [](const SortformerModels::EmbeddedConfig& c) {
        return "chunkLen=" + std::to_string(c.chunkLen) + ", leftCtx=" + std::to_string(c.chunkLeftContext) +
               ", rightCtx=" + std::to_string(c.chunkRightContext) +
               ", fifoLen=" + std::to_string(c.fifoLen) + ", spkcacheLen=" + std::to_string(c.spkcacheLen);
    };
    std::string message =
        "Sortformer config mismatch — diarizer config does not match the loaded model. This "
        "produces incorrect and much slower diarization. diarizer(" +
        values(ours) + ") vs model(" + values(*embedded) +
        "). Construct SortformerDiarizer with the SortformerConfig matching the model variant.";
    logger_.error(message);
    return message;
}

std::optional<std::string> SortformerDiarizer::configurationMismatch() const {
    std::lock_guard lock(lock_);
    return configurationMismatch_;
}

// Replaces the models and starts a fresh state and stream, dropping the timeline's speakers.
void SortformerDiarizer::installLocked(SortformerModels models) {
    _models = std::move(models);
    _state = SortformerStreamingState(config_);
    resetBuffersLocked(false);
}

// Returns a copy taken under the lock.
SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard lock(lock_);
    return _state;
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard lock(lock_);
    return _models.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard lock(lock_);
    return _numFramesProcessed;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard lock(lock_);
    return _timeline;
}

// Resamples only when a different source rate is given (exact comparison); otherwise it just
// copies the samples.
std::vector<float> SortformerDiarizer::normalized(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) const {
    const auto rate = static_cast<double>(config_.sampleRate);
    if (!sourceSampleRate || *sourceSampleRate == rate) return {samples.begin(), samples.end()};
    return AudioConverter(rate, false).resample(samples, *sourceSampleRate);
}

// The stream's buffers as at its start: no features, and the audio buffer holding the leading padding.
void SortformerDiarizer::clearStreamBuffersLocked() {
    // With 256 leading zeros, buffer index 56, where the 400-sample window starts inside the
    // 512-sample FFT, is stream sample −200. That puts frame 0 on the grid the comment below
    // describes. The padding is not counted in _realSamplesReceived.
    audioBuffer_.assign(kFFTSize / 2, 0.0f);
    lastAudioSample_ = 0.0f;
    melFramesComputed_ = 0;
    featureBuffer_.clear();
    startFeat_ = 0;
    diarizerChunkIndex_ = 0;
    _realSamplesReceived = 0;
}

// Unlike clearStreamBuffersLocked, this also clears the frame count, the finalized flag and the
// timeline. The streaming state is left to the caller.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    clearStreamBuffersLocked();
    _numFramesProcessed = 0;
    _finalized = false;
    _timeline->reset(keepingSpeakers);
    // Reserves one chunk input plus one core of frames. With the defaults that is (112 + 48)·128 =
    // 20480 floats.
    featureBuffer_.reserve(
        static_cast<std::size_t>((config_.chunkMelFrames() + config_.coreFrames()) * config_.melFeatures));
}

void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    _realSamplesReceived += static_cast<std::int64_t>(samples.size());
}

// Buffers audio and computes any mel frames now due, but runs no model. Chunks are produced only
// by process or finalizeSession.
void SortformerDiarizer::addAudio(std::span<const float> samples) {
    std::lock_guard lock(lock_);
    appendAudioLocked(samples);
    extendFeaturesLocked(featureTargetLocked(), nullptr);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    const std::vector<float> converted = normalized(samples, sourceSampleRate);
    addAudio(converted);
}

// The frames up to the end of the next chunk's core plus right context; with the defaults that is
// startFeat_ + (6 + 7)·8 = startFeat_ + 104.
std::int64_t SortformerDiarizer::featureTargetLocked() const {
    return startFeat_ + (config_.chunkLen + config_.chunkRightContext) * config_.subsamplingFactor;
}

// Mel frame t of the stream has its window on samples t·hop − 200 … t·hop + 199, the same grid a whole
// recording gets. Frames are computed only once their whole window has arrived, all that have at once,
// and only when they reach the target.
void SortformerDiarizer::extendFeaturesLocked(std::int64_t targetFrames, Transaction* transaction) {
    // Frames are computed all at once once the target is reachable. For example, 456 buffered
    // samples complete (456 − 456)/160 + 1 = 1 frame and 616 complete 2. Every complete frame is
    // computed, not just `need`.
    const std::int64_t have = static_cast<std::int64_t>(featureBuffer_.size()) / config_.melFeatures;
    const std::int64_t need = targetFrames - have;
    if (need < 1) return;
    const std::int64_t span = (kFFTSize - config_.melWindow) / 2 + config_.melWindow;
    const auto length = static_cast<std::int64_t>(audioBuffer_.size());
    if (length < span) return;
    const std::int64_t complete = (length - span) / config_.melStride + 1;
    if (complete < need) return;
    // Saving before computeFramesLocked, the first change made here, lets the call be undone.
    if (transaction) transaction->save();
    computeFramesLocked(complete);
}

// Appends the first count·melFeatures values, then drops count·melStride consumed samples from the
// buffer's front. For example, 616 samples and 2 frames drop 320 and keep 296, the overlap the
// next frame needs. The last dropped sample is kept in lastAudioSample_ and passed back on the
// next call.
void SortformerDiarizer::computeFramesLocked(std::int64_t count) {
    const auto result = melSpectrogram_.computeFlatTransposed(
        audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(count));
    const auto values = static_cast<std::size_t>(count * config_.melFeatures);
    featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(),
                          result.mel.begin() + static_cast<std::ptrdiff_t>(values));
    melFramesComputed_ += count;
    // The clamp matters when draining, where more frames than complete windows are asked for and
    // the whole buffer may go.
    const auto drop = std::min(audioBuffer_.size(), static_cast<std::size_t>(count * config_.melStride));
    if (drop > 0) {
        lastAudioSample_ = audioBuffer_[drop - 1];
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

// The frames a whole recording of the samples received has beyond those computed, the end zero-padded.
void SortformerDiarizer::drainFeaturesLocked() {
    if (_realSamplesReceived <= 0) return;
    // The frame count a whole recording of this length gets. For example, 16000 samples give
    // (16000 + 112)/160 + 1 = 101 frames.
    const std::int64_t total = (_realSamplesReceived + kFFTSize - config_.melWindow) / config_.melStride + 1;
    const std::int64_t remaining = total - melFramesComputed_;
    if (remaining > 0 && !audioBuffer_.empty()) computeFramesLocked(remaining);
}

// The core is capped by the frames available, but the right context must follow it in full. With a
// non-zero right context, a chunk is ready only when start + core + right frames exist, which is
// the same as featureTargetLocked.
bool SortformerDiarizer::chunkReadyLocked() const {
    const std::int64_t sub = config_.subsamplingFactor;
    const std::int64_t available = static_cast<std::int64_t>(featureBuffer_.size()) / config_.melFeatures;
    const std::int64_t end = std::min(available, startFeat_ + config_.chunkLen * sub);
    if (startFeat_ >= end) return false;
    return available >= end + config_.chunkRightContext * sub;
}

// Trace with the defaults. The first chunk takes frames 0..104 with no left context, sets
// startFeat_ to 48, then erases 40 frames so startFeat_ becomes 8. The second takes 0..112 (8
// left, 48 core, 56 right, 112 = chunkMelFrames()). Only the left context of the next chunk stays
// buffered.
std::vector<float> SortformerDiarizer::nextChunkFeaturesLocked(std::int64_t& length) {
    const std::int64_t sub = config_.subsamplingFactor, F = config_.melFeatures;
    const std::int64_t available = static_cast<std::int64_t>(featureBuffer_.size()) / F;
    const std::int64_t end = std::min(available, startFeat_ + config_.chunkLen * sub);
    const std::int64_t stop = end + config_.chunkRightContext * sub;
    const std::int64_t left = std::min(startFeat_, config_.chunkLeftContext * sub);
    const std::int64_t first = startFeat_ - left;
    std::vector<float> chunk(featureBuffer_.begin() + first * F, featureBuffer_.begin() + stop * F);
    length = stop - first;
    startFeat_ = end;
    const std::int64_t drop = end - config_.chunkLeftContext * sub;
    if (drop >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * F);
        startFeat_ -= drop;
    }
    return chunk;
}

// Reads the cache and FIFO from the state but does not change it; the state updater does that
// afterwards.
SortformerModels::MainModelOutput SortformerDiarizer::runModel(const SortformerModels& models,
                                                               std::span<const float> chunk,
                                                               std::int64_t chunkLength,
                                                               const SortformerStreamingState& state) {
    return models.runMainModel(chunk, chunkLength, state.spkcache, state.spkcacheLength, state.fifo,
                               state.fifoLength, config_);
}

// Runs every chunk that becomes ready, extending features between runs, and gathers all confirmed
// rows. Only the last chunk's tentative rows are kept, since each chunk supersedes the one before.
// Returns nothing when no row was confirmed.
std::optional<DiarizerChunkResult> SortformerDiarizer::makeStreamingChunkLocked(const std::stop_token& stop,
                                                                                Transaction* transaction) {
    if (!_models) throw SortformerError::notInitialized();
    std::vector<float> finals;
    std::int64_t finalCount = 0;
    std::vector<float> lastTentative;
    for (;;) {
        // Audio already buffered may complete the next chunk's frames once the last one is consumed.
        extendFeaturesLocked(featureTargetLocked(), transaction);
        if (!chunkReadyLocked()) break;
        // The check comes before this chunk's first change, but earlier chunks have already
        // changed the stream, so callers restore on the throw.
        if (stop.stop_requested()) throw CancellationError();
        if (transaction) transaction->save();
        std::int64_t length = 0;
        const std::vector<float> chunk = nextChunkFeaturesLocked(length);
        auto output = runModel(*_models, chunk, length, _state);
        // The embeddings are cut to preEncoderDims rows per valid output frame (512·chunkLength)
        // before they reach the state.
        const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, config_.preEncoderDims) *
                                                   std::max<std::int64_t>(0, output.chunkLength));
        if (output.chunkEmbeddings.size() > keep) output.chunkEmbeddings.resize(keep);
        const auto result = stateUpdater_.streamingUpdate(
            _state, output.chunkEmbeddings, output.predictions,
            diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext, config_.chunkRightContext);
        finals.insert(finals.end(), result.confirmed.begin(), result.confirmed.end());
        finalCount += static_cast<std::int64_t>(result.confirmed.size()) / config_.numSpeakers;
        lastTentative = result.tentative;
        ++diarizerChunkIndex_;
    }
    if (finals.empty()) return std::nullopt;
    const auto tentativeCount = static_cast<std::int64_t>(lastTentative.size()) / config_.numSpeakers;
    // The start frame is the count before this result's rows are added by the caller.
    return DiarizerChunkResult(_numFramesProcessed, std::move(finals), finalCount, std::move(lastTentative),
                               tentativeCount);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked(const std::stop_token& stop,
                                                                        Transaction& transaction) {
    auto result = makeStreamingChunkLocked(stop, &transaction);
    if (!result) return std::nullopt;
    auto update = _timeline->addChunk(*result);
    // The frame count is advanced after the timeline has the chunk, so its start frame was the
    // earlier count.
    _numFramesProcessed += result->finalizedFrameCount;
    return update;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(const std::stop_token& stop) {
    std::lock_guard lock(lock_);
    Transaction transaction(*this);
    try {
        return processLocked(stop, transaction);
    } catch (...) {
        // No audio was added, so only the saved copy, if any, is put back.
        transaction.restore(0);
        throw;
    }
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  const std::stop_token& stop) {
    // Resampling happens before the lock is taken.
    const std::vector<float> converted = normalized(samples, sourceSampleRate);
    std::lock_guard lock(lock_);
    Transaction transaction(*this);
    appendAudioLocked(converted);
    try {
        return processLocked(stop, transaction);
    } catch (...) {
        // A failed call leaves the stream as it was before the call, without its samples, so the
        // same samples can be sent again.
        transaction.restore(converted.size());
        throw;
    }
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession(const std::stop_token& stop) {
    std::lock_guard lock(lock_);
    if (!_models) throw SortformerError::notInitialized();
    // A second finalize returns nothing; only reset, cleanup or a new install clear the flag.
    if (_finalized) return std::nullopt;
    Transaction transaction(*this);
    try {
        std::vector<float> all;
        std::vector<float> trailing;
        // Saved up front because draining changes the buffers whatever follows.
        transaction.save();
        drainFeaturesLocked();
        if (auto result = makeStreamingChunkLocked(stop, &transaction)) {
            all = std::move(result->finalizedPredictions);
            _numFramesProcessed += result->finalizedFrameCount;
            trailing = std::move(result->tentativePredictions);
        } else {
            // When no chunk ran, the timeline's own tentative rows are the ones still pending.
            trailing = _timeline->tentativePredictions();
        }
        all.insert(all.end(), trailing.begin(), trailing.end());
        // The trailing tentative rows become final and count as processed frames.
        _numFramesProcessed += static_cast<std::int64_t>(trailing.size()) / config_.numSpeakers;
        std::optional<DiarizerTimelineUpdate> update;
        if (!all.empty()) update = _timeline->addPredictions(std::move(all), {});
        _timeline->finalize();
        _finalized = true;
        return update;
    } catch (...) {
        transaction.restore(0);
        throw;
    }
}

std::shared_ptr<DiarizerTimeline>
SortformerDiarizer::processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                    ProgressCallback progressCallback, const std::stop_token& stop) {
    // Resampling happens outside the lock.
    const std::vector<float> converted = normalized(samples, sourceSampleRate);
    std::lock_guard lock(lock_);
    return processCompleteLocked(converted, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback,
                                 stop);
}

std::shared_ptr<DiarizerTimeline>
SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                    ProgressCallback progressCallback, const std::stop_token& stop) {
    // The file is read and resampled before the lock is taken.
    const std::vector<float> samples =
        AudioConverter(static_cast<double>(config_.sampleRate), false).resampleAudioFile(audioFileURL);
    std::lock_guard lock(lock_);
    return processCompleteLocked(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback,
                                 stop);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteLocked(
    const std::vector<float>& samples, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const ProgressCallback& progressCallback, const std::stop_token& stop) {
    if (!_models) throw SortformerError::notInitialized();
    // Untouched since the last reset or enrolment: nothing buffered and no chunk run.
    const bool untouched = featureBuffer_.empty() && melFramesComputed_ == 0 &&
                           audioBuffer_.size() == kFFTSize / 2 && diarizerChunkIndex_ == 0;
    // By default the speakers are kept only when nothing was streamed since the last reset or
    // install, such as right after enrolment. Keeping them retains _state's cache and the
    // timeline's speakers.
    const bool keep = keepingEnrolledSpeakers.value_or(untouched);
    if (!keep) _state = SortformerStreamingState(config_);
    resetBuffersLocked(keep);

    const std::int64_t sub = config_.subsamplingFactor;
    const auto total = static_cast<std::int64_t>(samples.size());
    SortformerFeatureLoader loader(config_, samples);
    std::vector<float> all;
    std::vector<float> trailing;
    std::int64_t chunks = 0;
    while (auto chunk = loader.next()) {
        if (stop.stop_requested()) throw CancellationError();
        auto output = runModel(*_models, chunk->features, chunk->chunkLength, _state);
        const auto keepValues = static_cast<std::size_t>(std::max<std::int64_t>(0, config_.preEncoderDims) *
                                                         std::max<std::int64_t>(0, output.chunkLength));
        if (output.chunkEmbeddings.size() > keepValues) output.chunkEmbeddings.resize(keepValues);
        // The loader's offsets are in mel frames, so they are turned into model frames: the left
        // is rounded to nearest and the right rounded up. For example, leftOffset 8 gives (8 +
        // 4)/8 = 1, leftOffset 3 gives 0, and rightOffset 50 gives (50 + 7)/8 = 7.
        auto result = stateUpdater_.streamingUpdate(_state, output.chunkEmbeddings, output.predictions,
                                                    (chunk->leftOffset + sub / 2) / sub,
                                                    (chunk->rightOffset + sub - 1) / sub);
        all.insert(all.end(), result.confirmed.begin(), result.confirmed.end());
        trailing = std::move(result.tentative);
        ++diarizerChunkIndex_;
        ++chunks;
        if (progressCallback)
            progressCallback(std::min(total, chunks * config_.chunkLen * sub * config_.melStride), total,
                             chunks);
    }
    const auto values = static_cast<std::int64_t>(all.size() + trailing.size());
    // Counts the confirmed rows plus the last chunk's tentative rows.
    _numFramesProcessed = values / config_.numSpeakers;
    if (config_.debugMode) {
        std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%lld, totalFrames=%lld\n",
                    static_cast<long long>(diarizerChunkIndex_), static_cast<long long>(values),
                    static_cast<long long>(_numFramesProcessed));
        std::fflush(stdout);
    }
    // The timeline is rebuilt from the whole result rather than added to, keeping its speakers
    // only when `keep` is set.
    _timeline->rebuild(all, trailing, keep, finalizeOnCompletion);
    return _timeline;
}

void SortformerDiarizer::reset() {
    std::lock_guard lock(lock_);
    // Starts a fresh state and drops the timeline's speakers; the loaded models stay.
    _state = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard lock(lock_);
    // After this isAvailable() is false and processing throws notInitialized until initialize is
    // called again.
    _models.reset();
    _state.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

} // namespace solvane
