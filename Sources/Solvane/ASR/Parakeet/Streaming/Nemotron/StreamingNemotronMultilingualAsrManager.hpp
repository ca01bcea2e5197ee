// The multilingual streaming Nemotron recognizer: a cache-aware transducer with a language prompt fed to
// the encoder and language-tag tokens in its vocabulary. Audio is buffered, cut into fixed chunks and
// decoded chunk by chunk; while one chunk decodes, the next buffered chunk's mel and encoder pass run on the
// recognizer's prefetch thread (always waited for before the chunk step returns). One operation at a time: every public
// operation holds the recognizer's lock for its whole duration; the partial callback runs inside it.
// Loaded models are immutable and may be shared (SharedNemotronMultilingualModels); the stream state
// belongs to this object. A chunk step that fails leaves the session as it was before the step.
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronPrefetchWorker.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace avf {
class AVAudioPCMBuffer;
}

namespace solvane {

class AudioConverter;
struct DownloadProgress;

class StreamingNemotronMultilingualAsrManager {
public:
    using PartialCallback = std::function<void(const std::string&)>;
    using ProgressHandler = std::function<void(const DownloadProgress&)>;
    // Receives every log line of the recognizer besides the logger (tests observe the exact lines).
    using LogObserver = std::function<void(AppLogger::Level, const std::string&)>;

    struct DecodeStats {
        std::int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t processedChunks = 0;
        bool operator==(const DecodeStats&) const = default;
    };

    // An unloaded recognizer. Without a configuration it makes one that uses the CPU and Neural Engine and
    // allows low-precision accumulation on the GPU; a given one is kept as the very object.
    explicit StreamingNemotronMultilingualAsrManager(std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr);
    virtual ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // Session operations.
    virtual void setPartialCallback(PartialCallback callback);
    // Prompt id of the language (nothing: automatic); seeds the forced prefix when that is on. Never fails.
    virtual void setLanguage(const std::optional<std::string>& language);
    virtual void setForcedPrefix(bool enabled);
    virtual bool forcedPrefixEnabled() const;
    virtual void setPromptId(std::int32_t promptId);
    virtual std::int64_t promptId() const;
    virtual std::optional<std::string> detectedLanguage() const;
    virtual void loadModels(const std::filesystem::path& from);
    virtual void reset();
    virtual void cleanup();
    virtual void resetStates();
    virtual void appendAudio(const avf::AVAudioPCMBuffer& buffer);
    // Convert, buffer and run a chunk step for every whole chunk; always return the empty text.
    virtual std::string process(const avf::AVAudioPCMBuffer& audioBuffer);
    virtual std::string process(std::span<const float> samples);
    virtual std::string finish();
    virtual DecodeStats lastDecodeStats() const;
    virtual std::string getPartialTranscript();
    virtual std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    virtual std::vector<TokenTiming> getTokenTimings() const;
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

