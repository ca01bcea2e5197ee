// The manager's steps around the model stages: training selection, centroids, assignment, the per-window
// table, chunk embeddings and the embedding export.
#include "Solvane/Diarizer/Core/JsonFields.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"

#include "Platform/Foundation/Json.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace solvane {
namespace {

// Scales v to unit length in place by multiplying each value by 1/sqrt(sum of squares). For
// example, {3, 4} has squares 25 and scale 0.2, giving {0.6, 0.8}. After this, the dot product of
// two normalized vectors is their cosine similarity.
void normalize(std::vector<double>& v) {
    double squares = 0.0;
    for (const double x : v)
        squares += x * x;
    // A zero vector stays zero; a not-a-number sum makes every value not a number.
    if (!(squares > 0.0) && !std::isnan(squares)) return;
    const double scale = 1.0 / std::sqrt(squares);
    for (double& x : v)
        x *= scale;
}

// Iterates over a's length, so b must be at least as long; assignEmbeddings checks that the sizes
// are equal before calling it.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += a[i] * b[i];
    return sum;
}

// The bytes land in a fresh file beside the target, which the rename then replaces in one step.
void replaceFile(const fs::path& target, const std::string& bytes) {
    // A bare file name has no parent path, so the working directory is used, which is the folder
    // the relative target resolves to. The temporary thus sits in the same folder as the target.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device random;
    // The random number makes name clashes between exports to the same target unlikely. The
    // leading dot hides the temporary from plain directory listings on Unix-like systems.
    const fs::path temporary =
        folder / ("." + target.filename().string() + "." + std::to_string(random()) + ".tmp");
    const auto fail = [&](const char* what) {
        // When the stream left errno at 0, EIO is reported instead.
        const std::error_code code(errno ? errno : EIO, std::generic_category());
        std::error_code ignored;
        // The partial temporary is removed (its own errors ignored) before throwing, so a failure
        // leaves the target as it was.
        fs::remove(temporary, ignored);
        throw fs::filesystem_error(what, target, code);
    };
    {
        // errno is cleared first, so a non-zero value in fail() comes from the create or write
        // that just failed.
        errno = 0;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) fail("cannot create the export file");
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing pushes the buffered bytes out now, so a write failure shows in the stream state
        // checked next rather than at close, where it would go unnoticed.
        out.flush();
        if (!out) fail("cannot write the export file");
    }
    // The stream's scope has ended, so the file is closed before it is renamed.
    std::error_code renamed;
    // The rename swaps the target in one step. On failure the temporary is removed and the
    // rename's error is thrown.
    fs::rename(temporary, target, renamed);
    if (renamed) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot replace the export file", target, renamed);
    }
}

} // namespace

// Keeps index i only when every float of embedding256 is finite. For example, three embeddings
// with a NaN in the second give {0, 2}. When every embedding holds a non-finite value, all indices
// are returned instead. An empty input gives an empty list.
std::vector<std::int64_t>
OfflineDiarizerManager::selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<std::int64_t> indices;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& values = timedEmbeddings[i].embedding256;
        if (std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }))
            indices.push_back(static_cast<std::int64_t>(i));
    }
    if (indices.empty())
        for (std::size_t i = 0; i < timedEmbeddings.size(); ++i)
            indices.push_back(static_cast<std::int64_t>(i));
    return indices;
}

