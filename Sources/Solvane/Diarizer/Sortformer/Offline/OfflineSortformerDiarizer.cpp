/*
 * Diarizes whole recordings with the offline Sortformer model. initialize stores loaded models
 * under lock_. processComplete holds that lock for the entire run, resamples input to the
 * configured rate when needed and calls processCompleteLocked. processCompleteLocked computes mel
 * features and walks overlapping windows through runWindow. Each later window's speaker slots are
 * matched to the recording's slots through the overlap, frames covered twice are averaged into one
 * [frame][speaker] table, and that table becomes the timeline. Because processCompleteLocked
 * expects both the lock and the models, it is reached only through processComplete.
 */
#include "Solvane/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"

#include "Solvane/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerError.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include <algorithm>
#include <string>

namespace solvane {

// Without a timeline configuration, the default uses the config's speaker count and frame
// duration: 4 slots of 0.08 s with offlineV2_1.
OfflineSortformerDiarizer::OfflineSortformerDiarizer(
    const OfflineSortformerConfig& config, const std::optional<DiarizerTimelineConfig>& timelineConfig)
    : logger_("OfflineSortformerDiarizer"), config_(config),
      timelineConfig_(timelineConfig.value_or(
          DiarizerTimelineConfig::defaultConfig(config.numSpeakers, config.frameDurationSeconds()))),
      melSpectrogram_(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f,
                      AudioMelSpectrogram::LogFloorMode::additive, false) {}

bool OfflineSortformerDiarizer::isAvailable() const {
    // The lock makes this read wait for an initialize or a run that is in progress.
    std::lock_guard lock(lock_);
    return _models.has_value();
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath,
                                           coreml::MLComputeUnits computeUnits) {
    // Loading finishes before the lock is taken, so only the swap in the overload below waits for
    // a running diarization.
    initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(coreml::MLComputeUnits computeUnits,
                                                          const ProgressHandler& progressHandler,
                                                          const std::stop_token& stop) {
    initialize(OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits,
                                                            progressHandler, stop));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard lock(lock_);
    // Any earlier models are replaced; a run that holds the lock finishes on the old ones first.
    _models = std::move(models);
}

std::vector<float> OfflineSortformerDiarizer::runWindow(const OfflineSortformerModels& models,
                                                        std::span<const float> melTimeMajor,
                                                        std::int64_t validMelFrames) {
    return models.runOffline(melTimeMajor, validMelFrames);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate, const std::stop_token& stop) {
    std::lock_guard lock(lock_);
    // The check sits inside the lock, so the models cannot be swapped out between the check and
    // the run.
    if (!_models) throw SortformerError::notInitialized();
    const auto rate = static_cast<double>(config_.sampleRate);
    // Resampling happens only when a rate is given and differs, e.g. 44,100 Hz to 16,000 Hz. The
    // converted buffer stays alive until processCompleteLocked returns, so the span passed to it
    // remains valid.
    if (sourceSampleRate && *sourceSampleRate != rate) {
        const std::vector<float> converted = AudioConverter(rate, false).resample(samples, *sourceSampleRate);
        return processCompleteLocked(converted, stop);
    }
    return processCompleteLocked(samples, stop);
}

std::shared_ptr<DiarizerTimeline>
OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                           const std::stop_token& stop) {
    // The file is decoded and resampled to the configured rate before the lock is taken. Passing
    // no rate afterwards skips a second resample.
    const std::vector<float> samples =
        AudioConverter(static_cast<double>(config_.sampleRate), false).resampleAudioFile(audioFileURL);
    return processComplete(samples, std::nullopt, stop);
}

