// The multilingual chunk step: energy gate, mel and encoder pass (or a prefetched one), the next chunk's
// prefetch on the recognizer's prefetch thread, per-frame greedy or speculative blank decoding, and the
// commit at the end.
// Everything the step computes is kept locally and written into the recognizer only when the whole step
// succeeds, so a failed step leaves the session as it was and the same chunk can be run again.
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Platform/CoreML/Float16.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronArrays.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>

namespace solvane {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Monotonic clock reading in nanoseconds, used only to add up the prep, encoder and decoder time
// totals; steady_clock differences never go negative when the wall clock is changed.
std::uint64_t uptimeNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Only presence counts here: any value, even "0", turns the named switch on.
bool environmentPresent(const char* name) { return foundation::environment::get(name).has_value(); }

// Read on every call, not cached: unset enables the speculative path, and only "0", "false" or
// "no" in any letter case turn it off, so "FALSE" disables it while "off" leaves it on.
bool speculativeEnabled() {
    auto value = foundation::environment::get("SOLVANE_ENABLE_SMART_SPECULATIVE");
    if (!value) return true;
    std::transform(value->begin(), value->end(), value->begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return *value != "0" && *value != "false" && *value != "no";
}

// Quiet: no samples, or a root mean square below the threshold (not a number is not quiet).
bool isQuiet(const std::vector<float>& samples, float threshold) {
    if (samples.empty()) return true;
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    // Squares are summed in double. For example, four samples of 0.01 give rms 0.01, which counts
    // as quiet only for a threshold above 0.01.
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    return rms < threshold;
}

// Saturates instead of wrapping: 3,000,000,000 becomes 2147483647, and anything below the int32
// minimum becomes that minimum.
std::int32_t narrow32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

// A copy of a stateful encoder's state, put back when the chunk step fails: the runtime updates the state
// in place during the encoder pass, and a retried step must start from the state it started from.
class EncoderStateRollback {
public:
    // Snapshots every state buffer byte for byte, taking storage extent times element size so
    // padded strides are covered. Each copy is kept with the array it came from, so the destructor
    // writes back into that same memory.
    explicit EncoderStateRollback(const coreml::MLState& state) {
        for (const auto& [name, array] : state.buffers()) {
            const auto bytes = static_cast<std::size_t>(array->storageExtent()) * coreml::elementSize(array->dataType());
            const auto* data = static_cast<const std::byte*>(array->dataPointer());
            saved_.emplace_back(array, std::vector<std::byte>(data, data + bytes));
        }
    }
    EncoderStateRollback(const EncoderStateRollback&) = delete;
    EncoderStateRollback& operator=(const EncoderStateRollback&) = delete;
    // Restores on any exit, normal or by exception, unless dismiss was called; the chunk step
    // dismisses only when it commits.
    ~EncoderStateRollback() {
        if (!armed_) return;
        for (const auto& [array, bytes] : saved_) std::memcpy(array->dataPointer(), bytes.data(), bytes.size());
    }
    void dismiss() { armed_ = false; }

private:
    std::vector<std::pair<std::shared_ptr<MLMultiArray>, std::vector<std::byte>>> saved_;
    bool armed_ = true;
};

// Element `storageIndex` of an array read as a float, widening fp16.
float floatAt(const MLMultiArray& a, std::int64_t storageIndex) {
    // The index is a storage offset, not a logical index, so callers fold the strides in
    // themselves. Other element types go through the generic storage reader.
    switch (a.dataType()) {
    case MLMultiArrayDataType::float32: return static_cast<const float*>(a.dataPointer())[storageIndex];
    case MLMultiArrayDataType::float16: return static_cast<float>(static_cast<const _Float16*>(a.dataPointer())[storageIndex]);
    default: return static_cast<float>(a.storageValue(storageIndex));
    }
}

void requireRank(const MLMultiArray& a, std::size_t rank, const char* what) {
    if (a.shape().size() != rank) {
        throw ASRError::processingFailed(std::string(what) + " has rank " + std::to_string(a.shape().size()) + ", expected " +
                                         std::to_string(rank));
    }
}

// Column t of "encoded" [1, D, T] into a contiguous [1, D, 1] float buffer.
void fillEncoderStep(MLMultiArray& into, const MLMultiArray& from, std::int64_t t) {
    // Bounded by the destination's size, so a larger reusable buffer can take a shorter column.
    // Strides let a non-contiguous encoder output be read directly: element i of column t sits at
    // t*s[2] + i*s[1].
    const std::int64_t d = std::min(from.shape()[1], into.count());
    float* out = static_cast<float*>(into.dataPointer());
    const auto& s = from.strides();
    for (std::int64_t i = 0; i < d; ++i) out[i] = floatAt(from, t * s[2] + i * s[1]);
}

// Frame t of the time-major "encoder_proj" [1, T, H] into a contiguous [1, 1, H] float buffer.
void fillEncoderProjStep(MLMultiArray& into, const MLMultiArray& from, std::int64_t t) {
    // The mirror of fillEncoderStep, with time on axis 1 and width on axis 2.
    const std::int64_t h = std::min(from.shape()[2], into.count());
    float* out = static_cast<float*>(into.dataPointer());
    const auto& s = from.strides();
    for (std::int64_t i = 0; i < h; ++i) out[i] = floatAt(from, t * s[1] + i * s[2]);
}

std::shared_ptr<MLMultiArray> sliceDecoderOutput(const MLMultiArray& decoderOut) {
    // The rank is checked here so a malformed decoder output fails with a readable processing
    // error before the shared slicer sees it.
    requireRank(decoderOut, 3, "decoder_out");
    return NemotronArrays::sliceDecoderOutput(decoderOut);
}

// Arg-max over every element in logical order; the lowest index wins ties.
std::int64_t findMaxIndex(const MLMultiArray& a) {
    std::int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    bool any = false;
    // The fast path reads raw memory only for contiguous float32, where storage order and logical
    // order coincide; every other layout maps each logical index to its storage offset.
    if (a.dataType() == MLMultiArrayDataType::float32 && a.isContiguous()) {
        const float* p = static_cast<const float*>(a.dataPointer());
        for (std::int64_t i = 0; i < a.count(); ++i) {
            // The first element is always taken, so an array that is all NaN or -inf yields 0, and
            // an empty array also yields 0.
            if (!any || p[i] > bestValue) {
                bestValue = p[i];
                best = i;
                any = true;
            }
        }
        return best;
    }
    for (std::int64_t i = 0; i < a.count(); ++i) {
        const float v = floatAt(a, a.storageOffset(i));
        if (!any || v > bestValue) {
            bestValue = v;
            best = i;
            any = true;
        }
    }
    return best;
}

// Writes only element 0, so it fits single-element shapes such as {1} or {1, 1}.
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int64_t value) {
    auto a = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    a->setValue(0, static_cast<double>(value));
    return a;
}

// Absent options fall back to one shared default-constructed object; the function-local static
// keeps the returned reference valid for the whole process.
const coreml::MLPredictionOptions& optionsOrDefault(const std::optional<coreml::MLPredictionOptions>& o) {
    static const coreml::MLPredictionOptions none;
    return o ? *o : none;
}

} // namespace

