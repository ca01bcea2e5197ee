#include "Solvane/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace solvane {
namespace {

const std::string kInput = "embeddings";
const std::string kOutput = "rho";

std::string describe(const std::exception& error) {
    return error.what();
}

} // namespace

PLDATransform::PLDATransform(std::shared_ptr<const OfflineModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)), psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          const std::stop_token& stop) const {
    if (embeddings.empty()) return {};
    for (const auto& embedding : embeddings) {
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration(
                "Expected " + std::to_string(embeddingDimension) + "-dim embeddings, got " +
                std::to_string(embedding.size()));
        }
    }
    try {
        performWarmup();
    } catch (const std::exception& error) {
        logger_.debug("PLDA warmup skipped due to error: " + describe(error));
    }

    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    const std::span<const std::vector<float>> all(embeddings);
    for (std::size_t start = 0; start < all.size(); start += maxBatchSize) {
        if (stop.stop_requested()) throw CancellationError();
        const std::size_t length = std::min<std::size_t>(maxBatchSize, all.size() - start);
        auto batch = transformBatch(all.subspan(start, length));
        for (auto& row : batch)
            rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<double> PLDATransform::transformOne(const std::vector<float>& embedding,
                                                const std::stop_token& stop) const {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " +
                                                            std::to_string(embedding.size()));
    }
    auto rows = transform(std::vector<std::vector<float>>{embedding}, stop);
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

void PLDATransform::performWarmup() const {
    const auto input = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
        coreml::MLMultiArrayDataType::float32);
    const std::vector<float> zeros(embeddingDimension, 0.0f);
    coreml::writeFloats(*input, zeros);
    const ZeroCopyDiarizerFeatureProvider features({{kInput, coreml::MLFeatureValue::withMultiArray(input)}});
    pldaRhoModel_->prediction(features, {});
}

std::vector<std::vector<double>>
PLDATransform::transformBatch(std::span<const std::vector<float>> batch) const {
    if (batch.empty()) return {};
    const auto n = static_cast<std::int64_t>(batch.size());
    if (n > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize(
            "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " + std::to_string(n));
    }
    const auto input =
        memoryOptimizer_->createAlignedArray({n, embeddingDimension}, coreml::MLMultiArrayDataType::float32);
    for (std::int64_t j = 0; j < n; ++j)
        memoryOptimizer_->optimizedCopy(batch[static_cast<std::size_t>(j)], *input, j * embeddingDimension);

    const ZeroCopyDiarizerFeatureProvider features({{kInput, coreml::MLFeatureValue::withMultiArray(input)}});
    const auto result = pldaRhoModel_->prediction(features, {});
    const auto rho = result ? coreml::multiArrayFeature(*result, kOutput) : nullptr;
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    const std::vector<float> values = coreml::readFloats(*rho);
    // A model that returns fewer values than asked for is refused rather than read past its output.
    if (static_cast<std::int64_t>(values.size()) < n * rhoDimension) {
        throw OfflineDiarizationError::processingFailed("PldaRho model returned " +
                                                        std::to_string(values.size()) + " values for " +
                                                        std::to_string(n) + " embeddings");
    }
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        const auto begin = values.begin() + j * rhoDimension;
        rows[static_cast<std::size_t>(j)].assign(begin, begin + rhoDimension);
    }
    return rows;
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
    if (static_cast<std::int64_t>(a.size()) != rhoDimension || a.size() != b.size()) return 0.0;
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const double denominator = std::sqrt(na) * std::sqrt(nb);
    if (!(denominator > 0.0)) return 0.0;
    return dot / denominator;
}

} // namespace solvane
