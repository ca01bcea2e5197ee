// Transcribes one whole utterance with Paraformer large, a non-autoregressive recognizer: preprocessor
// features (at most 512 frames) go through the encoder in a bucket of 128, 256 or 512 frames, the
// CIF-alphas model weighs each encoder frame, integrate-and-fire sums the weighted frames into one
// embedding per token, and the decoder gives one row of logits per token (at most 128), read greedily.
// One transcription at a time per recognizer; it keeps no state between calls.
#pragma once

#include "Solvane/ASR/Paraformer/ParaformerCif.hpp"
#include "Solvane/ASR/Paraformer/ParaformerModels.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace solvane {

class ParaformerManager final {
  public:
    explicit ParaformerManager(ParaformerModels models);

    // Downloads (when missing) and loads the precision's model set.
    static std::unique_ptr<ParaformerManager> load(ParaformerPrecision precision,
                                                   const ProgressHandler& progressHandler = {});

    // The file decoded, mixed to mono and resampled to 16 kHz, then transcribed. Throws the converter's
    // errors.
    std::string transcribe(const std::filesystem::path& audioURL);
    // 16 kHz mono samples. Throws ASRError.processingFailed for a missing or too small model output and the
    // runtime's errors.
    std::string transcribe(std::span<const float> audio);

    // The arg-max of each of the first `tokenCount` rows of logits [1, K, V]; ids below 3 (blank, start,
    // end) and ids without a piece give nothing, repeats are kept.
    static std::string decode(std::shared_ptr<coreml::MLMultiArray> logits, std::int64_t tokenCount,
                              const CtcVocabulary& vocabulary);

  private:
    // The encoder's first `frames` frames, and in `alphas` their weights.
    CifFrames runEncoderAndRows(const coreml::MLMultiArray& features, std::int64_t frames,
                                std::vector<float>& alphas) const;
    std::shared_ptr<coreml::MLMultiArray> runDecoder(const CifFrames& encRows, const CifFrames& embeds,
                                                     std::int64_t tokenCount) const;

    std::mutex mutex_;
    const ParaformerModels models_;
};

} // namespace solvane