    // Shared model sets and language variants.
    static SharedNemotronMultilingualModels preloadShared(const std::filesystem::path& from,
                                                          std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr);
    virtual void loadFromShared(const SharedNemotronMultilingualModels& shared);
    static std::string languageDirectory(const std::string& forLanguage);
    // The variant folder of a language group and chunk length below `to` (default: the package's models
    // folder), fetched from the hub (compiled models only) unless a complete copy is cached; a cached
    // tokenizer with a stray "<blank>" entry is fetched again.
    static std::filesystem::path downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to = std::nullopt,
                                                 const ProgressHandler& progressHandler = {});
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        const std::string& languageCode, std::int64_t chunkMs, const std::optional<std::filesystem::path>& to = std::nullopt,
        std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr, const ProgressHandler& progressHandler = {});
    // True when the tokenizer maps an id other than the configuration's blank id to "<blank>"; unreadable
    // or malformed files count as sound.
    static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                              const std::filesystem::path& metadataPath);

    // Loading helpers.
    static std::shared_ptr<coreml::MLModelConfiguration> computeUnitOverride(
        const std::string& name, const std::shared_ptr<coreml::MLModelConfiguration>& base, const AppLogger& logger);
    static std::optional<coreml::MLPredictionOptions> makePredictionOptions(const std::shared_ptr<coreml::MLModel>& model);
    static const std::set<std::string>& loopbackOutputNames();

    // Energy gate settings, read once per process.
    static float vadRmsThreshold();
    static int vadHangoverChunks();
    // The parsing rules of the two settings.
    static float parseVadRmsThreshold(const std::optional<std::string>& value);
    static int parseVadHangoverChunks(const std::optional<std::string>& value);

    // Mel cache helpers (touch no recognizer state).
    static std::shared_ptr<coreml::MLMultiArray> prependMelCachePure(const coreml::MLMultiArray* melCache,
                                                                     const coreml::MLMultiArray& chunkMel,
                                                                     std::int64_t totalMelFrames, std::int64_t melFeatures,
                                                                     std::int64_t preEncodeCache);
    static std::shared_ptr<coreml::MLMultiArray> extractMelCachePure(const coreml::MLMultiArray& chunkMel,
                                                                     std::int64_t melFeatures, std::int64_t preEncodeCache);

    // Readable figures and settings.
    NemotronMultilingualStreamingConfig config() const;
    std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool on);
    std::uint64_t prepNanos() const;
    std::uint64_t encNanos() const;
    std::uint64_t decNanos() const;
    std::int64_t chunkCount() const;
    std::int64_t vadSkipCount() const;
    std::int64_t specWindowsTotal() const;
    std::int64_t specWindowsAllBlank() const;
    std::int64_t specWindowsHitNonBlank() const;
    std::int64_t jointNoEncProjBatchedK() const;

    // Runs the decoding stage and the end of a chunk on encoder outputs computed elsewhere (tests of the
    // decoders use it with arrays of their choosing): the same code path as a chunk step after its
    // encoder pass, without a prefetch.
    void decodeEncoderOutput(const std::shared_ptr<coreml::MLMultiArray>& encoded,
                             const std::shared_ptr<coreml::MLMultiArray>& encoderProj);

    // A view of the internals that tests check (buffer bookkeeping, loaded models, stream state).
    struct Inspection {
        std::size_t audioBufferCount = 0;
        std::int64_t audioBufferOffset = 0;
        std::int64_t absoluteFrameBase = 0;
        std::int64_t processedChunks = 0;
        std::vector<std::int64_t> accumulatedTokenIds;
        std::int32_t lastToken = 0;
        std::int32_t currentPromptId = 0;
        std::vector<std::string> loadedModels; // bundle names of the loaded models
        bool hasEncoderState = false;
        std::map<std::string, std::vector<float>> encoderState; // the stateful encoder's state buffers
        bool hasPrefetchedEncoded = false;
        std::vector<std::string> optionsWithBackings; // "<model>:<output>" for every output backing
        std::vector<float> hState;
        std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
        std::shared_ptr<coreml::MLModel> encoder;
    };
    Inspection inspect() const;

    static void setLogObserver(LogObserver observer);

