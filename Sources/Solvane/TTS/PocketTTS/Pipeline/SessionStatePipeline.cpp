// The stateful pipeline of a session: the engine and the voice snapshot, made at the first chunk, and the
// generation of one chunk with the engine (noise drawn here before every generate call).
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/SessionGenerator.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace solvane::PocketTtsSynthesizer {

namespace {

// Floats per embedding row; BOS, prompt and token rows are all laid out in steps of this width, so
// n rows take n * kRow floats.
constexpr int kRow = PocketTtsConstants::embeddingDim;

// Made once, on first call, and shared by every log line of this file.
const AppLogger& logger() {
    static const AppLogger log("PocketTtsSession");
    return log;
}

// Drops the fraction toward zero for log lines, so a position of 137.0 prints as "137".
std::string whole(float value) {
    return std::to_string(static_cast<long long>(value));
}

} // namespace

// Built on first use for the session's language and returned as is afterwards. With no state
// models it throws and keeps nothing, so a later call tries again.
PocketTtsStateEngine& SessionGenerator::stateEngine() {
    if (stateEngineRef) return *stateEngineRef;
    if (!stateModels)
        throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
    stateEngineRef = std::make_unique<PocketTtsStateEngine>(*stateModels, transformerLayers(language));
    return *stateEngineRef;
}

// The state every chunk restarts from, made once and kept. It is converted from the voice's own
// cache snapshot when there is one, captured from an all-zero state when there is no prompt, and
// otherwise computed by prefilling the engine. A throw keeps nothing, so the next chunk tries
// again.
const PocketTtsStateEngine::Fp16Snapshot&
SessionGenerator::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
    if (stateVoiceSnapshotRef) return *stateVoiceSnapshotRef;
    if (!stateVoiceData) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
    const auto& voice = *stateVoiceData;
    PocketTtsStateEngine::Fp16Snapshot snapshot;
    if (voice.cacheSnapshot) {
        snapshot = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, transformerLayers(language));
    } else if (voice.promptLength < 1) {
        engine.resetToZero();
        snapshot = engine.captureSnapshot();
    } else {
        if (!constants->bosBeforeVoice)
            throw PocketTTSError::processingFailed("PocketTTS cloned-voice prefill requires bos_before_voice "
                                                   "constant. Re-download the language pack.");
        const auto& bos = *constants->bosBeforeVoice;
        if (bos.size() != static_cast<std::size_t>(kRow))
            throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bos.size()) +
                                                   " floats, expected " + std::to_string(kRow));
        // A prompt shorter than its frame count is never read past its end.
        const auto promptFloats = static_cast<std::size_t>(voice.promptLength) * kRow;
        if (voice.audioPrompt.size() < promptFloats)
            throw PocketTTSError::processingFailed("voice prompt has " +
                                                   std::to_string(voice.audioPrompt.size()) +
                                                   " floats, expected " + std::to_string(promptFloats));
        // The BOS row comes first, then the prompt frames: a prompt length of 10 gives 11 * kRow
        // floats, prefilled as 11 rows.
        std::vector<float> flat;
        flat.reserve(kRow + promptFloats);
        flat.insert(flat.end(), bos.begin(), bos.end());
        flat.insert(flat.end(), voice.audioPrompt.begin(),
                    voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptFloats));
        engine.resetToZero();
        engine.prefill(flat, voice.promptLength + 1);
        snapshot = engine.captureSnapshot();
    }
    stateVoiceSnapshotRef = std::move(snapshot);
    logger().info("Session state voice snapshot ready at position " + whole(stateVoiceSnapshotRef->position));
    return *stateVoiceSnapshotRef;
}

// The platform is checked before any engine is built. Then the engine and the voice snapshot are
// made or reused, the chunk's token rows are prefilled after the voice, and one decoded frame is
// yielded per step.
void SessionGenerator::generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex,
                                             int chunkCount, int utteranceIndex, std::stop_token stop) {
    if (!PocketTtsModelStore::supportsStatefulModels())
        throw PocketTTSError::processingFailed("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
    auto& engine = stateEngine();
    const auto& snapshot = stateVoiceFp16Snapshot(engine);
    const auto label = "Session chunk " + std::to_string(chunkIndex) + " (state)";
    const auto normalized = normalizeText(text, isMidSentence, language);
    logger().info(label + ": '" + normalized.text + "'");
    // Tokens come from the normalised text, while the frame budget below is counted on the raw
    // chunk text.
    const auto rows = embedTokens(constants->tokenizer.encode(normalized.text), *constants);
    // Token rows are laid end to end in one buffer, the form prefill takes together with its row
    // count.
    std::vector<float> flat;
    flat.reserve(rows.size() * kRow);
    for (const auto& row : rows)
        flat.insert(flat.end(), row.begin(), row.end());

    engine.reset(snapshot); // every chunk starts from the voice alone
    engine.prefill(flat, static_cast<int>(rows.size()));
    logger().info("State KV prefilled to position " + whole(engine.position()));

    const int maxFrames = estimateMaxFrames(text);
    const int stopOffset = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::vector<float> sequence = constants->bosEmbedding;
    std::optional<int> eosStep;
    // The first step whose EOS logit passes the threshold is recorded, and frames go on for
    // stopOffset more steps. With EOS at step 40 and an offset of 3, steps 40, 41 and 42 are
    // yielded and the chunk returns at 43. Without EOS it ends at maxFrames.
    for (int step = 0; step < maxFrames; ++step) {
        if (stop.stop_requested()) return;
        // The cache has 512 rows; a chunk that has filled them ends as if its budget were spent.
        if (engine.position() >= static_cast<float>(PocketTtsConstants::kvCacheMaxLen)) {
            // Full before the first frame: the chunk cannot be spoken at all.
            if (step == 0) throw cacheFullBeforeSpeech(text);
            logger().warning(label + ": flow-LM cache full at step " + std::to_string(step) +
                             ", ending the chunk");
            return;
        }
        // Noise comes from the session's generator before each frame, so the number of draws in
        // one chunk shifts the noise of every later chunk and utterance.
        const auto noise = drawFlowNoise(temperature, rng);
        const auto frame = engine.generateFrame(sequence, noise);
        if (frame.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            logger().info(label + " EOS at step " + std::to_string(step));
        }
        if (eosStep && step >= *eosStep + stopOffset) return;
        // mimiState carries over from frame to frame and from chunk to chunk, so frames must be
        // decoded in order.
        auto samples = runMimiDecoder(frame.latent, mimiState, *mimiModel, mimiKeys);
        frames->yield(AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        sequence.assign(frame.latent.begin(), frame.latent.end());
    }
}

} // namespace solvane::PocketTtsSynthesizer