// The stream state a chunk step works on: copies of the session's values, written back on success.
struct StreamingNemotronMultilingualAsrManager::DecodeState {
    // The last emitted token, fed back as the decoder's input for the next step.
    std::int32_t token = 0;
    // Decoder recurrent state. It is replaced by pointer on each emitted token and never written
    // in place here, so the session's arrays stay as they were until commit.
    std::shared_ptr<MLMultiArray> h, c;
    // Tokens of this chunk only, language tags included; commit appends them to the session's
    // list.
    std::vector<std::int64_t> newTokens;
    std::vector<TokenTiming> newTimings;
    std::optional<std::string> language; // first language tag of the session, when this chunk finds it
    // Absolute frame index of this chunk's first frame; token times count from it.
    std::int64_t frameBase = 0;
    // Speculative window counters for this chunk, added to the session totals at commit.
    std::int64_t windowsTotal = 0, windowsAllBlank = 0, windowsHitNonBlank = 0;
};

// Copies pointers, not arrays: h and c share the session's arrays until emitToken swaps in model
// outputs.
StreamingNemotronMultilingualAsrManager::DecodeState StreamingNemotronMultilingualAsrManager::sessionDecodeState() const {
    DecodeState state;
    state.token = lastToken_;
    state.h = hState_;
    state.c = cState_;
    state.frameBase = absoluteFrameBase_;
    state.language = firstDetectedLanguage_;
    return state;
}

// Returns 0, which turns the energy gate off, for text that is unset, empty, starts with
// whitespace, is only partly numeric or is out of range. Only values strictly between 0 and 1 are
// kept: "0.02" gives 0.02, while "0.02x", " 0.02" and "1" give 0. A NaN fails both comparisons and
// also gives 0.
float StreamingNemotronMultilingualAsrManager::parseVadRmsThreshold(const std::optional<std::string>& value) {
    // The leading-whitespace check is needed because strtof would otherwise skip spaces silently.
    if (!value || value->empty() || std::isspace(static_cast<unsigned char>((*value)[0]))) return 0.0f;
    char* end = nullptr;
    const float v = std::strtof(value->c_str(), &end);
    if (end != value->c_str() + value->size()) return 0.0f;
    return v > 0.0f && v < 1.0f ? v : 0.0f;
}

// Accepts an optional sign followed by digits only. Anything else, a bare sign, or a value below 1
// falls back to 2: "+3" gives 3, while "0" and "-5" give 2.
int StreamingNemotronMultilingualAsrManager::parseVadHangoverChunks(const std::optional<std::string>& value) {
    if (!value || value->empty()) return 2;
    std::size_t i = (*value)[0] == '+' || (*value)[0] == '-' ? 1 : 0;
    if (i == value->size()) return 2;
    for (std::size_t j = i; j < value->size(); ++j) {
        if (!std::isdigit(static_cast<unsigned char>((*value)[j]))) return 2;
    }
    errno = 0;
    const long long v = std::strtoll(value->c_str(), nullptr, 10);
    // On overflow, a huge negative count falls back to 2 and a huge positive one saturates at the
    // int maximum. errno is cleared first so a stale ERANGE cannot trigger this branch.
    if (errno == ERANGE) return (*value)[0] == '-' ? 2 : std::numeric_limits<int>::max();
    if (v < 1) return 2;
    // Values that fit in long long but not in int, such as "99999999999", are clamped to the int
    // maximum.
    return static_cast<int>(std::min<long long>(v, std::numeric_limits<int>::max()));
}

