/*
 * Drives the LS-EEND diarizer over one stream at a time. Audio goes into the feature provider,
 * each chunk the provider emits runs once through the model, and the probabilities of all chunks
 * run in one call go to the timeline together. The model, provider and timeline are attached
 * together by initialize or the model constructor; until then every call that needs them throws
 * notInitialized. framesFedToModel_ counts the stream's model frames so its first convDelay frames
 * are marked as warm-up, and finalized_ keeps finalizeSession from running twice. Enrolment
 * snapshots provider and timeline first and restores both on every failure path.
 */
#include "Solvane/Diarizer/LS-EEND/LSEENDDiarizer.hpp"

#include "Solvane/Diarizer/LS-EEND/LSEENDError.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace solvane {
namespace {

// Only the slot count and frame duration are taken from the model's metadata; every other setting
// of the given configuration is kept.
DiarizerTimelineConfig configured(DiarizerTimelineConfig config, const LSEENDMetadata& metadata) {
    config.numSpeakers = metadata.maxSpeakers;
    config.frameDurationSeconds = metadata.frameDurationSeconds;
    return config;
}

} // namespace

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(DiarizerTimelineConfig::defaultConfig(1, 0.1f))) {
    // The timeline exists from construction on, so timeline() has one to return before any model
    // is attached.
    timeline_.store(std::make_shared<DiarizerTimeline>(timelineConfig_));
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(DiarizerTimelineConfig::defaultConfig(1, 0.1f))) {
    // A null model throws before any member depends on it; the provider is built next and throws
    // initializationFailed for metadata it cannot stream.
    if (!model) throw LSEENDError::notInitialized();
    timelineConfig_ = configured(timelineConfig_, model->metadata());
    auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
    timeline_.store(std::make_shared<DiarizerTimeline>(timelineConfig_));
    attach(std::move(model), std::move(session));
}

// Publishes the model's rate, frame rate and slot count, marks the diarizer available and starts a
// fresh frame count. Callers build the provider and timeline before calling, so the steps that can
// fail are already done.
void LSEENDDiarizer::attach(std::shared_ptr<LSEENDModel> model, std::unique_ptr<LSEENDFeatureProvider> session) {
    const LSEENDMetadata& metadata = model->metadata();
    targetSampleRate_ = metadata.sampleRate;
    // The float duration widened before the division: 0.1f gives 9.99999985098839 Hz, not 10.
    modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    isAvailable_ = true;
    model_ = std::move(model);
    session_ = std::move(session);
    framesFedToModel_ = 0;
    finalized_ = false;
}

