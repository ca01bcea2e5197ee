/*
 * Runs a generation over its chunks. Each chunk is normalised, tokenised and embedded, then
 * conditioned into a fresh KV cache after the voice. It is then stepped frame by frame through the
 * flow LM, the flow decoder and the Mimi decoder. A chunk ends at EOS plus an offset, at its frame
 * budget, at a full cache or on a stop request. Frames go to a callback, or into a stream that the
 * other overload finishes.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/StreamingGenerator.hpp"

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowLMStep.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace solvane::PocketTtsSynthesizer {

namespace {

const AppLogger& logger() {
    static const AppLogger log("PocketTtsSynthesizer");
    return log;
}

} // namespace

// An early stop still finishes the stream normally, because the inner call just returns; only a
// thrown error reaches the catch and ends the stream with it.
void StreamingGenerator::generate(foundation::ThrowingStream<AudioFrame>& frames, std::stop_token stop) {
    try {
        generate([&](AudioFrame frame) { frames.yield(std::move(frame)); }, stop);
        frames.finish();
    } catch (...) {
        frames.finish(std::current_exception());
    }
}

void StreamingGenerator::generate(const std::function<void(AudioFrame)>& deliver, std::stop_token stop) {
    for (int i = 0; i < chunkCount; ++i) {
        const auto& chunk = chunks[static_cast<std::size_t>(i)];
        const auto normalized = normalizeText(chunk.text, chunk.isMidSentence, language);
        logger().info("Stream chunk " + std::to_string(i + 1) + "/" + std::to_string(chunkCount) + ": '" +
                      normalized.text + "'");
        const auto ids = constants->tokenizer.encode(normalized.text);
        const auto embeddings = embedTokens(ids, *constants);
        // A new cache for each chunk: every chunk is conditioned on the voice alone, and nothing
        // carries over from the chunk before.
        auto cache = prefillKVCache(*voiceData, embeddings, constants->bosBeforeVoice, *condModel,
                                    condLayerKeys, *condPrefillModel, condPrefillLayerKeys, useCondPrefill);
        const int maxFrames = estimateMaxFrames(chunk.text);
        // The first step's input depends on the key layout: the BOS embedding as a latent for
        // split keys, else a NaN sequence.
        Tensor sequence = flowlmLayerKeys.isSplit() ? createSequenceFromLatent(constants->bosEmbedding)
                                                    : createNaNSequence();
        const int stopOffset = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
        std::optional<int> eosStep;
        for (int step = 0; step < maxFrames; ++step) {
            if (stop.stop_requested()) return;
            // The models keep 512 rows; a chunk that has filled them ends as if its budget were spent.
            if (!cache.positions.empty() &&
                cache.positions[0]->floatValue(0) >= static_cast<float>(PocketTtsConstants::kvCacheMaxLen)) {
                // Full before the first frame: the chunk cannot be spoken at all.
                if (step == 0) throw cacheFullBeforeSpeech(chunk.text);
                logger().warning("Stream chunk " + std::to_string(i + 1) + ": flow-LM cache full at step " +
                                 std::to_string(step) + ", ending the chunk");
                break;
            }
            const auto result = runFlowLMStep(sequence, bosEmb, cache, *stepModel, flowlmLayerKeys);
            if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
                eosStep = step;
                logger().info("Stream chunk " + std::to_string(i + 1) + " EOS at step " +
                              std::to_string(step));
            }
            if (eosStep && step >= *eosStep + stopOffset) break;
            const auto latent = flowDecode(*result.transformerOut, temperature, *flowModel, rng);
            auto samples = runMimiDecoder(latent, mimiState, *mimiModel, mimiKeys);
            // Step restarts at 0 in each chunk, and the chunk index here is zero-based while the
            // log counts from 1; no utterance index is set.
            deliver(AudioFrame{std::move(samples), step, i, chunkCount, std::nullopt});
            sequence = createSequenceFromLatent(latent);
        }
        if (stop.stop_requested()) return;
    }
}

} // namespace solvane::PocketTtsSynthesizer