// A function-local static: the environment is read on the first call only, so later changes within
// the process are not seen.
float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() {
    static const float threshold = parseVadRmsThreshold(foundation::environment::get("SOLVANE_VAD_RMS_THRESHOLD"));
    return threshold;
}

int StreamingNemotronMultilingualAsrManager::vadHangoverChunks() {
    static const int hangover = parseVadHangoverChunks(foundation::environment::get("SOLVANE_VAD_HANGOVER_CHUNKS"));
    return hangover;
}

// Checks ranks before handing off to the shared helper; a null cache is allowed and passed
// through.
std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::prependMelCachePure(
    const MLMultiArray* melCache, const MLMultiArray& chunkMel, std::int64_t totalMelFrames, std::int64_t melFeatures,
    std::int64_t preEncodeCache) {
    if (melCache) requireRank(*melCache, 3, "mel cache");
    requireRank(chunkMel, 3, "chunk mel");
    return NemotronArrays::prependMelCache(chunkMel, melCache, melFeatures, totalMelFrames, preEncodeCache);
}

// Keeps the last k mel frames of the chunk as the next chunk's left context, where k is
// preEncodeCache clamped to [0, frame count]. With 70 frames and preEncodeCache 9, columns 61 to
// 69 are copied; with 5 frames, all 5 are. The output is contiguous [1, melFeatures, k] float32.
std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::extractMelCachePure(const MLMultiArray& chunkMel,
                                                                                         std::int64_t melFeatures,
                                                                                         std::int64_t preEncodeCache) {
    requireRank(chunkMel, 3, "chunk mel");
    const std::int64_t f = chunkMel.shape()[2];
    const std::int64_t k = std::max<std::int64_t>(0, std::min(f, preEncodeCache));
    auto out = MLMultiArray::make({1, melFeatures, k}, MLMultiArrayDataType::float32);
    float* o = static_cast<float*>(out->dataPointer());
    // Copies only as many rows as both the chunk and melFeatures have.
    const std::int64_t rows = std::min(chunkMel.shape()[1], melFeatures);
    const auto& s = chunkMel.strides();
    for (std::int64_t m = 0; m < rows; ++m)
        for (std::int64_t j = 0; j < k; ++j) o[m * k + j] = floatAt(chunkMel, m * s[1] + (f - k + j) * s[2]);
    return out;
}

