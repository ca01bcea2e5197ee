// Projects 256-value speaker embeddings into the 128-value PLDA feature space ("rho") through the PLDA rho
// model, in batches of at most 32, and carries the PLDA psi vector that VBx uses as its Phi. A value: copies
// share the model and the memory optimizer (whose pool serves the warm-up input).
#pragma once

#include "Solvane/Diarizer/Offline/Core/OfflineModel.hpp"
#include "Solvane/Shared/ANEMemoryOptimizer.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace solvane {

class PLDATransform {
  public:
    static constexpr std::int64_t embeddingDimension = 256;
    static constexpr std::int64_t rhoDimension = 128;
    static constexpr std::int64_t maxBatchSize = 32;

    // psi is kept as given (its length is checked where it is used).
    PLDATransform(std::shared_ptr<const OfflineModel> pldaRhoModel, std::vector<double> psi);

    // One row of 128 doubles per embedding, in input order. Every embedding must hold 256 values
    // (OfflineDiarizationError::invalidConfiguration before any prediction). A zero warm-up prediction runs
    // first (its failure is only logged); `stop` is checked before every batch and throws CancellationError,
    // dropping the rows made so far. An empty list makes no model call.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               const std::stop_token& stop = {}) const;
    // The 128 doubles of one embedding.
    std::vector<double> transformOne(const std::vector<float>& embedding,
                                     const std::stop_token& stop = {}) const;

    // Cosine similarity of two rho vectors; 0 unless both hold 128 values and neither is zero. Not clamped.
    static double score(const std::vector<double>& a, const std::vector<double>& b);

    const std::vector<double>& phiParameters() const { return psi_; }

  private:
    void performWarmup() const;
    // Projects one batch and appends its rows to `rows`. `input` is the call's input array, made on first
    // use and made again only when the batch size changes (each batch overwrites all of it).
    void transformBatch(std::span<const std::vector<float>> batch,
                        std::shared_ptr<coreml::MLMultiArray>& input,
                        std::vector<std::vector<double>>& rows) const;

    std::shared_ptr<const OfflineModel> pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_{"OfflinePLDA"};
};

} // namespace solvane
