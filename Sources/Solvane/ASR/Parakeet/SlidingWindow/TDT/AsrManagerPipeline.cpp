// The recognizer's pipeline: one window through preprocessor, encoder and greedy TDT decoder, and the
// result operations that turn a hypothesis into text, token timings and a confidence.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Solvane/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/Shared/MLArrayCache.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

namespace solvane {

namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Matched byte for byte in replacingWordMarkers, so each whole occurrence becomes one space and
// any partial run of its bytes is copied unchanged.
constexpr std::string_view wordMarker = "\u2581";

// Called before each model prediction, so a stop request ends the window with CancellationError
// before the next costly step starts.
void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// Scans by position: where the marker begins at the current position, it emits one space and skips
// all the marker's bytes; otherwise it copies one byte. A marker never produces more than one
// character, so the reserved size is enough.
std::string replacingWordMarkers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at, wordMarker.size()) == wordMarker) {
            out += ' ';
            at += wordMarker.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

// Joins the names with ", " in the set's ascending order, so error messages list features the same
// way every time; an empty set gives an empty string.
std::string joinedSorted(const std::set<std::string>& names) {
    std::string out;
    for (const auto& name : names) { // std::set is sorted ascending
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// The encoder's inputs taken by name from the preprocessor output, else from the preprocessor input.
std::shared_ptr<const MLFeatureProvider> prepareEncoderInput(const coreml::MLModel& encoder,
                                                             const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
                                                             const MLFeatureProvider& originalInput) {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    const auto available = preprocessorOutput->featureNames();
    // Fast path: when the preprocessor output already carries every input the encoder declares, it
    // is passed on as is and nothing is copied.
    if (std::all_of(inputs.begin(), inputs.end(), [&](const auto& input) { return available.contains(input.first); }))
        return preprocessorOutput;
    // Otherwise a new provider holds only the encoder's declared inputs. A name found in both
    // sources takes the preprocessor's value. If the encoder declares audio_length and the
    // preprocessor did not emit it, the original input's value is used.
    std::map<std::string, coreml::MLFeatureValue> features;
    for (const auto& [name, description] : inputs) {
        if (auto value = preprocessorOutput->featureValue(name)) {
            features[name] = *value;
        } else if (auto fallback = originalInput.featureValue(name)) {
            features[name] = *fallback;
        } else {
            // A declared input found in neither provider stops the window. The message lists both
            // sets of available names, sorted.
            throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                             joinedSorted(available) + ", fallback inputs: " +
                                             joinedSorted(originalInput.featureNames()));
        }
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

} // namespace

// Transcribes one buffer and threads decoderState through, so decoding can continue across calls.
// Audio longer than one window goes to processChunked. Otherwise one padded window is decoded and
// turned into text, token timings and a confidence.
ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto n = static_cast<std::int64_t>(samples.size());
    // Audio shorter than 0.3 s at the configured rate is rejected. For example, at a sampleRate of
    // 16000 the threshold is 4800 samples, so 4799 samples throws invalidAudioData.
    if (n < static_cast<std::int64_t>(0.3 * static_cast<double>(config_.sampleRate)))
        throw ASRError::invalidAudioData();
    const auto startTime = std::chrono::steady_clock::now();
    // The chunks read the caller's samples in place: every chunk has ended when processChunked returns.
    if (n > singleWindowSamples)
        return processChunked(std::make_shared<BorrowedAudioSampleSource>(samples), n, startTime, language,
                              std::move(stop));

    // Alignment is allowed here because n fits one window. The buffer is rounded up to a multiple
    // of 1280 and then zero-padded to the full window. originalLength passes the aligned length,
    // not the padded one, so audio_length excludes the trailing padding.
    FrameAlignedAudio aligned = frameAlignedAudio(samples, true);
    aligned.samples.resize(static_cast<std::size_t>(singleWindowSamples), 0.0f);
    const auto inference = executeMLInferenceWithTimings(
        aligned.samples, decoderState,
        {.originalLength = static_cast<int>(aligned.frameAlignedLength), .isLastChunk = true, .language = language},
        stop);
    // Measured before text and timing conversion, so processingTime covers only the inference.
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();

    const TdtHypothesis& h = inference.hypothesis;
    // The snapshot is held in fields until return, which keeps the vocabulary reference valid
    // while it is used below.
    const auto fields = snapshot();
    const AsrVocabulary& words = fields->vocabulary;
    ASRResult result;
    result.text = convertTokensToText(words, h.ySequence);
    result.tokenTimings = createTokenTimings(words, h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
    // Text made only of whitespace counts as empty and gets the lowest confidence, 0.1.
    result.confidence = calculateConfidence(logger, static_cast<int>(h.ySequence.size()),
                                            foundation::text::trimmingWhitespace(result.text).empty(),
                                            h.tokenConfidences);
    // duration uses the caller's sample count, not the aligned or padded one.
    result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate);
    result.processingTime = processingTime;
    return result;
}

// Runs the preprocessor, then the separate encoder if one is loaded. With no encoder model, the
// preprocessor's output is read directly as the encoder output. Returns the encoder array, the
// length the encoder reports, and the count of real audio frames.
AsrManager::EncodedWindow AsrManager::encodeWindow(const Snapshot& models, const std::vector<float>& audioSamples,
                                                  const WindowDecodeOptions& options, const std::stop_token& stop) {
    const auto n = static_cast<std::int64_t>(audioSamples.size());

    // The window's input array comes from the shared cache and goes back to it on every exit.
    const auto signal = sharedMLArrayCache().getArray({1, n}, MLMultiArrayDataType::float32);
    // Scope guard: returns the cache array on normal return and on every throw, including
    // cancellation and failed predictions. It refers to signal, which is declared first and so is
    // destroyed after the guard.
    struct ReturnToCache {
        const std::shared_ptr<MLMultiArray>& array;
        ~ReturnToCache() { sharedMLArrayCache().returnArray(array); }
    } returnSignal{signal};
    coreml::writeFloats(*signal, audioSamples);
    const auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // audio_length is the given originalLength, else the full buffer size, so padding beyond it is
    // not counted.
    length->setValue(0, static_cast<double>(options.originalLength.value_or(static_cast<int>(n))));
    const MLDictionaryFeatureProvider preprocessorInput({{"audio_signal", signal}, {"audio_length", length}});

    if (!models.preprocessor) throw ASRError::notInitialized();
    checkCancellation(stop);
    std::shared_ptr<MLFeatureProvider> encoderOutput =
        models.preprocessor->prediction(preprocessorInput, predictionOptions_);
    if (models.encoder) {
        const auto encoderInput = prepareEncoderInput(*models.encoder, encoderOutput, preprocessorInput);
        checkCancellation(stop);
        encoderOutput = models.encoder->prediction(*encoderInput, predictionOptions_);
    }
    auto encoded = coreml::multiArrayFeature(*encoderOutput, "encoder");
    if (!encoded) throw ASRError::processingFailed("Invalid encoder output");
    const auto encodedLength = coreml::multiArrayFeature(*encoderOutput, "encoder_length");
    if (!encodedLength) throw ASRError::processingFailed("Invalid encoder output length");
    // The encoder's own frame count is read as a float and truncated to int.
    const int encoderSequenceLength = static_cast<int>(encodedLength->floatValue(0));
    // Without an explicit count, there is one frame per 1280 samples, rounded up. For example, an
    // originalLength of 48000 gives ceil(37.5) = 38.
    const int actualFrames = options.actualAudioFrames.value_or(static_cast<int>(
        std::ceil(static_cast<double>(options.originalLength.value_or(static_cast<int>(n))) / 1280.0)));
    return {std::move(encoded), encoderSequenceLength, actualFrames};
}

// Writes into decoding the shared config adjusted for the loaded version (blank id, hidden size)
// and returns the per-window decode options. decoding depends only on config_ and the version,
// never on options, so every window in a batch leaves the same value there.
TdtDecodeOptions AsrManager::decodeOptions(const Snapshot& models, const WindowDecodeOptions& options,
                                           ASRConfig& decoding) const {
    const AsrModelVersion version = models.bundle->version;
    decoding = config_;
    decoding.tdtConfig.blankId = blankId(version);
    decoding.encoderHiddenSize = encoderHiddenSize(version);

    TdtDecodeOptions decode{.contextFrameAdjustment = options.contextFrameAdjustment,
                            .isLastChunk = options.isLastChunk,
                            .globalFrameOffset = options.globalFrameOffset};
    // Only v3 receives the language hint, vocabulary, emission cutoff and initial time override.
    // Other versions decode with those fields at their defaults and only log that a hint was
    // dropped.
    switch (version) {
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m:
        if (options.language)
            logger.debug(std::string("Ignoring `language` hint: script filtering requires the v3 joint decoder; "
                                     "loaded model is ") +
                         std::string(caseName(version)) + ".");
        decoding = TdtDecoderV2(decoding).config;
        break;
    case AsrModelVersion::tdtJa:
        if (options.language)
            logger.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
                         "only; Japanese output is always kept.");
        break;
    case AsrModelVersion::v3:
        decode.language = options.language;
        decode.vocabulary = &models.vocabulary;
        decode.emitTokensAfterGlobalFrame = options.emitTokensAfterGlobalFrame;
        decode.initialTimeIndexOverride = options.initialTimeIndexOverride;
        break;
    }
    return decode;
}

// Single-window form: it wraps the job as a one-element batch, which takes the decodeWithTimings
// path, and unwraps the one result.
WindowInferenceResult AsrManager::executeMLInferenceWithTimings(const std::vector<float>& audioSamples,
                                                                TdtDecoderState& decoderState,
                                                                const WindowDecodeOptions& options,
                                                                std::stop_token stop) {
    std::vector<WindowInferenceResult> results = executeMLInferencesTogether({{&audioSamples, &decoderState, options}},
                                                                            std::move(stop));
    return std::move(results.front());
}

// Encodes every window first, in order, then decodes them all with one decoder. The snapshot is
// taken once, so all windows use the same models even if the models are replaced meanwhile.
std::vector<WindowInferenceResult> AsrManager::executeMLInferencesTogether(const std::vector<WindowJob>& windows,
                                                                           std::stop_token stop) {
    const std::shared_ptr<const Snapshot> fields = snapshot();
    const Snapshot& models = *fields;
    if (!models.preprocessor) throw ASRError::notInitialized();
    // Held through encoding and decoding, so a second caller waits until this whole batch has
    // finished.
    const std::lock_guard pipeline(pipelineMutex_);
    std::vector<EncodedWindow> encoded;
    encoded.reserve(windows.size());
    for (const WindowJob& window : windows)
        encoded.push_back(encodeWindow(models, *window.audioSamples, window.options, stop));

    // Checked only after encoding, so a missing decoder or joint is reported after the
    // preprocessor and encoder have already run.
    if (!models.bundle || !models.decoder || !models.joint) throw ASRError::notInitialized();
    ASRConfig decoding;
    std::vector<TdtWindow> decodeWindows;
    decodeWindows.reserve(windows.size());
    // Entry i pairs the i-th encoded window with the i-th job's state and options. Results are
    // therefore matched to windows by index.
    for (std::size_t i = 0; i < windows.size(); ++i)
        decodeWindows.push_back({.encoderOutput = encoded[i].encoderOutput,
                                 .encoderSequenceLength = encoded[i].encoderSequenceLength,
                                 .actualAudioFrames = encoded[i].actualFrames,
                                 .state = windows[i].decoderState,
                                 .options = decodeOptions(models, windows[i].options, decoding)});
    TdtModelInference inference;
    inference.predictionOptions = AsrModels::optimizedPredictionOptions();
    // Decoding uses the optimized prediction options, not the predictionOptions_ that the
    // preprocessor and encoder use.
    TdtDecoderV3 decoder(decoding, std::move(inference), AppLogger("TDT"));
    // The decoder and joint run a few small products per frame and token: shared among threads, each costs more
    // in hand-overs than it saves (a real-size window's decoding took 2.5 times as long on four threads as on
    // one), so decoding keeps to the calling thread. Several windows decode in step, their joint evaluations
    // made together.
    const coreml::ThreadCountScope oneThread(1);
    std::vector<WindowInferenceResult> results;
    results.reserve(windows.size());
    if (decodeWindows.size() == 1) {
        const TdtWindow& w = decodeWindows.front();
        results.push_back({decoder.decodeWithTimings(w.encoderOutput, w.encoderSequenceLength, w.actualAudioFrames,
                                                     *models.decoder, *models.joint, *w.state, w.options,
                                                     std::move(stop)),
                           w.encoderSequenceLength});
        return results;
    }
    std::vector<TdtHypothesis> hypotheses =
        decoder.decodeTogether(decodeWindows, *models.decoder, *models.joint, std::move(stop));
    // Each hypothesis is paired by index with its window's encoder sequence length.
    for (std::size_t i = 0; i < hypotheses.size(); ++i)
        results.push_back({std::move(hypotheses[i]), decodeWindows[i].encoderSequenceLength});
    return results;
}

// Zero-pads up to the next multiple of 1280, but only when alignment is allowed and the padded
// length still fits one window. Otherwise the samples are copied unchanged with their own length.
// For example, 4801 samples become 5120, while 5120 stays 5120 because m equals n.
AsrManager::FrameAlignedAudio AsrManager::frameAlignedAudio(const std::vector<float>& samples, bool allowAlignment) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t m = (n + 1279) / 1280 * 1280;
    if (allowAlignment && m > n && m <= singleWindowSamples) {
        std::vector<float> aligned = samples;
        aligned.resize(static_cast<std::size_t>(m), 0.0f);
        return {std::move(aligned), m};
    }
    return {samples, n};
}