void StreamingNemotronMultilingualAsrManager::processChunk(const std::vector<float>& samples,
                                                           const std::optional<std::vector<float>>& nextChunkSamples) {
    // Requires the mel extractor, encoder, caches, decoder state and tokenizer to be loaded;
    // otherwise it throws before the chunk is counted.
    if (!melExtractor_ || !models_.encoder || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ ||
        !tokenizer_) {
        throw ASRError::notInitialized();
    }
    // Counts every attempted chunk, including gated-out and failed ones, unlike processedChunks_.
    ++chunkCount_;

    const float threshold = vadRmsThreshold();
    // The gate counts consecutive quiet chunks in a local copy when the threshold is above 0; once
    // the count reaches the hangover, the chunk is skipped. With hangover 2, the first quiet chunk
    // after speech is still decoded and the second is dropped. A chunk with signal resets the
    // count.
    std::int64_t lowChunks = vadConsecutiveLowChunks_;
    if (threshold > 0.0f) {
        if (isQuiet(samples, threshold)) {
            ++lowChunks;
            if (lowChunks >= vadHangoverChunks()) {
                vadConsecutiveLowChunks_ = lowChunks;
                ++vadSkipCount_;
                // A skipped chunk still advances the absolute frame base, one frame per 1280
                // samples (5120 samples advance 4 frames), so later token times stay aligned.
                // Caches, decoder state and processedChunks_ stay unchanged.
                absoluteFrameBase_ += static_cast<std::int64_t>(samples.size()) / 1280;
                return;
            }
        } else {
            lowChunks = 0;
        }
    }

    // This chunk's encoder outputs and the stream state after it, kept local until the step succeeds.
    std::shared_ptr<MLMultiArray> encoded, encoderProj;
    // These start as the current caches; the prefetched path and any absent encoder output leave
    // them as they are.
    auto newCacheChannel = cacheChannel_, newCacheTime = cacheTime_, newCacheLen = cacheLen_, newMelCache = melCache_;
    const bool stateful = encoderState_ != nullptr;
    std::optional<EncoderStateRollback> stateRollback;
    // The snapshot is needed only when this step runs the stateful encoder itself; a prefetched
    // result never touches the state.
    if (stateful && !prefetchedEncoded_) stateRollback.emplace(*encoderState_);
    const std::uint64_t t0 = uptimeNanos();
    // A prefetched result belongs to this chunk. The previous commit already moved the caches past
    // it, so running the encoder again here would feed this chunk twice.
    if (prefetchedEncoded_) {
        encoded = prefetchedEncoded_;
        encoderProj = prefetchedEncoderProj_;
        prepNanos_ += uptimeNanos() - t0;
    } else {
        // Timing is split: mel extraction counts as prep and the encoder call as encoder time.
        const auto mel = melExtractor_->melSpectrogram(samples);
        prepNanos_ += uptimeNanos() - t0;
        const std::uint64_t t1 = uptimeNanos();
        // The chunk's mel is prefixed with the cached tail of the previous chunk. mel_length is
        // always the configured total frame count, and the current prompt id is passed on each
        // call.
        std::map<std::string, coreml::MLFeatureValue> inputs{
            {"mel", prependMelCachePure(melCache_.get(), *mel, config_.totalMelFrames, config_.melFeatures, config_.preEncodeCache)},
            {"mel_length", int32Array({1}, config_.totalMelFrames)},
            {"cache_len", cacheLen_},
            {"prompt_id", int32Array({1}, currentPromptId_)}};
        std::shared_ptr<coreml::MLFeatureProvider> out;
        // A stateful encoder keeps its channel and time caches inside encoderState_ and updates
        // them in place, so only cache_len travels as an array. The stateless encoder takes all
        // three caches and returns all three.
        if (stateful) {
            out = models_.encoder->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), *encoderState_,
                                              optionsOrDefault(options_.encoder));
            if (auto len = coreml::multiArrayFeature(*out, "cache_len_out")) newCacheLen = len;
        } else {
            inputs.emplace("cache_channel", cacheChannel_);
            inputs.emplace("cache_time", cacheTime_);
            out = models_.encoder->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)),
                                              optionsOrDefault(options_.encoder));
            if (auto a = coreml::multiArrayFeature(*out, "cache_channel_out")) newCacheChannel = a;
            if (auto a = coreml::multiArrayFeature(*out, "cache_time_out")) newCacheTime = a;
            if (auto a = coreml::multiArrayFeature(*out, "cache_len_out")) newCacheLen = a;
        }
        // encoded is required; encoder_proj may be absent, which steers decoding away from the
        // paths that need it.
        encoded = coreml::multiArrayFeature(*out, "encoded");
        if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
        encoderProj = coreml::multiArrayFeature(*out, "encoder_proj");
        encNanos_ += uptimeNanos() - t1;
        // Taken from this chunk's own mel, without the prefix, to become the next chunk's prefix.
        newMelCache = extractMelCachePure(*mel, config_.melFeatures, config_.preEncodeCache);
    }
    // Checked for prefetched results too, since the frame count is read from axis 2.
    requireRank(*encoded, 3, "encoded");

    // The next chunk's mel and encoder pass, on its own thread with its own extractor and fresh options.
    std::atomic<bool> cancelled{false};
    std::future<std::optional<PrefetchResult>> prefetch;
    // The job reads `cancelled`: whatever way this step ends, it waits for the job first.
    struct WaitOnExit {
        std::future<std::optional<PrefetchResult>>& future;
        ~WaitOnExit() {
            if (future.valid()) future.wait();
        }
    } waitOnExit{prefetch};
    // Prefetch runs only when a next chunk is given, the encoder is stateless, the switch variable
    // is absent, a second extractor exists, and the gate would not judge the next chunk quiet.
    const bool wantPrefetch = nextChunkSamples && !stateful && !environmentPresent("SOLVANE_DISABLE_TRIPLE_STAGE") &&
                              prefetchMelExtractor_ && !(threshold > 0.0f && isQuiet(*nextChunkSamples, threshold));
    if (wantPrefetch) {
        // The job captures copies: the next samples, the extractor, the encoder pointer, the
        // caches after this chunk, the prompt id and the sizes. Only `cancelled` is captured by
        // reference, so the job works from the stream state this chunk will commit.
        auto job = std::make_shared<std::packaged_task<std::optional<PrefetchResult>()>>([&cancelled, next = *nextChunkSamples, extractor = *prefetchMelExtractor_,
                                                   encoder = models_.encoder, cacheChannel = newCacheChannel,
                                                   cacheTime = newCacheTime, cacheLen = newCacheLen, melCache = newMelCache,
                                                   promptId = currentPromptId_, totalMelFrames = config_.totalMelFrames,
                                                   melFeatures = config_.melFeatures,
                                                   preEncodeCache = config_.preEncodeCache]() -> std::optional<PrefetchResult> {
            const auto mel = extractor.melSpectrogram(next);
            // Cancellation is checked once, between the mel and the encoder pass, so a failed
            // decode spares the encoder call.
            if (cancelled.load()) return std::nullopt;
            const coreml::MLDictionaryFeatureProvider inputs(
                {{"mel", prependMelCachePure(melCache.get(), *mel, totalMelFrames, melFeatures, preEncodeCache)},
                 {"mel_length", int32Array({1}, totalMelFrames)},
                 {"cache_channel", cacheChannel},
                 {"cache_time", cacheTime},
                 {"cache_len", cacheLen},
                 {"prompt_id", int32Array({1}, promptId)}});
            // Runs with default prediction options rather than the step's per-model options.
            const auto out = encoder->prediction(inputs);
            PrefetchResult r;
            r.encoded = coreml::multiArrayFeature(*out, "encoded");
            r.cacheChannel = coreml::multiArrayFeature(*out, "cache_channel_out");
            r.cacheTime = coreml::multiArrayFeature(*out, "cache_time_out");
            r.cacheLen = coreml::multiArrayFeature(*out, "cache_len_out");
            // Any absent output makes the prefetch count as absent, and the next chunk then runs
            // its own encoder pass.
            if (!r.encoded || !r.cacheChannel || !r.cacheTime || !r.cacheLen) return std::nullopt;
            r.encoderProj = coreml::multiArrayFeature(*out, "encoder_proj");
            r.newMelCache = extractMelCachePure(*mel, melFeatures, preEncodeCache);
            return r;
        });
        prefetch = job->get_future();
        // Created at the first prefetch and reused by later steps.
        if (!prefetchWorker_) prefetchWorker_ = std::make_unique<NemotronPrefetchWorker>();
        prefetchWorker_->run([job] { (*job)(); });
    }

    // The session's decoder state, copied for this chunk; session members change only at commit.
    DecodeState state = sessionDecodeState();
    const std::int64_t frames = encoded->shape()[2];
    // On a decode failure the job is told to stop and is waited for before rethrowing, because it
    // reads `cancelled` from this step's stack. Session members stay untouched, the rollback
    // restores a stateful encoder, and prefetchedEncoded_ is kept so a retry of the same chunk
    // reuses it.
    try {
        decodeChunk(state, encoded, encoderProj, frames);
    } catch (...) {
        cancelled.store(true);
        if (prefetch.valid()) prefetch.wait();
        throw;
    }

    std::optional<PrefetchResult> prefetched;
    if (prefetch.valid()) {
        try {
            // get rethrows any exception thrown inside the job.
            prefetched = prefetch.get();
        } catch (const std::exception& e) {
            // The next chunk then runs its own encoder pass; this chunk's results stand.
            log(AppLogger::Level::warning, std::string("Next-chunk prefetch failed: ") + e.what());
        }
    }

    // Commit.
    if (stateRollback) stateRollback->dismiss();
    // The commit begins: this chunk's gate count, caches and mel tail become the session's.
    vadConsecutiveLowChunks_ = lowChunks;
    cacheChannel_ = newCacheChannel;
    cacheTime_ = newCacheTime;
    cacheLen_ = newCacheLen;
    melCache_ = newMelCache;
    // The old prefetch is consumed now. If a new one succeeded, the caches jump ahead to the state
    // after the next chunk, so the next call must bring exactly the samples passed as
    // nextChunkSamples; those then take the prefetched path.
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    if (prefetched) {
        prefetchedEncoded_ = prefetched->encoded;
        prefetchedEncoderProj_ = prefetched->encoderProj;
        cacheChannel_ = prefetched->cacheChannel;
        cacheTime_ = prefetched->cacheTime;
        cacheLen_ = prefetched->cacheLen;
        melCache_ = prefetched->newMelCache;
    }
    // Decoder results are committed last, and this may call the partial callback.
    commitDecoded(state, frames);
}