// The centroids come out in the order of VBx's kept speaker slots. Assignment index j therefore
// means the j-th kept slot, not slot j. An empty training set gives no centroids.
std::vector<std::vector<double>>
OfflineDiarizerManager::computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                         const VBxOutput& vbxOutput,
                                         const std::vector<std::int64_t>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    // Only a count correction that actually produced centroids short-circuits; wasAdjusted with no
    // centroids falls through to the gamma means.
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        std::vector<std::size_t> active;
        for (std::size_t s = 0; s < vbxOutput.pi.size(); ++s)
            if (vbxOutput.pi[s] > 1e-7) active.push_back(s);
        if (!active.empty()) {
            // The dimension comes from the first training embedding. Shorter embeddings contribute
            // only their prefix, and longer ones are cut.
            const std::size_t D = trainingEmbeddings.front().size();
            // Only rows present in both lists count, so a gamma shorter than the training set
            // leaves the later embeddings out.
            const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
            std::vector<std::vector<double>> centroids;
            for (const std::size_t s : active) {
                std::vector<double> centroid(D, 0.0);
                double weight = 0.0;
                // Each centroid is a weighted mean. For example, weights 0.75 and 0.25 on
                // embeddings {1, 0} and {0, 1} give 0.75·{1,0} + 0.25·{0,1} over weight 1, which
                // is {0.75, 0.25}.
                for (std::size_t t = 0; t < rows; ++t) {
                    const auto& row = vbxOutput.gamma[t];
                    // A gamma row too short for slot s counts as weight 0. The !(g > 0) test then
                    // skips zero, negative and NaN weights alike.
                    const double g = s < row.size() ? row[s] : 0.0;
                    if (!(g > 0.0)) continue;
                    const auto& embedding = trainingEmbeddings[t];
                    for (std::size_t i = 0; i < std::min(D, embedding.size()); ++i)
                        centroid[i] += g * embedding[i];
                    weight += g;
                }
                if (weight > 0.0) {
                    for (double& x : centroid)
                        x /= weight;
                } else {
                    // A kept slot with no positive weight gets a zero centroid. normalize leaves
                    // it zero, so it scores 0 against every feature in assignEmbeddings.
                    std::fill(centroid.begin(), centroid.end(), 0.0);
                }
                centroids.push_back(std::move(centroid));
            }
            return centroids;
        }
    }
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

// std::map orders by label, so centroid j belongs to the j-th smallest label, not to label j. For
// example, labels {5, 2, 5} give the centroid of label 2 first, then label 5 as the mean of rows 0
// and 2.
std::vector<std::vector<double>>
OfflineDiarizerManager::computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                     const std::vector<std::int64_t>& clusters) {
    if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
    std::map<std::int64_t, std::pair<std::vector<double>, std::size_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto [entry, added] = sums.try_emplace(clusters[i]);
        auto& [sum, count] = entry->second;
        // The first row of a label fixes the sum's length; later rows of that label contribute
        // only up to it.
        if (added) sum.assign(embeddings[i].size(), 0.0);
        for (std::size_t j = 0; j < std::min(sum.size(), embeddings[i].size()); ++j)
            sum[j] += embeddings[i][j];
        ++count;
    }
    std::vector<std::vector<double>> centroids;
    for (auto& [label, entry] : sums) {
        for (double& x : entry.first)
            x /= static_cast<double>(entry.second);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

// The dimension comes from the first row, and every position is divided by the full row count. For
// example, rows {1, 2} and {3} sum to {4, 2} and give {2, 1}.
std::vector<std::vector<double>>
OfflineDiarizerManager::computeFallbackCentroids(const std::vector<std::vector<double>>& rows) {
    if (rows.empty()) return {};
    std::vector<double> mean(rows.front().size(), 0.0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < std::min(mean.size(), row.size()); ++i)
            mean[i] += row[i];
    for (double& x : mean)
        x /= static_cast<double>(rows.size());
    return {std::move(mean)};
}

// Both sides are normalized, so each score is a cosine similarity. For example, the feature {1, 0}
// against centroids {0, 2} and {3, 0} scores 0 and 1, so it is assigned 1. With no centroids every
// feature gets 0.
std::vector<std::int64_t>
OfflineDiarizerManager::assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                         const std::vector<std::vector<double>>& centroids) {
    if (embeddingFeatures.empty()) return {};
    if (centroids.empty()) return std::vector<std::int64_t>(embeddingFeatures.size(), 0);
    std::vector<std::vector<double>> units = centroids;
    for (auto& centroid : units)
        normalize(centroid);
    std::vector<std::int64_t> assignments;
    assignments.reserve(embeddingFeatures.size());
    std::vector<double> feature;
    for (const auto& raw : embeddingFeatures) {
        feature = raw;
        normalize(feature);
        double best = -std::numeric_limits<double>::infinity();
        std::int64_t bestIndex = 0;
        for (std::size_t j = 0; j < units.size(); ++j) {
            const auto& centroid = units[j];
            // A size mismatch or an empty feature scores 0 rather than reading out of range.
            // Because the comparison is strict, a tie keeps the earlier centroid. A NaN score
            // never beats best, so a feature that scores NaN everywhere keeps index 0.
            const double score =
                centroid.size() != feature.size() || feature.empty() ? 0.0 : dot(feature, centroid);
            if (score > best) {
                best = score;
                bestIndex = static_cast<std::int64_t>(j);
            }
        }
        assignments.push_back(bestIndex);
    }
    return assignments;
}

