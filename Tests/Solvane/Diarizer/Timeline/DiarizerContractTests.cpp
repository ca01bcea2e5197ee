// The diarizer contract suite run against a minimal diarizer, so that the suite itself is known to pass a
// conformer that keeps the contract: every 4 samples make one frame of 2 slots, slot 0 speaking while the
// samples are positive.
#include "Support/DiarizerContract.hpp"

#include <stdexcept>

namespace {

// Thrown by every entry point that needs a loaded model, so the contract suite can check that the
// error type the factory names is the one raised.
struct NotLoaded : std::runtime_error {
    NotLoaded() : std::runtime_error("not loaded") {}
};

class StepDiarizer : public solvane::Diarizer {
  public:
    explicit StepDiarizer(bool loaded) : loaded_(loaded) {}

    bool isAvailable() const override { return loaded_; }
    std::int64_t numFramesProcessed() const override { return frames_; }
    std::optional<std::int64_t> targetSampleRate() const override { return 16000; }
    // 16000 samples per second divided by 4 samples per frame gives 4000 frames per second.
    std::optional<double> modelFrameHz() const override { return 4000.0; }
    std::optional<std::int64_t> numSpeakers() const override { return 2; }
    std::shared_ptr<solvane::DiarizerTimeline> timeline() const override { return timeline_; }

    void addAudio(std::span<const float> samples, std::optional<double>) override {
        buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    }
    std::optional<solvane::DiarizerTimelineUpdate> process() override {
        if (!loaded_) throw NotLoaded();
        // Integer division drops the partial group; for example, 42 buffered samples give 10
        // frames and leave 2 samples.
        const std::size_t steps = buffer_.size() / 4;
        if (steps == 0) return std::nullopt;
        std::vector<float> predictions;
        for (std::size_t s = 0; s < steps; ++s)
            predictions.insert(predictions.end(), {buffer_[s * 4] > 0 ? 0.9f : 0.1f, 0.1f});
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(steps * 4));
        frames_ += static_cast<std::int64_t>(steps);
        // The tentative array is empty, so every frame is finalized as soon as it is processed.
        return timeline_->addPredictions(predictions, {});
    }
    std::optional<solvane::DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                           std::optional<double> rate) override {
        addAudio(samples, rate);
        return process();
    }
    std::shared_ptr<solvane::DiarizerTimeline> processComplete(std::span<const float> samples,
                                                               std::optional<double> rate,
                                                               std::optional<bool> keeping, bool finalize,
                                                               ProgressCallback) override {
        if (!loaded_) throw NotLoaded();
        buffer_.clear();
        frames_ = 0;
        // Speakers survive the restart only when keeping is set; an unset value counts as false.
        timeline_->reset(keeping.value_or(false));
        // Samples past the last multiple of 4 stay buffered and are not part of the returned
        // timeline.
        process(samples, rate);
        if (finalize) timeline_->finalize();
        return timeline_;
    }
    std::shared_ptr<solvane::DiarizerTimeline>
    processComplete(const std::filesystem::path&, std::optional<bool>, bool, ProgressCallback) override {
        if (!loaded_) throw NotLoaded();
        throw std::runtime_error("no audio files here");
    }
    void reset() override {
        buffer_.clear();
        frames_ = 0;
        timeline_->reset(false);
    }
    void cleanup() override {
        loaded_ = false;
        buffer_.clear();
    }
    std::shared_ptr<solvane::DiarizerSpeaker> enrollSpeaker(std::span<const float>, std::optional<double>,
                                                            std::optional<std::string>, bool) override {
        if (!loaded_) throw NotLoaded();
        return nullptr;
    }
    std::optional<solvane::DiarizerTimelineUpdate> finalizeSession() override {
        if (!loaded_) throw NotLoaded();
        if (buffer_.empty()) return std::nullopt;
        // Rounds the buffer up with zeros to a whole group; for example, 2 leftover samples become
        // 4. The frame still reads only its first sample, which is real audio.
        buffer_.resize((buffer_.size() + 3) / 4 * 4, 0.0f);
        auto update = process();
        timeline_->finalize();
        return update;
    }

  private:
    bool loaded_;
    std::vector<float> buffer_;
    std::int64_t frames_ = 0;
    // 0.00025 s per frame is 1/4000, matching modelFrameHz.
    std::shared_ptr<solvane::DiarizerTimeline> timeline_ = std::make_shared<solvane::DiarizerTimeline>(
        solvane::DiarizerTimelineConfig::defaultConfig(2, 0.00025f));
};

struct StepDiarizerFactory {
    using NotLoadedError = NotLoaded;
    static std::shared_ptr<solvane::Diarizer> loaded() { return std::make_shared<StepDiarizer>(true); }
    static std::shared_ptr<solvane::Diarizer> unloaded() { return std::make_shared<StepDiarizer>(false); }
    // 42 samples at -0.5, with samples 8 through 19 at 0.5. That gives 10 whole frames, slot 0
    // speaking in frames 2, 3 and 4, and 2 samples left for finalizeSession to pad into an 11th
    // frame.
    static std::vector<float> audio() {
        std::vector<float> samples(42, -0.5f);
        std::fill(samples.begin() + 8, samples.begin() + 20, 0.5f);
        return samples;
    }
};

} // namespace

namespace ondrel::test {
// Runs every test of the typed DiarizerContract suite with StepDiarizerFactory supplying the
// diarizers and the audio.
INSTANTIATE_TYPED_TEST_SUITE_P(StepDiarizer, DiarizerContract, StepDiarizerFactory);
} // namespace ondrel::test