void StreamingNemotronMultilingualAsrManager::decodeEncoderOutput(const std::shared_ptr<MLMultiArray>& encoded,
                                                                  const std::shared_ptr<MLMultiArray>& encoderProj) {
    // Takes the lock itself and skips the gate, the encoder and the caches, yet advances the frame
    // base and the processed-chunk count like a real step.
    std::lock_guard lock(mutex_);
    if (!hState_ || !cState_ || !tokenizer_ || !encoded) throw ASRError::notInitialized();
    requireRank(*encoded, 3, "encoded");
    DecodeState state = sessionDecodeState();
    const std::int64_t frames = encoded->shape()[2];
    decodeChunk(state, encoded, encoderProj, frames);
    commitDecoded(state, frames);
}

// Runs only after a whole chunk has decoded: appends its tokens and timings and adopts its decoder
// state, token and language.
void StreamingNemotronMultilingualAsrManager::commitDecoded(DecodeState& state, std::int64_t frames) {
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), state.newTokens.begin(), state.newTokens.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), state.newTimings.begin(), state.newTimings.end());
    firstDetectedLanguage_ = state.language;
    lastToken_ = state.token;
    hState_ = state.h;
    cState_ = state.c;
    specWindowsTotal_ += state.windowsTotal;
    specWindowsAllBlank_ += state.windowsAllBlank;
    specWindowsHitNonBlank_ += state.windowsHitNonBlank;
    absoluteFrameBase_ += frames;
    ++processedChunks_;
    // The callback receives the full accumulated text, decoded anew, and only when this chunk
    // added tokens; a language tag alone counts.
    if (!state.newTokens.empty() && partialCallback_) partialCallback_(tokenizer_->decode(accumulatedTokenIds_).text);
}

