/*
 * Validates speaker embeddings, runs one warm-up prediction, then feeds the embeddings to the rho
 * model in chunks of at most maxBatchSize and collects one rho row per embedding, in input order.
 * transform owns the batching loop and hands transformBatch a single input array that later chunks
 * can reuse. transformOne is a one-element call into transform. score compares two rho rows by
 * cosine similarity and needs no model. Model and output errors propagate as
 * OfflineDiarizationError; only warm-up failures are absorbed.
 */
#include "Solvane/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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
    // Returning before the warm-up means an empty list never touches the model.
    if (embeddings.empty()) return {};
    // A wrong-sized embedding anywhere in the list fails the call before the warm-up or any batch
    // runs.
    for (const auto& embedding : embeddings) {
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration(
                "Expected " + std::to_string(embeddingDimension) + "-dim embeddings, got " +
                std::to_string(embedding.size()));
        }
    }
    // Warm-up errors are logged and swallowed; errors from the real batches below are not caught
    // here.
    try {
        performWarmup();
    } catch (const std::exception& error) {
        logger_.debug("PLDA warmup skipped due to error: " + describe(error));
    }

    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    // Shared across batches. For example, 70 embeddings give batches of 32, 32 and 6: the array
    // made for the first is reused for the second and remade for the last, whose row count
    // differs.
    std::shared_ptr<coreml::MLMultiArray> input;
    const std::span<const std::vector<float>> all(embeddings);
    for (std::size_t start = 0; start < all.size(); start += maxBatchSize) {
        // Checked only between batches, so a stop requested during a prediction takes effect at
        // the next batch boundary.
        if (stop.stop_requested()) throw CancellationError();
        const std::size_t length = std::min<std::size_t>(maxBatchSize, all.size() - start);
        transformBatch(all.subspan(start, length), input, rows);
    }
    return rows;
}

std::vector<double> PLDATransform::transformOne(const std::vector<float>& embedding,
                                                const std::stop_token& stop) const {
    // Checked here as well so the error message speaks of a single embedding.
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
    memoryOptimizer_->optimizedCopy({}, *input, 0, true); // a reused array keeps its old contents
    const ZeroCopyDiarizerFeatureProvider features({{kInput, coreml::MLFeatureValue::withMultiArray(input)}});
    // The prediction's result is not read.
    pldaRhoModel_->prediction(features, {});
}

void PLDATransform::transformBatch(std::span<const std::vector<float>> batch,
                                   std::shared_ptr<coreml::MLMultiArray>& input,
                                   std::vector<std::vector<double>>& rows) const {
    if (batch.empty()) return;
    const auto n = static_cast<std::int64_t>(batch.size());
    if (n > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize(
            "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " + std::to_string(n));
    }
    // Every embedding holds exactly one row's values (checked by the caller), so a reused array is
    // overwritten whole and needs no clearing.
    if (!input || input->shape().front() != n) {
        input = memoryOptimizer_->createAlignedArray({n, embeddingDimension},
                                                     coreml::MLMultiArrayDataType::float32);
    }
    // The fast path writes row j straight at float offset j*256. Otherwise each row is copied
    // through the memory optimizer at the same logical offset.
    if (input->dataType() == coreml::MLMultiArrayDataType::float32 && input->isContiguous()) {
        auto* to = static_cast<float*>(input->dataPointer());
        for (std::int64_t j = 0; j < n; ++j)
            std::memcpy(to + j * embeddingDimension, batch[static_cast<std::size_t>(j)].data(),
                        embeddingDimension * sizeof(float));
    } else {
        for (std::int64_t j = 0; j < n; ++j)
            memoryOptimizer_->optimizedCopy(batch[static_cast<std::size_t>(j)], *input,
                                            j * embeddingDimension);
    }

    const ZeroCopyDiarizerFeatureProvider features({{kInput, coreml::MLFeatureValue::withMultiArray(input)}});
    const auto result = pldaRhoModel_->prediction(features, {});
    // Either a null result or no "rho" array from multiArrayFeature ends in processingFailed.
    const auto rho = result ? coreml::multiArrayFeature(*result, kOutput) : nullptr;
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // A model that returns fewer values than asked for is refused rather than read past its output.
    if (rho->count() < n * rhoDimension) {
        throw OfflineDiarizationError::processingFailed("PldaRho model returned " +
                                                        std::to_string(rho->count()) + " values for " +
                                                        std::to_string(n) + " embeddings");
    }
    // A contiguous float output is widened in place; anything else is read out first.
    std::vector<float> converted;
    const float* values = nullptr;
    if (rho->dataType() == coreml::MLMultiArrayDataType::float32 && rho->isContiguous()) {
        values = static_cast<const float*>(rho->dataPointer());
    } else {
        converted = coreml::readFloats(*rho);
        values = converted.data();
    }
    // Row j takes values [j*128, (j+1)*128), and values past n*128 are ignored; a batch of 6 reads
    // the first 768.
    for (std::int64_t j = 0; j < n; ++j)
        rows.emplace_back(values + j * rhoDimension, values + (j + 1) * rhoDimension);
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
    // Mismatched or non-128 lengths give 0 rather than throwing.
    if (static_cast<std::int64_t>(a.size()) != rhoDimension || a.size() != b.size()) return 0.0;
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const double denominator = std::sqrt(na) * std::sqrt(nb);
    // The negated test also sends a NaN denominator to 0. Otherwise the result lies in [-1, 1] up
    // to rounding: b = a gives 1, and b = -a gives -1.
    if (!(denominator > 0.0)) return 0.0;
    return dot / denominator;
}

} // namespace solvane