// Reads the vocabulary from the current snapshot and delegates to the static form.
std::string AsrManager::convertTokensToText(const std::vector<int>& ids) const {
    return convertTokensToText(snapshot()->vocabulary, ids);
}

// Concatenates the pieces of ids found in the vocabulary and skips unknown ids. It then turns
// markers into spaces and trims spaces and tabs at both ends. For example, pieces marker+"Hi" and
// marker+"there" give " Hi there", then "Hi there". Text that is all blank returns empty.
std::string AsrManager::convertTokensToText(const AsrVocabulary& vocabulary, const std::vector<int>& ids) {
    if (ids.empty()) return {};
    std::string text;
    for (const int id : ids)
        if (const auto piece = vocabulary.find(id); piece != vocabulary.end()) text += piece->second;
    text = replacingWordMarkers(text);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads the delay from the environment on every call and defaults to 1. Only an optional sign
// followed by digits is accepted; anything else gives 1, including spaces or a value outside int.
// For example, "-2" gives -2 and "3x" gives 1.
int AsrManager::emissionDelayFrames() {
    const auto value = foundation::environment::get("TDT_EMISSION_DELAY_FRAMES");
    if (!value || value->empty()) return 1;
    std::string_view digits = *value;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 1;
    long long parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // A run of digits too long for long long makes from_chars report an error, which also falls
    // back to 1.
    if (error != std::errc() || end != digits.data() + digits.size()) return 1;
    if (negative) parsed = -parsed;
    if (parsed < std::numeric_limits<int>::min() || parsed > std::numeric_limits<int>::max()) return 1;
    return static_cast<int>(parsed);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& ids, const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
    return createTokenTimings(snapshot()->vocabulary, ids, timestamps, confidences, tokenDurations);
}

// Builds timings from the decoder's parallel arrays. ids, timestamps and confidences must have
// equal, non-zero length, otherwise the result is empty; durations may be empty.
std::vector<TokenTiming> AsrManager::createTokenTimings(const AsrVocabulary& vocabulary, const std::vector<int>& ids,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) {
    if (ids.empty() || timestamps.size() != ids.size() || confidences.size() != ids.size()) return {};
    const bool durationsKnown = !tokenDurations.empty();
    // Without durations, every token gets 0, so its end comes from the next token's start below.
    const std::vector<int> durations = durationsKnown ? tokenDurations : std::vector<int>(ids.size(), 0);
    struct Entry {
        int id, timestamp;
        float confidence;
        int duration;
    };
    std::vector<Entry> entries;
    // If durations are given but are shorter than ids, only the first durations.size() tokens get
    // timings.
    const std::size_t count = std::min({ids.size(), timestamps.size(), confidences.size(), durations.size()});
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back({ids[i], timestamps[i], confidences[i], durations[i]});
    // A stable sort keeps the emission order of tokens that share a timestamp.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });

    const long long delay = emissionDelayFrames();
    // Frames become seconds at 0.08 each after the delay is subtracted, clamped at zero. With
    // delay 1, timestamp 10 starts at 0.72 s and timestamp 0 starts at 0.0 s.
    const auto seconds = [&](int timestamp) {
        return static_cast<double>(std::max<long long>(static_cast<long long>(timestamp) - delay, 0)) * 0.08;
    };
    std::vector<TokenTiming> timings;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const double start = seconds(e.timestamp);
        double end;
        // A known duration of at least one frame gives duration×0.08 s. Otherwise the last token
        // gets one frame, and any other token runs to the next token's start, at least one frame
        // later. For example, starts 0.72 then 0.72 give end 0.80, and starts 0.72 then 1.20 give
        // end 1.20.
        if (durationsKnown && e.duration >= 1)
            end = start + std::max(static_cast<double>(e.duration) * 0.08, 0.08);
        else if (i + 1 == entries.size())
            end = start + 0.08;
        else
            end = std::max(start + 0.08, seconds(entries[i + 1].timestamp));
        end = std::max(end, start + 0.001);
        const auto piece = vocabulary.find(e.id);
        // Unknown ids still get a timing, labelled by number, such as "token_9000".
        std::string token = piece != vocabulary.end() ? piece->second : "token_" + std::to_string(e.id);
        timings.push_back({replacingWordMarkers(token), e.id, start, end, e.confidence});
    }
    return timings;
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
    return calculateConfidence(logger, tokenCount, isEmpty, tokenConfidences);
}