void StreamingNemotronMultilingualAsrManager::decodeChunk(DecodeState& state, const std::shared_ptr<MLMultiArray>& encoded,
                                                          const std::shared_ptr<MLMultiArray>& encoderProj,
                                                          std::int64_t frames) {
    const std::uint64_t t2 = uptimeNanos();
    // The speculative path needs the batched joint, the bare decoder and an encoder_proj output;
    // otherwise the per-frame loop runs, and it is skipped for zero frames. The speculative path
    // still checks the projection's shape when there are zero frames.
    if (speculativeEnabled() && models_.jointNoEncProjBatched && models_.decoder && encoderProj) {
        runSpeculativeBlankDecodeV2(state, *encoded, *encoderProj, frames);
    } else if (frames > 0) {
        runPerFrameLoop(state, *encoded, encoderProj.get(), frames);
    }
    decNanos_ += uptimeNanos() - t2;
}

std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>>
StreamingNemotronMultilingualAsrManager::tokenInputs(std::int32_t token, bool usePreallocated) {
    std::shared_ptr<MLMultiArray> t, l;
    // With preallocated buffers the same token array is overwritten on each call, so a prediction
    // must use the returned pair before the next call. Without them, fresh single-element arrays
    // are made.
    if (usePreallocated && tokenInputBuf_) {
        tokenInputBuf_->setValue(0, token);
        t = tokenInputBuf_;
    } else {
        t = int32Array({1, 1}, token);
    }
    l = usePreallocated && tokenLenBuf_ ? tokenLenBuf_ : int32Array({1}, 1);
    return {t, l};
}

StreamingNemotronMultilingualAsrManager::StepResult StreamingNemotronMultilingualAsrManager::perFrameStep(
    const DecodeState& state, const std::shared_ptr<MLMultiArray>& encoderStep,
    const std::shared_ptr<MLMultiArray>& projStep, bool useTokenBuffers, bool drain) {
    // Decode paths are tried in a fixed order: the fused projected decoder-joint (only with a
    // projection step), then the fused arg-max, the fused logits, and finally the bare decoder
    // plus joint. Every path returns new h and c, but the caller adopts them only for a non-blank
    // token. `drain` changes only the error messages and, for the bare pair, the options.
    const auto [token, length] = tokenInputs(state.token, useTokenBuffers);
    const auto fail = [drain](const char* perFrame, const char* drained) {
        return ASRError::processingFailed(drain ? drained : perFrame);
    };
    StepResult r;
    if (models_.decoderJointNoEncProj && projStep) {
        const auto out = models_.decoderJointNoEncProj->prediction(
            coreml::MLDictionaryFeatureProvider({{"token", token}, {"token_length", length}, {"h_in", state.h},
                                                 {"c_in", state.c}, {"encoder_proj", projStep}}),
            optionsOrDefault(options_.decoderJointNoEncProj));
        const auto logits = coreml::multiArrayFeature(*out, "logits");
        r.h = coreml::multiArrayFeature(*out, "h_out");
        r.c = coreml::multiArrayFeature(*out, "c_out");
        if (!logits || !r.h || !r.c) throw fail("B3+B1 fused decoder_joint_noencproj failed", "Drain B3+B1 failed");
        r.token = findMaxIndex(*logits);
        return r;
    }
    const std::map<std::string, coreml::MLFeatureValue> fused{
        {"token", token}, {"token_length", length}, {"h_in", state.h}, {"c_in", state.c}, {"encoder", encoderStep}};
    if (models_.decoderJointArgmax) {
        const auto out = models_.decoderJointArgmax->prediction(coreml::MLDictionaryFeatureProvider(fused),
                                                                optionsOrDefault(options_.decoderJointArgmax));
        const auto id = coreml::multiArrayFeature(*out, "token_id");
        r.h = coreml::multiArrayFeature(*out, "h_out");
        r.c = coreml::multiArrayFeature(*out, "c_out");
        if (!id || !r.h || !r.c || id->count() < 1) throw fail("Triple-fused decoder_joint_argmax failed", "Drain B2 failed");
        r.token = id->int32Value(0);
        return r;
    }
    if (models_.decoderJoint) {
        const auto out = models_.decoderJoint->prediction(coreml::MLDictionaryFeatureProvider(fused),
                                                          optionsOrDefault(options_.decoderJoint));
        const auto logits = coreml::multiArrayFeature(*out, "logits");
        r.h = coreml::multiArrayFeature(*out, "h_out");
        r.c = coreml::multiArrayFeature(*out, "c_out");
        if (!logits || !r.h || !r.c) throw fail("Fused decoder_joint failed", "Drain B1 failed");
        r.token = findMaxIndex(*logits);
        return r;
    }
    if (models_.decoder && models_.joint) {
        // The drain of a speculative hit frame runs the bare pair with default options.
        const auto& decoderOptions = drain ? optionsOrDefault(std::nullopt) : optionsOrDefault(options_.decoder);
        const auto& jointOptions = drain ? optionsOrDefault(std::nullopt) : optionsOrDefault(options_.joint);
        const auto out = models_.decoder->prediction(
            coreml::MLDictionaryFeatureProvider({{"token", token}, {"token_length", length}, {"h_in", state.h}, {"c_in", state.c}}),
            decoderOptions);
        const auto decoderOut = coreml::multiArrayFeature(*out, "decoder_out");
        r.h = coreml::multiArrayFeature(*out, "h_out");
        r.c = coreml::multiArrayFeature(*out, "c_out");
        if (!decoderOut || !r.h || !r.c) throw fail("Decoder failed", "Drain decoder failed");
        const auto jointOut = models_.joint->prediction(
            coreml::MLDictionaryFeatureProvider({{"encoder", encoderStep}, {"decoder", sliceDecoderOutput(*decoderOut)}}),
            jointOptions);
        const auto logits = coreml::multiArrayFeature(*jointOut, "logits");
        if (!logits) throw fail("Joint failed", "Drain joint failed");
        r.token = findMaxIndex(*logits);
        return r;
    }
    // Reached only when none of the decode paths has its models loaded.
    throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
}