std::shared_ptr<DiarizerTimeline>
OfflineSortformerDiarizer::processCompleteLocked(std::span<const float> samples,
                                                 const std::stop_token& stop) {
    // Only whole output frames of audio reach the timeline, so no segment runs past the end of the audio
    // (the model's last frame reaches up to one frame beyond it), and audio shorter than a frame has none.
    const auto wholeFrames =
        static_cast<std::int64_t>(samples.size()) / (config_.subsamplingFactor * config_.melStride);
    // With the default config one output frame is 8 × 160 = 1,280 samples, so 16,000 samples give
    // 12 whole frames and fewer than 1,280 samples give an empty timeline.
    if (wholeFrames < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);
    const auto features = melSpectrogram_.computeFlatTransposed(
        samples, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    const std::int64_t T = features.melLength;
    if (T < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const std::int64_t W = config_.windowMelFrames(), F = config_.melFeatures,
                       sub = config_.subsamplingFactor;
    const std::int64_t outputFrames = config_.windowOutputFrames, K = config_.numSpeakers;
    // The overlap is capped at one frame below the window, so each step advances at least sub mel
    // frames; a negative overlap counts as none. The defaults step 8 × (384 − 100) = 2,272 mel
    // frames.
    const std::int64_t clampedOverlap = std::min(config_.overlapOutputFrames, outputFrames - 1);
    const std::int64_t O = std::max<std::int64_t>(0, clampedOverlap);
    const std::int64_t step = sub * (outputFrames - O);
    // N rounds the mel frames up to output frames: T = 101 gives 13.
    const std::int64_t N = (T + sub - 1) / sub;

    // predictions is row-major [N][K]; filled records which output frames have already taken a
    // value.
    std::vector<float> predictions(static_cast<std::size_t>(N * K), 0.0f);
    std::vector<bool> filled(static_cast<std::size_t>(N), false);
    std::int64_t windows = 0;
    for (std::int64_t s = 0;;) {
        if (stop.stop_requested()) throw CancellationError();
        // Only the last window can be shorter than W; the span covers L time-major rows of F
        // features.
        const std::int64_t L = std::min(T - s, W);
        const std::span<const float> window(features.mel.data() + s * F, static_cast<std::size_t>(L * F));
        const std::vector<float> P = runWindow(*_models, window, L);
        // Output frames this window yields: ceil(L / sub), at most 384.
        const std::int64_t v = std::min((L + sub - 1) / sub, outputFrames);
        if (static_cast<std::int64_t>(P.size()) < v * K)
            throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(P.size()) +
                                                   " values where the window needs " + std::to_string(v * K) +
                                                   " (" + std::to_string(v) + " frames of " +
                                                   std::to_string(K) + " speakers)");
        // s is always a multiple of sub, so b is the exact global output frame where this window
        // starts.
        const std::int64_t b = s / sub;

        std::vector<std::int64_t> mapping(static_cast<std::size_t>(K));
        for (std::int64_t k = 0; k < K; ++k)
            mapping[static_cast<std::size_t>(k)] = k;
        // The first window, and every window when there is no overlap, keeps its slot order
        // unchanged.
        if (windows > 0 && clampedOverlap > 0) {
            // The comparison is limited by the frames left in the recording, this window's frames
            // and the overlap. With the defaults the second window starts at b = 284 and compares
            // c = 100 frames.
            const std::int64_t c = std::min({N - b, v, O});
            if (c > 0) {
                const std::span<const float> global(predictions.data() + b * K,
                                                    static_cast<std::size_t>(c * K));
                const std::span<const float> head(P.data(), static_cast<std::size_t>(c * K));
                // The result is used as local slot → global slot, so local column k is written
                // into global column mapping[k].
                mapping = SortformerSpeakerStitcher::alignment(global, head, c, K);
            }
        }
        for (std::int64_t i = 0; i < v && b + i < N; ++i) {
            const std::int64_t g = b + i;
            const bool first = !filled[static_cast<std::size_t>(g)];
            for (std::int64_t k = 0; k < K; ++k) {
                float& out =
                    predictions[static_cast<std::size_t>(g * K + mapping[static_cast<std::size_t>(k)])];
                const float value = P[static_cast<std::size_t>(i * K + k)];
                // A frame's first write is copied and a later one is halved with the stored value:
                // 0.8 then 0.4 gives 0.6. A third write weights the newest value by one half.
                out = first ? value : (out + value) * 0.5f;
            }
            filled[static_cast<std::size_t>(g)] = true;
        }
        ++windows;
        // The loop ends after a window shorter than W. After a full window it steps on and ends if
        // the next start would reach past T.
        if (T - s < W) break;
        s += step;
        if (s >= T) break;
    }
    logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(N) +
                 " frames");
    // Frames past the whole frames of audio are dropped: 16 computed frames on 15 whole frames
    // keep 15.
    predictions.resize(static_cast<std::size_t>(std::min(N, wholeFrames) * K));
    return std::make_shared<DiarizerTimeline>(predictions, timelineConfig_, true);
}

} // namespace solvane
