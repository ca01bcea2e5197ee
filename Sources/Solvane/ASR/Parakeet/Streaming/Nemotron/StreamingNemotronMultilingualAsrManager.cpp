/*
 * The multilingual streaming recognizer's session side: resampled audio is buffered, cut into
 * fixed-size chunks for processChunk, and the accumulated token ids are turned into text at
 * finish. Each public method takes mutex_ and then calls a Locked variant, which expects the lock
 * to be held already. Every message goes to the instance logger and also to one process-wide
 * observer. When forced prefix is on, setLanguage, setForcedPrefix and reset run the decoder once
 * on a language-tag token, so transducer decoding starts from that tag instead of from blank.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Solvane/Shared/AudioConverter.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace solvane {
namespace {

// The observer and its mutex are function-local statics: they are built on first use, and every
// manager in the process shares them.
std::mutex& observerMutex() {
    static std::mutex m;
    return m;
}

StreamingNemotronMultilingualAsrManager::LogObserver& observer() {
    static StreamingNemotronMultilingualAsrManager::LogObserver o;
    return o;
}

// Clamps rather than wraps: 3,000,000,000 becomes 2,147,483,647, and a value below the int32
// minimum becomes that minimum.
std::int32_t narrow32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

} // namespace

void StreamingNemotronMultilingualAsrManager::setLogObserver(LogObserver o) {
    std::lock_guard lock(observerMutex());
    observer() = std::move(o);
}

// The observer is called while observerMutex is held, and that is a plain std::mutex. An observer
// that calls log or setLogObserver from inside would therefore try to lock the same mutex again.
void StreamingNemotronMultilingualAsrManager::log(const AppLogger& logger, AppLogger::Level level,
                                                  const std::string& message) {
    switch (level) {
    case AppLogger::Level::debug: logger.debug(message); break;
    case AppLogger::Level::info: logger.info(message); break;
    case AppLogger::Level::notice: logger.notice(message); break;
    case AppLogger::Level::warning: logger.warning(message); break;
    case AppLogger::Level::error: logger.error(message); break;
    case AppLogger::Level::fault: logger.fault(message); break;
    }
    std::lock_guard lock(observerMutex());
    if (observer()) observer()(level, message);
}

void StreamingNemotronMultilingualAsrManager::log(AppLogger::Level level, const std::string& message) const {
    log(logger_, level, message);
}

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::shared_ptr<coreml::MLModelConfiguration> configuration)
    : audioConverter_(std::make_unique<AudioConverter>()) {
    // With no configuration given, a default is built: CPU and Neural Engine, with low-precision
    // accumulation allowed on the GPU.
    if (!configuration) {
        configuration = std::make_shared<coreml::MLModelConfiguration>();
        configuration->allowLowPrecisionAccumulationOnGPU = true;
        configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    }
    mlConfiguration_ = std::move(configuration);
    // The first decoder step of a stream sees the blank id as its previous token, the same value
    // that resetStatesLocked restores.
    lastToken_ = narrow32(config_.blankIdx);
    currentPromptId_ = narrow32(config_.defaultPromptId);
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
    std::lock_guard lock(mutex_);
    // A nullopt language is passed to promptId as well and is logged as "auto". The code is stored
    // so forced-prefix seeding can look up its tag.
    const std::int64_t id = config_.promptId(language);
    currentPromptId_ = narrow32(id);
    currentLanguageCode_ = language;
    log(AppLogger::Level::info, "Prompt id set to " + std::to_string(id) + " for language " + language.value_or("auto"));
    // Seeding runs the decoder on the tag on top of the current h and c states. Changing the
    // language mid-stream therefore adds the new tag after the tokens already decoded.
    if (useForcedPrefix_) seedForcedPrefixLogged();
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    std::lock_guard lock(mutex_);
    useForcedPrefix_ = enabled;
    log(AppLogger::Level::info, std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    if (enabled) seedForcedPrefixLogged();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(mutex_);
    return useForcedPrefix_;
}

void StreamingNemotronMultilingualAsrManager::setPromptId(std::int32_t promptId) {
    std::lock_guard lock(mutex_);
    currentPromptId_ = promptId;
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    std::lock_guard lock(mutex_);
    return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(mutex_);
    return firstDetectedLanguage_;
}

// Seeding failures are logged and swallowed, so setLanguage, setForcedPrefix and reset never throw
// because of the decoder.
void StreamingNemotronMultilingualAsrManager::seedForcedPrefixLogged() {
    try {
        applyForcedPrefixIfNeeded();
    } catch (const std::exception& e) {
        log(AppLogger::Level::error, std::string("Forced prefix seeding failed: ") + e.what());
    }
}

// Does nothing unless forced prefix is on, a language is set, and the tokenizer, the decoder and
// both LSTM states all exist. The tag is fed as a [1,1] int32 token with length 1. If a language
// has no tag token, or the decoder returns no h_out or c_out, the state is left untouched.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !models_.decoder || !hState_ || !cState_) return;
    const auto tag = tokenizer_->langTagTokenId(*currentLanguageCode_);
    if (!tag) {
        log(AppLogger::Level::info, "Forced prefix: no lang-tag token for " + *currentLanguageCode_ + "; skipping seed");
        return;
    }
    auto token = coreml::MLMultiArray::make({1, 1}, coreml::MLMultiArrayDataType::int32);
    token->setValue(0, static_cast<double>(*tag));
    auto length = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    length->setValue(0, 1);
    const coreml::MLDictionaryFeatureProvider inputs(
        {{"token", token}, {"token_length", length}, {"h_in", hState_}, {"c_in", cState_}});
    const auto out = models_.decoder->prediction(inputs);
    auto h = coreml::multiArrayFeature(*out, "h_out");
    auto c = coreml::multiArrayFeature(*out, "c_out");
    if (!h || !c) {
        log(AppLogger::Level::warning, "Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    hState_ = std::move(h);
    cState_ = std::move(c);
    // The tag becomes the last token, so the next decoder step continues from it rather than from
    // blank.
    lastToken_ = narrow32(*tag);
    // A language set here takes precedence over any language the tokenizer later detects, because
    // finish and getPartialTranscript only fill an empty value.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = currentLanguageCode_;
    log(AppLogger::Level::info, "Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " +
                                    *currentLanguageCode_);
}

void StreamingNemotronMultilingualAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

// Clears the audio, tokens, timings and counters of the stream. The lastFinish token count,
// language and chunk count stay available to lastDecodeStats until the next finish.
void StreamingNemotronMultilingualAsrManager::resetLocked() {
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    processedChunks_ = 0;
    accumulatedTokenTimings_.clear();
    absoluteFrameBase_ = 0;
    lastFinishTokenTimings_.clear();
    audioBufferOffset_ = 0;
    firstDetectedLanguage_.reset();
    // A failed state reset is logged, not thrown, so reset still finishes and seeding is still
    // attempted.
    try {
        resetStatesLocked();
    } catch (const std::exception& e) {
        log(AppLogger::Level::error, std::string("Failed to reset states: ") + e.what());
    }
    if (useForcedPrefix_) seedForcedPrefixLogged();
}

void StreamingNemotronMultilingualAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    resetLocked();
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    models_.encoder.reset();
    models_.decoder.reset();
    models_.joint.reset();
    tokenizer_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    log(AppLogger::Level::info, "StreamingNemotronMultilingualAsrManager resources cleaned up");
}

void StreamingNemotronMultilingualAsrManager::resetStates() {
    std::lock_guard lock(mutex_);
    resetStatesLocked();
}

// Fresh caches are made from the config shapes. cache_len is then set to 1 rather than left at its
// initial value.
void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
    const auto caches = EncoderCacheManager::createInitialCaches(
        {config_.cacheChannelShape, config_.cacheTimeShape, std::vector<std::int64_t>{1}});
    cacheChannel_ = caches.channel;
    cacheTime_ = caches.time;
    cacheLen_ = caches.len;
    // An encoder state object is made only when the model declares states. Otherwise any earlier
    // encoderState_ is kept as it is.
    if (models_.encoder && !models_.encoder->modelDescription().stateDescriptionsByName.empty()) {
        encoderState_ = models_.encoder->makeState();
    }
    cacheLen_->setValue(0, 1);
    melCache_.reset();
    // The prefetched encoder outputs belong to the old stream's audio, so they are dropped
    // together with the caches.
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    // h and c start as zeros shaped [decoderLayers, 1, decoderHidden].
    const std::vector<std::int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
    hState_ = EncoderCacheManager::createZeroArray(stateShape, coreml::MLMultiArrayDataType::float32);
    cState_ = EncoderCacheManager::createZeroArray(stateShape, coreml::MLMultiArrayDataType::float32);
    lastToken_ = narrow32(config_.blankIdx);
}

bool StreamingNemotronMultilingualAsrManager::hasDecodePath() const {
    // Any one of the three fused models is enough. Without one of them, both the separate decoder
    // and the joint are needed.
    return models_.decoderJoint || models_.decoderJointNoEncProj || models_.decoderJointArgmax ||
           (models_.decoder && models_.joint);
}

// Only buffers the audio; decoding waits for process or finish.
void StreamingNemotronMultilingualAsrManager::appendAudio(const avf::AVAudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    const auto samples = audioConverter_->resampleBuffer(buffer);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const avf::AVAudioPCMBuffer& audioBuffer) {
    std::lock_guard lock(mutex_);
    const auto samples = audioConverter_->resampleBuffer(audioBuffer);
    return processLocked(samples);
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    return processLocked(samples);
}

// With chunk size n, each whole chunk starting at audioBufferOffset_ is decoded in order. When two
// whole chunks remain, a copy of the second is passed along as lookahead without being consumed.
// Example with n = 100 and 250 buffered samples: the chunk 0..99 is decoded with 100..199 as
// lookahead, then 100..199 is decoded with none, and 50 samples wait.
std::string StreamingNemotronMultilingualAsrManager::processLocked(std::span<const float> samples) {
    if (!melExtractor_ || !models_.encoder || !hasDecodePath()) throw ASRError::notInitialized();
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    const auto n = static_cast<std::int64_t>(config_.chunkSamples());
    if (n <= 0) throw ASRError::processingFailed("chunk_mel_frames must be positive");
    // Every whole chunk is decoded, however much audio arrived at once.
    while (static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_ >= n) {
        const auto begin = audioBuffer_.begin() + audioBufferOffset_;
        std::vector<float> chunk(begin, begin + n);
        std::optional<std::vector<float>> next;
        if (static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_ >= 2 * n) {
            next.emplace(begin + n, begin + 2 * n);
        }
        processChunk(chunk, next);
        audioBufferOffset_ += n;
        // Consumed samples are erased only once more than 16 chunks have piled up, so the front of
        // the vector is shifted rarely instead of after every chunk.
        if (audioBufferOffset_ > 16 * n) {
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + audioBufferOffset_);
            audioBufferOffset_ = 0;
        }
    }
    // The text is not returned here; it comes from the partial callback, getPartialTranscript or
    // finish.
    return "";
}

// Unlike process, finish also needs the tokenizer. The encoder caches and LSTM states are not
// reset here: only the token ids and timings start over afterwards.
std::string StreamingNemotronMultilingualAsrManager::finish() {
    std::lock_guard lock(mutex_);
    if (!tokenizer_ || !melExtractor_ || !models_.encoder || !hasDecodePath()) throw ASRError::notInitialized();
    const auto n = static_cast<std::int64_t>(config_.chunkSamples());
    // Every buffered chunk is decoded (appendAudio may have left more than one); the last one is padded.
    while (static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_ > 0) {
        const std::int64_t r = static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_;
        const auto begin = audioBuffer_.begin() + audioBufferOffset_;
        std::vector<float> chunk(begin, begin + std::min(r, n));
        chunk.resize(static_cast<std::size_t>(n), 0.0f);
        processChunk(chunk, std::nullopt);
        audioBufferOffset_ += std::min(r, n);
    }
    audioBuffer_.clear();
    audioBufferOffset_ = 0;

    const auto decoded = tokenizer_->decode(accumulatedTokenIds_);
    // The tokenizer's detected language fills in only when no language was recorded earlier by
    // seeding or by a partial decode.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    lastFinishTokenCount_ = static_cast<std::int64_t>(accumulatedTokenIds_.size());
    lastFinishDetectedLanguage_ = firstDetectedLanguage_;
    lastFinishProcessedChunks_ = processedChunks_;
    // The timings are kept for finishWithTokenTimings before the accumulated lists are cleared.
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    if (appendTerminalPunctuation_) return tidyTerminalPunctuation(decoded.text, lastFinishDetectedLanguage_);
    return decoded.text;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(mutex_);
    return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

// Decodes every id accumulated so far on each call, so the cost grows with the length of the
// stream until finish clears them.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) return "";
    const auto decoded = tokenizer_->decode(accumulatedTokenIds_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    return decoded.text;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    std::lock_guard lock(mutex_);
    std::string text = finish();
    return {std::move(text), lastFinishTokenTimings_};
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimings_;
}

// The text is trimmed and its first code point uppercased. A full stop is appended unless the last
// code point is already one of the listed marks. Languages starting with lowercase "zh" or "ja"
// get the ideographic full stop instead. Examples: " hello world " in en becomes "Hello world.",
// and "ok?" becomes "Ok?". Text that trims to empty is returned unchanged, untrimmed.
std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                             const std::optional<std::string>& language) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.trim();
    if (u.isEmpty()) return text;
    const UChar32 first = u.char32At(0);
    const int32_t firstLength = U16_LENGTH(first);
    // The head is one code point, but toUpper may make it longer, so it is uppercased as a
    // separate string and then joined back to the rest.
    icu::UnicodeString head(u, 0, firstLength);
    head.toUpper();
    icu::UnicodeString rest(u, firstLength);
    const UChar32 last = u.char32At(u.length() - 1);
    std::string result;
    (head + rest).toUTF8String(result);
    static constexpr UChar32 kMarks[] = {'.', '!', '?', 0x3002, 0xFF01, 0xFF1F, 0x2026};
    if (std::find(std::begin(kMarks), std::end(kMarks), last) != std::end(kMarks)) return result;
    const bool cjk = language && (language->rfind("zh", 0) == 0 || language->rfind("ja", 0) == 0);
    return result + (cjk ? "\u3002" : ".");
}

// The comparison is a case-insensitive prefix match: "PT-BR" gives "latin", while "ja" or any
// unknown code gives "multilingual".
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& forLanguage) {
    std::string code = forLanguage;
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"}) {
        if (code.rfind(prefix, 0) == 0) return "latin";
    }
    return "multilingual";
}

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}
std::shared_ptr<coreml::MLModelConfiguration> StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}
bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard lock(mutex_);
    return appendTerminalPunctuation_;
}
void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool on) {
    std::lock_guard lock(mutex_);
    appendTerminalPunctuation_ = on;
}
// Each use defines a locked getter that returns the member of the same name with a trailing
// underscore; for example, prepNanos() returns prepNanos_.
#define ONDREL_GETTER(type, name)                                                                                      \
    type StreamingNemotronMultilingualAsrManager::name() const {                                                       \
        std::lock_guard lock(mutex_);                                                                                  \
        return name##_;                                                                                                \
    }
ONDREL_GETTER(std::uint64_t, prepNanos)
ONDREL_GETTER(std::uint64_t, encNanos)
ONDREL_GETTER(std::uint64_t, decNanos)
ONDREL_GETTER(std::int64_t, chunkCount)
ONDREL_GETTER(std::int64_t, vadSkipCount)
ONDREL_GETTER(std::int64_t, specWindowsTotal)
ONDREL_GETTER(std::int64_t, specWindowsAllBlank)
ONDREL_GETTER(std::int64_t, specWindowsHitNonBlank)
ONDREL_GETTER(std::int64_t, jointNoEncProjBatchedK)
#undef ONDREL_GETTER

StreamingNemotronMultilingualAsrManager::Inspection StreamingNemotronMultilingualAsrManager::inspect() const {
    std::lock_guard lock(mutex_);
    // The snapshot is taken under the lock. Buffers, token ids, encoder state buffers and hState
    // are copied out as values, but the tokenizer and the encoder are shared pointers to the live
    // objects.
    Inspection i;
    i.audioBufferCount = audioBuffer_.size();
    i.audioBufferOffset = audioBufferOffset_;
    i.absoluteFrameBase = absoluteFrameBase_;
    i.processedChunks = processedChunks_;
    i.accumulatedTokenIds = accumulatedTokenIds_;
    i.lastToken = lastToken_;
    i.currentPromptId = currentPromptId_;
    const std::pair<const char*, const std::shared_ptr<coreml::MLModel>*> named[] = {
        {"encoder", &models_.encoder},
        {"decoder", &models_.decoder},
        {"joint", &models_.joint},
        {"decoder_joint", &models_.decoderJoint},
        {"decoder_joint_argmax", &models_.decoderJointArgmax},
        {"decoder_joint_noencproj", &models_.decoderJointNoEncProj},
        {"joint_noencproj_batched", &models_.jointNoEncProjBatched},
    };
    // Lists only the models that are loaded, by their file-style names.
    for (const auto& [name, model] : named) {
        if (*model) i.loadedModels.push_back(name);
    }
    const std::pair<const char*, const std::optional<coreml::MLPredictionOptions>*> options[] = {
        {"encoder", &options_.encoder},
        {"decoder", &options_.decoder},
        {"joint", &options_.joint},
        {"decoder_joint", &options_.decoderJoint},
        {"decoder_joint_argmax", &options_.decoderJointArgmax},
        {"decoder_joint_noencproj", &options_.decoderJointNoEncProj},
        {"joint_noencproj_batched", &options_.jointNoEncProjBatched},
    };
    // Each output backing is listed as "model:output" for every model whose prediction options are
    // set.
    for (const auto& [name, o] : options) {
        if (!*o) continue;
        for (const auto& [output, array] : (*o)->outputBackings) i.optionsWithBackings.push_back(std::string(name) + ":" + output);
    }
    i.hasEncoderState = encoderState_ != nullptr;
    if (encoderState_) {
        for (const auto& [name, array] : encoderState_->buffers()) i.encoderState[name] = coreml::readFloats(*array);
    }
    i.hasPrefetchedEncoded = prefetchedEncoded_ != nullptr;
    if (hState_) i.hState = coreml::readFloats(*hState_);
    i.tokenizer = tokenizer_;
    i.encoder = models_.encoder;
    return i;
}

} // namespace solvane