// Language tags decode to a detected language instead of text, so they come back wrapped as
// "<code>" for languageOfTagPiece. An id that decodes to nothing yields no piece.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(std::int64_t forId) const {
    const auto decoded = tokenizer_->decode({forId});
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return decoded.text;
    return std::nullopt;
}

// Records the token and advances the decoder state. Language tag tokens stay in the token list but
// get no timing, and the first tag seen in the session sets the language.
void StreamingNemotronMultilingualAsrManager::emitToken(DecodeState& state, std::int64_t token, std::int64_t frameInChunk,
                                                        std::shared_ptr<MLMultiArray> h, std::shared_ptr<MLMultiArray> c) {
    state.newTokens.push_back(token);
    const bool tag = config_.langTagTokenIds.count(token) > 0;
    if (!tag) {
        TokenTiming timing;
        timing.token = tokenizer_->rawToken(token).value_or("");
        timing.tokenId = narrow32(token);
        // Each frame spans 0.08 s, counted from the absolute base: frame 3 of a chunk starting at
        // frame 100 runs from 8.24 s to 8.32 s. Confidence is fixed at 1.
        timing.startTime = static_cast<double>(state.frameBase + frameInChunk) * 0.08;
        timing.endTime = timing.startTime + 0.08;
        timing.confidence = 1.0f;
        state.newTimings.push_back(std::move(timing));
    }
    // Narrowed because the token is fed back through the int32 token input.
    state.token = narrow32(token);
    state.h = std::move(h);
    state.c = std::move(c);
    if (tag && !state.language) {
        if (auto piece = tokenizerPiece(token)) state.language = NemotronMultilingualTokenizer::languageOfTagPiece(*piece);
    }
}

void StreamingNemotronMultilingualAsrManager::runPerFrameLoop(DecodeState& state, const MLMultiArray& encoded,
                                                              const MLMultiArray* encoderProj, std::int64_t frames) {
    // Greedy transducer loop: at each frame, decoding repeats until blank or until 10 symbols are
    // emitted. Each non-blank token feeds back as the next decoder input with its new state, while
    // the frame stays the same.
    constexpr int kMaxSymbolsPerFrame = 10;
    const bool useProjection = encoderProj != nullptr && models_.decoderJointNoEncProj != nullptr;
    if (useProjection) requireRank(*encoderProj, 3, "encoder_proj");
    for (std::int64_t t = 0; t < frames; ++t) {
        std::shared_ptr<MLMultiArray> step = encoderStepBuf_;
        // The reusable buffer is used when large enough; otherwise a new float32 column is made
        // for this frame.
        if (!step || step->count() < encoded.shape()[1]) step = MLMultiArray::make({1, encoded.shape()[1], 1}, MLMultiArrayDataType::float32);
        fillEncoderStep(*step, encoded, t);
        std::shared_ptr<MLMultiArray> projStep;
        if (useProjection) {
            projStep = encoderProjStepBuf_;
            if (!projStep || projStep->count() < encoderProj->shape()[2]) {
                projStep = MLMultiArray::make({1, 1, encoderProj->shape()[2]}, MLMultiArrayDataType::float32);
            }
            fillEncoderProjStep(*projStep, *encoderProj, t);
        }
        // Read once per frame; the variable's presence alone switches to fresh token arrays.
        const bool useTokenBuffers = !environmentPresent("SOLVANE_DISABLE_TOKEN_PREALLOC");
        for (int symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
            StepResult r = perFrameStep(state, step, projStep, useTokenBuffers, false);
            if (r.token == config_.blankIdx) break;
            emitToken(state, r.token, t, std::move(r.h), std::move(r.c));
        }
    }
}