// Rows are windows and columns are local speaker slots, all starting at -2. Each embedding writes
// its assignment into its (chunkIndex, speakerIndex) cell. Out-of-range cells and assignments
// outside [0, clusterCount) are skipped. A later embedding for the same cell overwrites an earlier
// one. For example, 2 chunks, 3 slots and one embedding at (1, 2) assigned 0 give
// {{-2,-2,-2},{-2,-2,0}}.
std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
    // Negative counts are clamped to 0, giving an empty table.
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numChunks));
    const auto columns = static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers));
    std::vector<std::vector<std::int64_t>> table(rows, std::vector<std::int64_t>(columns, -2));
    for (std::size_t i = 0; i < std::min(timedEmbeddings.size(), assignments.size()); ++i) {
        const std::int64_t c = timedEmbeddings[i].chunkIndex;
        const std::int64_t s = timedEmbeddings[i].speakerIndex;
        const std::int64_t a = assignments[i];
        if (c < 0 || static_cast<std::size_t>(c) >= rows || s < 0 || static_cast<std::size_t>(s) >= columns ||
            a < 0 || a >= clusterCount)
            continue;
        table[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)] = a;
    }
    return table;
}

std::vector<ChunkEmbedding>
OfflineDiarizerManager::buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                   const std::vector<std::int64_t>& assignments,
                                                   const AppLogger& logger) {
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" +
                       std::to_string(timedEmbeddings.size()) + ") != assignments.count (" +
                       std::to_string(assignments.size()) + "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> chunks;
    chunks.reserve(timedEmbeddings.size());
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& e = timedEmbeddings[i];
        // Assignment 0 becomes "S1". A negative assignment is not filtered here, so -1 would give
        // "S0".
        chunks.push_back({"S" + std::to_string(assignments[i] + 1), e.chunkIndex, e.speakerIndex, e.startTime,
                          e.endTime, e.embedding256, e.rho128});
    }
    return chunks;
}

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments,
                                              const std::string& path) const {
    using namespace jsonfields;
    // This record name is passed to the finite checks so that their errors say which record held
    // the bad value.
    constexpr const char* record = "ExportPayload";
    foundation::OrderedJson payloads = foundation::OrderedJson::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        foundation::OrderedJson payload = foundation::OrderedJson::object();
        // OrderedJson keeps insertion order, so each object's keys appear in the file in the order
        // written here.
        payload["chunkIndex"] = e.chunkIndex;
        payload["speakerIndex"] = e.speakerIndex;
        payload["startFrame"] = e.startFrame;
        payload["endFrame"] = e.endFrame;
        // Every value is checked while the document is built, before the file is touched, so a
        // rejected value leaves any earlier file in place.
        payload["startTime"] = finite(e.startTime, record, "startTime");
        payload["endTime"] = finite(e.endTime, record, "endTime");
        payload["embedding256"] = finiteArray(e.embedding256, record, "embedding256");
        payload["rho128"] = finiteArray(e.rho128, record, "rho128");
        // Embeddings beyond the end of assignments get cluster -1.
        payload["cluster"] = i < assignments.size() ? assignments[i] : std::int64_t{-1};
        payloads.push_back(std::move(payload));
    }
    // dump() with no indent writes compact JSON on one line.
    replaceFile(fs::path(path), payloads.dump());
    logger_.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

} // namespace solvane