// Every step that can throw (the provider, which validates the metadata, and the new timeline)
// runs before any member changes. The configuration and timeline are swapped only afterwards,
// which is how a failure leaves the old model and stream in place.
void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    if (!model) throw LSEENDError::notInitialized();
    auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
    const DiarizerTimelineConfig config = configured(timelineConfig_, model->metadata());
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    timelineConfig_ = config;
    timeline_.store(std::move(timeline));
    attach(std::move(model), std::move(session));
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                coreml::MLComputeUnits computeUnits, const ProgressHandler& progressHandler) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    if (samples.empty()) return;
    // Features are computed at once (eager), so readyChunks in the next flush already counts this
    // audio.
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(bool recordFrames,
                                                            const ProgressCallback& progressCallback) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    const LSEENDMetadata& m = model_->metadata();
    // Input samples per model chunk: chunkSize model frames, each subsampling mel frames of
    // hopLength samples; with hopLength 160, subsampling 10 and chunkSize 10 that is 16,000.
    const std::int64_t samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;
    const std::int64_t ready = session_->readyChunks();
    // The progress total is fixed from the chunks ready when the call starts.
    const std::int64_t totalSamples = ready * samplesPerChunk;
    std::vector<float> gathered;
    // Capacity for maxSpeakers values per frame of every ready chunk; the vector still grows if
    // more chunks come out.
    gathered.reserve(static_cast<std::size_t>(ready * m.maxSpeakers * m.chunkSize));
    std::int64_t chunks = 0;
    while (LSEENDInput* input = session_->emitNextChunk()) {
        if (recordFrames) {
            // Warm-up follows the diarizer's own frame count: with convDelay 15 and chunkSize 10
            // the first chunk gets 10 warm-up frames, the second 5, later ones 0. Without
            // recordFrames the value set by emitNextChunk stays and the count does not advance, as
            // for enrolment audio.
            input->setWarmupFrames(std::clamp<std::int64_t>(m.convDelay - framesFedToModel_, 0, m.chunkSize));
            framesFedToModel_ += m.chunkSize;
        }
        // The provider reuses one input object, so it must be predicted before the next
        // emitNextChunk overwrites it.
        const std::vector<float> probabilities = model_->predict(*input);
        gathered.insert(gathered.end(), probabilities.begin(), probabilities.end());
        ++chunks;
        if (progressCallback) progressCallback(chunks * samplesPerChunk, totalSamples, chunks);
    }
    // No complete chunk: the timeline is not touched.
    if (gathered.empty()) return std::nullopt;
    // All chunks of this call go to the timeline as one block, giving a single update.
    return timeline()->addPredictions(std::move(gathered), {});
}

void LSEENDDiarizer::flush(bool recordFrames, bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    if (!session_) throw LSEENDError::notInitialized();
    // The silence goes in before the run so the stream's last real frames leave the model in this
    // same flush; the timeline is finalized only after they have arrived.
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    flush(recordFrames, progressCallback);
    if (finalizeOnCompletion) {
        timeline()->finalize();
        finalized_ = true;
    }
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return flush(true, {}); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // Checked before the session, so a second call returns none instead of draining silence again.
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    session_->drainRightContextWithSilence(true);
    auto update = flush(true, {});
    timeline()->finalize();
    finalized_ = true;
    return update;
}

void LSEENDDiarizer::resetForCompleteProcessing(std::optional<bool> keepingEnrolledSpeakers) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    const auto timeline = this->timeline();
    // Without an explicit choice, enrolled speakers are kept only while the timeline has no
    // segments, as right after a successful enrolment, which resets the timeline but keeps its
    // speakers.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline->hasSegments());
    // Clears the queued audio, features, running mean and model state, so the recording starts
    // from a fresh stream and warm-up count.
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline->reset(keep);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  ProgressCallback progressCallback) {
    resetForCompleteProcessing(keepingEnrolledSpeakers);
    addAudio(samples, sourceSampleRate);
    flush(true, finalizeOnCompletion, progressCallback);
    return timeline();
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  ProgressCallback progressCallback) {
    resetForCompleteProcessing(keepingEnrolledSpeakers);
    // session_ is not checked here: resetForCompleteProcessing has already thrown when it is null.
    session_->enqueueAudioFile(audioFileURL);
    flush(true, finalizeOnCompletion, progressCallback);
    return timeline();
}

void LSEENDDiarizer::reset() {
    // Works without a model; the timeline is reset with false, so it does not keep its enrolled
    // speakers.
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline()->reset(false);
}