// One decoder call serves a whole window of k frames, because the decoder state changes only on a
// non-blank token, and one batched joint call scores every frame in it. An all-blank window is
// skipped whole. At the first non-blank frame the token is emitted with that decoder call's state,
// the frame is drained, and the next window starts right after it. For example, with 20 frames and
// k 8: window 0 to 7 is all blank, a hit lands at frame 11 in window 8 to 15, and the last window
// is 12 to 19.
void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecodeV2(DecodeState& state, const MLMultiArray& encoded,
                                                                          const MLMultiArray& encoderProj,
                                                                          std::int64_t frames) {
    // The window length is at least 1, and the batch buffer is remade only when its window size
    // differs from k.
    const std::int64_t k = std::max<std::int64_t>(1, jointNoEncProjBatchedK_);
    if (!encProjBatchReusable_ || encProjBatchReusable_->shape()[1] != k) {
        encProjBatchReusable_ = MLMultiArray::make({1, k, 640}, MLMultiArrayDataType::float32);
    }
    requireRank(encoderProj, 3, "encoder_proj");
    // The width of 640 is fixed for the batch buffer and checked here before any copy.
    if (encoderProj.shape()[2] != 640) {
        throw ASRError::processingFailed("encoder_proj has width " + std::to_string(encoderProj.shape()[2]) + ", expected 640");
    }
    // With zero frames the shapes were still checked, but nothing is decoded or counted.
    if (frames < 1) return;
    const auto& ps = encoderProj.strides();
    float* window = static_cast<float*>(encProjBatchReusable_->dataPointer());

    std::int64_t s = 0;
    while (s < frames) {
        const std::int64_t length = std::min(frames - s, k);
        const auto [token, tokenLength] = tokenInputs(state.token, true);
        const auto decoded = models_.decoder->prediction(
            coreml::MLDictionaryFeatureProvider({{"token", token}, {"token_length", tokenLength}, {"h_in", state.h}, {"c_in", state.c}}),
            optionsOrDefault(options_.decoder));
        auto decoderOut = coreml::multiArrayFeature(*decoded, "decoder_out");
        auto h = coreml::multiArrayFeature(*decoded, "h_out");
        auto c = coreml::multiArrayFeature(*decoded, "c_out");
        if (!decoderOut || !h || !c) throw ASRError::processingFailed("Speculative decoder failed");
        const auto d = sliceDecoderOutput(*decoderOut);

        // Rows past the last frame of a short final window are zeroed, and their logits are never
        // read.
        for (std::int64_t i = 0; i < k; ++i) {
            float* row = window + i * 640;
            if (i < length) {
                for (std::int64_t j = 0; j < 640; ++j) row[j] = floatAt(encoderProj, (s + i) * ps[1] + j * ps[2]);
            } else {
                std::fill(row, row + 640, 0.0f);
            }
        }
        const auto joined = models_.jointNoEncProjBatched->prediction(
            coreml::MLDictionaryFeatureProvider({{"encoder_proj", encProjBatchReusable_}, {"decoder", d}}),
            optionsOrDefault(options_.jointNoEncProjBatched));
        const auto logits = coreml::multiArrayFeature(*joined, "logits");
        if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
        requireRank(*logits, 4, "batched logits");

        const std::int64_t vocabulary = logits->shape()[3];
        const auto& ls = logits->strides();
        std::int64_t hit = -1, hitToken = 0;
        // Scans only the real frames of the window, in order, and stops at the first whose arg-max
        // is not blank. Ties keep the lower index because only a strictly greater value replaces
        // it, and a row of all NaN stays blank.
        for (std::int64_t i = 0; i < length && i < logits->shape()[1]; ++i) {
            std::int64_t best = config_.blankIdx;
            float bestValue = -std::numeric_limits<float>::max();
            for (std::int64_t v = 0; v < vocabulary; ++v) {
                const float x = floatAt(*logits, i * ls[1] + v * ls[3]);
                if (x > bestValue) {
                    bestValue = x;
                    best = v;
                }
            }
            if (best != config_.blankIdx) {
                hit = i;
                hitToken = best;
                break;
            }
        }
        // For an all-blank window, the h and c from this decoder call are dropped, since blanks
        // leave the state unchanged.
        ++state.windowsTotal;
        if (hit < 0) {
            ++state.windowsAllBlank;
            s += length;
            continue;
        }
        ++state.windowsHitNonBlank;
        // The hit frame's index within the chunk.
        const std::int64_t f = s + hit;
        emitToken(state, hitToken, f, std::move(h), std::move(c));

        // The rest of the hit frame, with the per-frame step.
        std::shared_ptr<MLMultiArray> step = encoderStepBuf_;
        if (!step || step->count() < encoded.shape()[1]) step = MLMultiArray::make({1, encoded.shape()[1], 1}, MLMultiArrayDataType::float32);
        fillEncoderStep(*step, encoded, f);
        std::shared_ptr<MLMultiArray> projStep;
        // The projected step is filled only when the fused projected path exists, which
        // perFrameStep then prefers.
        if (models_.decoderJointNoEncProj) {
            projStep = encoderProjStepBuf_ ? encoderProjStepBuf_ : MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
            fillEncoderProjStep(*projStep, encoderProj, f);
        }
        // At most nine more steps, so the hit frame yields at most 10 symbols, the same cap as the
        // per-frame loop.
        for (int count = 0; count < 9; ++count) {
            StepResult r = perFrameStep(state, step, projStep, true, true);
            if (r.token == config_.blankIdx) break;
            emitToken(state, r.token, f, std::move(r.h), std::move(r.c));
        }
        // Decoding resumes one frame after the hit, with the updated state, in a fresh window.
        s = f + 1;
    }
}

} // namespace solvane
