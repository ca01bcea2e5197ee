/*
 * Serves a session. It waits for texts, splits each non-blank one into chunks, and generates every
 * chunk into the shared frame stream, tagging frames with the utterance's index. The IO-model path
 * restores the voice's key-value cache for each chunk and prefills the chunk's tokens. It then
 * steps the flow LM, flow decoder and Mimi decoder once per frame until end of speech plus a
 * margin, the frame budget, a full cache or a stop request. An error ends the frame stream
 * carrying that exception.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/SessionGenerator.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowLMStep.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace solvane::PocketTtsSynthesizer {

namespace {

const AppLogger& logger() {
    static const AppLogger log("PocketTtsSession");
    return log;
}

} // namespace

void SessionGenerator::run(std::stop_token stop) {
    try {
        int utterance = 0;
        // receive returns nothing once texts are closed or stop is requested.
        while (auto text = texts.receive(stop)) {
            if (stop.stop_requested()) break;
            const auto trimmed = foundation::text::trimmingWhitespace(*text);
            // Blank texts are skipped without taking an utterance index.
            if (trimmed.empty()) continue;
            const auto chunks =
                chunkTextWithMetadata(trimmed, constants->tokenizer, maxTokensPerChunk, language);
            const int count = static_cast<int>(chunks.size());
            logger().info("Session enqueued '" + trimmed + "', " + std::to_string(count) + " chunk(s)");
            for (int i = 0; i < count && !stop.stop_requested(); ++i) {
                const auto& chunk = chunks[static_cast<std::size_t>(i)];
                if (stateModels)
                    generateChunkStateful(chunk.text, chunk.isMidSentence, i, count, utterance, stop);
                else
                    generateChunk(chunk.text, chunk.isMidSentence, i, count, utterance, stop);
            }
            ++utterance;
        }
        // Both exits close texts and finish frames so readers see the end; on failure, the caught
        // exception travels with frames->finish.
        texts.close();
        frames->finish();
    } catch (...) {
        texts.close();
        frames->finish(std::current_exception());
    }
}

void SessionGenerator::generateChunk(const std::string& text, bool isMidSentence, int chunkIndex,
                                     int chunkCount, int utteranceIndex, std::stop_token stop) {
    if (!condModel || !stepModel || !flowModel || !condLayerKeys || !flowlmLayerKeys || !voiceKVSnapshot)
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    const auto label = "Session chunk " + std::to_string(chunkIndex);
    const auto normalized = normalizeText(text, isMidSentence, language);
    logger().info(label + ": '" + normalized.text + "'");
    const auto rows = embedTokens(constants->tokenizer.encode(normalized.text), *constants);
    // Each chunk starts from a copy of the voice-only cache, so no chunk sees earlier text.
    auto cache = cloneKVCacheState(*voiceKVSnapshot);
    prefillTextRows(rows, cache, *condModel, *condLayerKeys,
                    condPrefillModel ? *condPrefillModel : *condModel, condPrefillLayerKeys, useCondPrefill);

    const int maxFrames = estimateMaxFrames(text);
    Tensor sequence =
        flowlmLayerKeys->isSplit() ? createSequenceFromLatent(constants->bosEmbedding) : createNaNSequence();
    const int stopOffset = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::optional<int> eosStep;
    for (int step = 0; step < maxFrames; ++step) {
        if (stop.stop_requested()) return;
        // The models keep 512 rows; a chunk that has filled them ends as if its budget were spent.
        if (!cache.positions.empty() &&
            cache.positions[0]->floatValue(0) >= static_cast<float>(PocketTtsConstants::kvCacheMaxLen)) {
            // Full before the first frame: the chunk cannot be spoken at all.
            if (step == 0) throw cacheFullBeforeSpeech(text);
            logger().warning(label + ": flow-LM cache full at step " + std::to_string(step) +
                             ", ending the chunk");
            return;
        }
        const auto result = runFlowLMStep(sequence, bosEmb, cache, *stepModel, *flowlmLayerKeys);
        if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            logger().info(label + " EOS at step " + std::to_string(step));
        }
        // For example, EOS at step 10 with stopOffset 3 still decodes steps 10 to 12, then returns
        // at step 13.
        if (eosStep && step >= *eosStep + stopOffset) return;
        const auto latent = flowDecode(*result.transformerOut, temperature, *flowModel, rng);
        auto samples = runMimiDecoder(latent, mimiState, *mimiModel, mimiKeys);
        frames->yield(AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        // The decoded latent becomes the next step's input.
        sequence = createSequenceFromLatent(latent);
    }
}

} // namespace solvane::PocketTtsSynthesizer
