// The batch recognizer of the Parakeet TDT models: samples, a PCM buffer or an audio file in; text, token
// timings and a confidence out. Up to one model window (15 s) is decoded at once; longer input, and every
// file large enough to go through a memory-mapped temporary file, is chunked by ChunkProcessor on a pool of
// managers that share this manager's models. The pipeline operations are public so that a sliding-window
// recognizer can run its own windows with a decoder state of its own.
//
// Thread safety: any thread may call any operation. One lock guards the installed models, bundle and
// vocabulary (each call works on one snapshot of them); a second lets one window pipeline run at a time on
// this manager. No lock is held while waiting for other threads. Made with std::make_shared (through
// `make`), so that chunk progress callbacks can hold the manager weakly.
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrChunkWorker.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/AudioSampleSource.hpp"
#include "Solvane/Shared/ProgressEmitter.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace avf {
class AVAudioPCMBuffer;
}

namespace solvane {

class AsrManager final : public AsrChunkHost, public std::enable_shared_from_this<AsrManager> {
    struct Token {};

  public:
    static constexpr std::int64_t singleWindowSamples = 240'000;

    // A manager with the configuration and, when given, the bundle installed. The shared array cache is
    // prewarmed with the window arrays and a progress session is opened. Never throws for bad input.
    static std::shared_ptr<AsrManager> make(ASRConfig config = {}, std::optional<AsrModels> models = std::nullopt);
    AsrManager(Token, ASRConfig config, std::optional<AsrModels> models);
    ~AsrManager() override; // joins the background cache work
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    // Installs the bundle's models and vocabulary, replacing what was there.
    void loadModels(const AsrModels& models);
    // Decoder and joint present, and the preprocessor (plus the encoder unless the version fuses it).
    bool isAvailable() const;
    // The installed version's decoder layers; 2 without a bundle.
    int decoderLayerCount() const;
    // The current progress session's stream, or a new session's.
    std::shared_ptr<ProgressStream> transcriptionProgressStream();

    const ASRConfig& config() const { return config_; }
    std::optional<AsrModels> asrModels() const;
    AsrVocabulary vocabulary() const;
    // Shared by every preprocessor and encoder prediction of this manager (no output backings).
    const coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

    // Mono samples at config().sampleRate. More than one window goes to the chunk processor under a progress
    // session (finished on success, failed with the error); the caller's decoder state is then not used.
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    // A buffer of any format the converter accepts (conversion errors pass through).
    ASRResult transcribe(const avf::AVAudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    // A file: read whole, or, with streaming enabled and an estimated length above the threshold, through
    // transcribeDiskBacked.
    ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    // The file converted into a memory-mapped temporary file (removed again on every exit) and chunked.
    // The decoder state is not used.
    ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    // Empties the process-wide array cache in the background.
    void reset();
    // Drops the bundle and models (the vocabulary stays) and empties the array cache in the background.
    void cleanup();

    // --- Pipeline ------------------------------------------------------------------------------------------
    // One padded window, or the chunk processor for more than one window.
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    // Preprocessor, encoder and decoder over one window already padded to the model's length.
    WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& audioSamples,
                                                        TdtDecoderState& decoderState,
                                                        const WindowDecodeOptions& options,
                                                        std::stop_token stop = {}) override;
    // Each window through preprocessor and encoder, then all of them decoded in step (their joint evaluations
    // made together where the joint allows it): the results of running them one by one.
    std::vector<WindowInferenceResult> executeMLInferencesTogether(const std::vector<WindowJob>& windows,
                                                                   std::stop_token stop = {}) override;

    struct FrameAlignedAudio {
        std::vector<float> samples;
        std::int64_t frameAlignedLength = 0;
    };
    // Zeros up to the next multiple of 1,280 samples when allowed and the result fits one window.
    static FrameAlignedAudio frameAlignedAudio(const std::vector<float>& samples, bool allowAlignment);
    std::string convertTokensToText(const std::vector<int>& ids) const;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int>& tokenDurations) const;
    // The mean confidence within [0.1, 1]; 0.1 for empty text or a mean that is not a number, 0.5 (with a
    // warning) when the confidences do not match the tokens.
    float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;

    struct DedupResult {
        std::vector<int> deduped;
        int removedCount = 0;
    };
    // Drops from the start of `current` what repeats the end of `previous`.
    DedupResult removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                             int maxOverlap = 12) const;

    // The same operations over a given vocabulary (the chunk drivers use one snapshot for a whole job).
    static std::string convertTokensToText(const AsrVocabulary& vocabulary, const std::vector<int>& ids);
    static std::vector<TokenTiming> createTokenTimings(const AsrVocabulary& vocabulary, const std::vector<int>& ids,
                                                       const std::vector<int>& timestamps,
                                                       const std::vector<float>& confidences,
                                                       const std::vector<int>& tokenDurations);
    static float calculateConfidence(const AppLogger& logger, int tokenCount, bool isEmpty,
                                     const std::vector<float>& tokenConfidences);
    // "TDT_EMISSION_DELAY_FRAMES" when it is an optional sign and digits only and fits an int, else 1.
    static int emissionDelayFrames();

    // --- Chunk host ----------------------------------------------------------------------------------------
    ASRConfig chunkConfig() const override { return config_; }
    std::optional<AsrModelVersion> chunkModelVersion() const override;
    AsrVocabulary chunkVocabulary() const override { return vocabulary(); }
    std::optional<std::vector<std::shared_ptr<AsrChunkWorker>>> makeWorkers(int count) override;

    const AppLogger logger{"ASR"};

  private:
    struct Snapshot {
        std::optional<AsrModels> bundle;
        std::shared_ptr<coreml::MLModel> preprocessor, encoder, decoder, joint;
        AsrVocabulary vocabulary;
    };
    struct EncodedWindow {
        std::shared_ptr<coreml::MLMultiArray> encoderOutput;
        int encoderSequenceLength = 0;
        int actualFrames = 0;
    };
    // A window through preprocessor and encoder.
    EncodedWindow encodeWindow(const Snapshot& models, const std::vector<float>& audioSamples,
                               const WindowDecodeOptions& options, const std::stop_token& stop);
    // The decoding options of a window, and in `decoding` the configuration the version decodes with.
    TdtDecodeOptions decodeOptions(const Snapshot& models, const WindowDecodeOptions& options,
                                   ASRConfig& decoding) const;
    // The installed fields as one immutable object: a call reads them without copying the vocabulary.
    std::shared_ptr<const Snapshot> snapshot() const;
    void install(const AsrModels& models);
    bool isAvailable(const Snapshot& snapshot) const;
    // Runs `work` on a background thread joined before the manager ends (or at the next such call).
    void runInBackground(std::function<void()> work);
    std::function<void(double)> weakProgressHandler();
    ASRResult processChunked(std::shared_ptr<const AudioSampleSource> source, std::int64_t totalSamples,
                             std::chrono::steady_clock::time_point startTime, std::optional<Language> language,
                             std::stop_token stop);

    const ASRConfig config_;
    const AudioConverter audioConverter_;
    const coreml::MLPredictionOptions predictionOptions_;
    ProgressEmitter progressEmitter_;

    mutable std::mutex fieldsMutex_; // models, bundle and vocabulary
    std::shared_ptr<const Snapshot> fields_ = std::make_shared<const Snapshot>();
    std::mutex pipelineMutex_; // one window pipeline at a time on this manager
    std::mutex backgroundMutex_;
    std::vector<std::jthread> background_;
};

} // namespace solvane