void LSEENDDiarizer::cleanup() {
    // The provider is reset before it is released. The timeline is left for the caller to read,
    // and calls that need a model throw notInitialized until initialize runs again.
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> audio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
    if (!session_) throw LSEENDError::notInitialized();
    // Cleared first so it describes only this call.
    lastEnrollmentFailure_.clear();
    const auto timeline = this->timeline();
    // Both snapshots are taken before anything runs; the provider's holds a deep copy of the model
    // state, so rollBack can undo both flushes below.
    std::optional<LSEENDFeatureProvider::Snapshot> providerSnapshot = session_->takeSnapshot();
    std::optional<DiarizerTimeline::Snapshot> timelineSnapshot = timeline->takeSnapshot();
    const std::int64_t savedFrames = framesFedToModel_;
    // Puts back the stream as it was before the call: the audio received before is pending again, the
    // model state and the timeline are unchanged.
    bool rolledBack = false;
    const auto rollBack = [&] {
        // std::exchange lets the lambda act once, whichever failure path or the catch reaches it
        // first.
        if (std::exchange(rolledBack, true)) return;
        session_->rollback(std::move(*providerSnapshot), false);
        timeline->rollback(std::move(*timelineSnapshot), false);
        framesFedToModel_ = savedFrames;
    };

    if (timeline->hasSegments())
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
    try {
        // The audio received so far is finished with silence and run into the timeline, so the
        // stream's speakers are known before the recording is scored.
        session_->drainRightContextWithSilence(true);
        flush(true, {});

        // Slots counted as taken: with a name, only slots whose speaker already has a name;
        // without one, every slot the timeline has a speaker for.
        std::set<std::int64_t> taken;
        for (const auto& [index, speaker] : timeline->speakers())
            if (!named || speaker->name()) taken.insert(index);

        // The recording follows the stream in the same model state; its features are computed by
        // the silence drain, and flush(false) leaves framesFedToModel_ alone.
        session_->enqueueAudio(audio, sourceSampleRate, false);
        session_->drainRightContextWithSilence(true);
        const auto update = flush(false, {});
        // Without finalized segments nothing in the recording reached the timeline as speech.
        if (!update || update->finalizedSegments.empty()) {
            rollBack();
            lastEnrollmentFailure_ = "no speech detected";
            return nullptr;
        }

        // Slots in ascending order; an equal score keeps the slot chosen first.
        std::map<std::int64_t, float> scores;
        // Each slot scores activity times frames over its finalized and tentative segments:
        // activity 0.8 over 50 frames adds 40.
        for (const auto* segments : {&update->finalizedSegments, &update->tentativeSegments})
            for (const DiarizerSegment& segment : *segments)
                scores[segment.speakerIndex] +=
                    segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
        std::optional<std::int64_t> best;
        for (const auto& [slot, score] : scores) {
            if (!best) {
                best = slot;
                continue;
            }
            const bool slotTaken = taken.contains(slot), bestTaken = taken.contains(*best);
            // An untaken slot beats a taken one whatever the scores; between two of the same kind
            // the higher score wins. Slot 0 taken at 40 and slot 1 untaken at 5 picks slot 1.
            if ((bestTaken && !slotTaken) || (bestTaken == slotTaken && score > scores[*best])) best = slot;
        }
        // A taken slot may be used only for an unnamed enrolment or when overwriting is asked for.
        const bool allowTaken = overwritingAssignedSpeakerName || !named;
        if (!best || (!allowTaken && taken.contains(*best))) {
            std::string holder;
            // The holder's name is read only for the message; a holder without a name gives an
            // empty one.
            if (best)
                if (const auto speakers = timeline->speakers(); speakers.count(*best))
                    holder = speakers.at(*best)->name().value_or("");
            lastEnrollmentFailure_ = !best ? std::string("no speech detected")
                                           : "the voice matched speaker '" + holder + "' (slot " +
                                                 std::to_string(*best) + "), who is already enrolled";
            rollBack();
            return nullptr;
        }
        auto speaker = timeline->upsertSpeaker(named, *best);
        if (!speaker) {
            rollBack();
            lastEnrollmentFailure_ = "no speaker slot could be named";
            return nullptr;
        }
        // Success keeps the named speakers but clears the timeline's segments. framesFedToModel_
        // restarts, so the next convDelay output frames are treated as warm-up again.
        timeline->reset(true);
        framesFedToModel_ = 0;
        return speaker;
    } catch (...) {
        // Any error restores provider, model state, timeline and frame count before it is
        // rethrown.
        rollBack();
        throw;
    }
}

} // namespace solvane