private:
    struct Models {
        std::shared_ptr<coreml::MLModel> encoder, decoder, joint, decoderJoint, decoderJointArgmax,
            decoderJointNoEncProj, jointNoEncProjBatched;
    };
    struct Options {
        std::optional<coreml::MLPredictionOptions> encoder, decoder, joint, decoderJoint, decoderJointArgmax,
            decoderJointNoEncProj, jointNoEncProjBatched;
    };
    struct PrefetchResult {
        std::shared_ptr<coreml::MLMultiArray> encoded, encoderProj, cacheChannel, cacheTime, cacheLen, newMelCache;
    };
    struct DecodeState;

    void log(AppLogger::Level level, const std::string& message) const;
    static void log(const AppLogger& logger, AppLogger::Level level, const std::string& message);

    // Unlocked bodies of the public operations.
    void resetLocked();
    void resetStatesLocked();
    void applyForcedPrefixIfNeeded();
    void seedForcedPrefixLogged();
    std::string processLocked(std::span<const float> samples);
    bool hasDecodePath() const;
    // Loads `name`.mlmodelc from the folder, compiling `name`.mlpackage into it first when only the
    // package is there (once: later loads find the compiled folder). A compiled copy that cannot be kept
    // in the folder is removed again once loaded.
    static std::shared_ptr<coreml::MLModel>
    loadModelBundle(const AppLogger& logger, const std::filesystem::path& in, const std::string& name,
                    const coreml::MLModelConfiguration& configuration);
    void prepareOptionsAndBuffers();
    void warmupModels();
    void adoptBatchedJointWidth(bool logLine);

    // The chunk step and its stages.
    void processChunk(const std::vector<float>& samples, const std::optional<std::vector<float>>& nextChunkSamples);
    void decodeChunk(DecodeState& state, const std::shared_ptr<coreml::MLMultiArray>& encoded,
                     const std::shared_ptr<coreml::MLMultiArray>& encoderProj, std::int64_t frames);
    void runPerFrameLoop(DecodeState& state, const coreml::MLMultiArray& encoded,
                         const coreml::MLMultiArray* encoderProj, std::int64_t frames);
    void runSpeculativeBlankDecodeV2(DecodeState& state, const coreml::MLMultiArray& encoded,
                                     const coreml::MLMultiArray& encoderProj, std::int64_t frames);
    // One per-frame step: the token it yields and, for a non-blank token, the new state.
    struct StepResult {
        std::int64_t token = 0;
        std::shared_ptr<coreml::MLMultiArray> h, c;
    };
    StepResult perFrameStep(const DecodeState& state, const std::shared_ptr<coreml::MLMultiArray>& encoderStep,
                            const std::shared_ptr<coreml::MLMultiArray>& projStep, bool useTokenBuffers, bool drain);
    void emitToken(DecodeState& state, std::int64_t token, std::int64_t frameInChunk,
                   std::shared_ptr<coreml::MLMultiArray> h, std::shared_ptr<coreml::MLMultiArray> c);
    // The session's decoder state, token, frame base and language as a chunk's starting copy.
    DecodeState sessionDecodeState() const;
    void commitDecoded(DecodeState& state, std::int64_t frames);
    std::pair<std::shared_ptr<coreml::MLMultiArray>, std::shared_ptr<coreml::MLMultiArray>> tokenInputs(
        std::int32_t token, bool usePreallocated);
    std::optional<std::string> tokenizerPiece(std::int64_t forId) const;

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"NemotronMultilingualStreaming"};
    std::optional<NemotronMelExtractor> melExtractor_;
    std::optional<NemotronMelExtractor> prefetchMelExtractor_;
    Models models_;
    std::int64_t jointNoEncProjBatchedK_ = 8;
    std::unique_ptr<AudioConverter> audioConverter_;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    NemotronMultilingualStreamingConfig config_;
    bool appendTerminalPunctuation_ = false;
    std::vector<float> audioBuffer_;
    std::int64_t audioBufferOffset_ = 0;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::int64_t absoluteFrameBase_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    std::optional<std::string> firstDetectedLanguage_;
    std::shared_ptr<coreml::MLMultiArray> cacheChannel_, cacheTime_, cacheLen_;
    std::shared_ptr<coreml::MLState> encoderState_;
    std::shared_ptr<coreml::MLMultiArray> melCache_;
    Options options_;
    std::shared_ptr<coreml::MLMultiArray> encoderStepBuf_, encoderProjStepBuf_, encProjBatchReusable_, tokenInputBuf_,
        tokenLenBuf_;
    std::shared_ptr<coreml::MLMultiArray> prefetchedEncoded_, prefetchedEncoderProj_;
    std::uint64_t prepNanos_ = 0, encNanos_ = 0, decNanos_ = 0;
    std::int64_t chunkCount_ = 0, vadSkipCount_ = 0;
    std::int64_t specWindowsTotal_ = 0, specWindowsAllBlank_ = 0, specWindowsHitNonBlank_ = 0;
    std::int64_t vadConsecutiveLowChunks_ = 0;
    std::shared_ptr<coreml::MLMultiArray> hState_, cState_;
    std::int32_t lastToken_ = 13087;
    std::int32_t currentPromptId_ = 101;
    std::optional<std::string> currentLanguageCode_;
    bool useForcedPrefix_ = false;
    PartialCallback partialCallback_;
    std::int64_t processedChunks_ = 0;
    std::int64_t lastFinishTokenCount_ = 0;
    std::optional<std::string> lastFinishDetectedLanguage_;
    std::int64_t lastFinishProcessedChunks_ = 0;
    std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration_;
    std::unique_ptr<NemotronPrefetchWorker> prefetchWorker_; // made at the first prefetch
};

} // namespace solvane