// Returns the mean token confidence clamped to [0.1, 1]. Empty text gives 0.1, and a missing or
// mismatched confidence list gives 0.5 with a warning. For example, 0.9, 0.6 and 0.0 average to
// 0.5, and 1.2 with 1.0 averages to 1.1, which clamps to 1.0.
float AsrManager::calculateConfidence(const AppLogger& logger, int tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) {
    if (isEmpty) return 0.1f;
    if (tokenConfidences.empty() || static_cast<int>(tokenConfidences.size()) != tokenCount) {
        logger.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    const float mean = std::accumulate(tokenConfidences.begin(), tokenConfidences.end(), 0.0f) /
                       static_cast<float>(tokenCount);
    // Undefined confidences make no confident result.
    if (std::isnan(mean)) return 0.1f;
    return std::max(std::min(mean, 1.0f), 0.1f);
}

// Strips from the front of current the tokens that repeat the end of previous. First it drops one
// repeated punctuation token at the seam. Then it looks for an exact suffix-prefix overlap up to
// maxOverlap, and failing that, for a bounded substring match. Returns the remainder and the total
// count removed.
AsrManager::DedupResult AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                 const std::vector<int>& current,
                                                                 int maxOverlap) const {
    std::vector<int> remaining = current;
    int removed = 0;
    const auto& punctuation = ASRConstants::punctuationTokens;
    // For example, if previous ends with punctuation id p and current starts with p, that p is
    // dropped and counted as one, before the overlap searches run on the rest.
    if (!previous.empty() && !remaining.empty() && previous.back() == remaining.front() &&
        std::find(punctuation.begin(), punctuation.end(), remaining.front()) != punctuation.end()) {
        remaining.erase(remaining.begin());
        removed = 1;
    }
    const auto same = [](int a, int b) { return a == b; };
    if (const auto match = SequenceMatcher::findSuffixPrefixMatch(previous, remaining, maxOverlap, same)) {
        logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
        remaining.erase(remaining.begin(), remaining.begin() + match->length);
        // An exact overlap skips the bounded search. The count includes the punctuation token if
        // one was dropped.
        return {std::move(remaining), removed + static_cast<int>(match->length)};
    }
    const int boundary = config_.tdtConfig.boundarySearchFrames;
    const std::int64_t searchLength = std::min<std::int64_t>(static_cast<std::int64_t>(previous.size()), 15);
    if (const auto match = SequenceMatcher::findBoundedSubstringMatch(previous, remaining, searchLength, boundary, same)) {
        logger.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                     " at currStart=" + std::to_string(match->rightStartIndex) +
                     " (boundarySearch=" + std::to_string(boundary) + ")");
        // Everything up to the end of the match is dropped, including tokens before it. A match of
        // length 3 starting at index 2 removes 5 tokens.
        const std::int64_t drop = match->rightStartIndex + match->length;
        remaining.erase(remaining.begin(), remaining.begin() + drop);
        removed += static_cast<int>(drop);
    }
    return {std::move(remaining), removed};
}

} // namespace solvane
