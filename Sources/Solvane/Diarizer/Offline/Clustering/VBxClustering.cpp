/*
 * Refines a warm-start clustering with variational Bayes. refine packs the features into one flat
 * matrix, turns the initial labels into one-hot responsibilities, and calls runVBx. runVBx
 * alternates speaker-model statistics with new responsibilities gamma and weights pi until the
 * evidence bound settles, and each frame's hard label is then its most likely speaker.
 * refineWithConstraints compares the number of speakers that kept weight with the bounds and,
 * outside them, relabels with seeded k-means at the nearest bound.
 */
#include "Solvane/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include "Solvane/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

// The products are small (T x 20 x 128): OpenMP threads only wait on a busy machine.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace solvane {
namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<RowMajor>;
using ConstMatrixMap = Eigen::Map<const RowMajor>;
using VectorMap = Eigen::Map<Eigen::VectorXd>;

// The natural logarithm of 2 pi, used in each frame's Gaussian log-normaliser G.
constexpr double kLn2Pi = 1.8378770664093453;

bool finitePositive(double x) {
    return std::isfinite(x) && x > 0.0;
}

VBxOutput emptyOutput() {
    return {};
}

} // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform)
    : config_(std::move(config)), pldaTransform_(std::move(pldaTransform)),
      signposter_(AppLogger::defaultSubsystem, "PointsOfInterest") {}

// Counts the speakers whose weight is above 1e-7; any lower weight counts as dropped.
std::int64_t VBxClustering::keptClusterCount(const std::vector<double>& pi) {
    return static_cast<std::int64_t>(std::count_if(pi.begin(), pi.end(), [](double p) { return p > 1e-7; }));
}

VBxClustering::Result VBxClustering::runVBx(const std::vector<double>& features, std::int64_t T,
                                            std::int64_t D, const std::vector<double>& phi,
                                            std::vector<double> gamma, std::int64_t S,
                                            std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                                            double initSmoothing) {
    // Sizes beyond the 32-bit range throw here, and refine catches the exception and falls back to
    // the warm start.
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    if (T > limit) throw OfflineDiarizationError::processingFailed("VBx frame count exceeds supported range");
    if (S > limit)
        throw OfflineDiarizationError::processingFailed("VBx speaker count exceeds supported range");
    if (D > limit)
        throw OfflineDiarizationError::processingFailed("VBx feature dimension exceeds supported range");
    // u is the uniform weight 1 / S, used wherever a normaliser is zero or not finite.
    const double u = 1.0 / static_cast<double>(S);
    const auto t = static_cast<std::size_t>(T), s = static_cast<std::size_t>(S),
               d = static_cast<std::size_t>(D);
    if (gamma.size() < t * s || features.size() < t * d || phi.size() < d)
        throw OfflineDiarizationError::processingFailed("VBx arrays shorter than their dimensions");

    // Every working array, allocated once.
    std::vector<double> phiFloor(d), rho(t * d), G(t), N(s), invL(s * d), F(s * d), alpha(s * d), Q(s),
        ell(t * s), L(t), logPi(s), pi(s, u);
    // Each start row becomes a softmax of initSmoothing x row, shifted by its maximum to avoid
    // overflow. With smoothing 7, a one-hot row [1, 0] becomes about [0.99909, 0.00091], and an
    // all-zero row becomes uniform. A negative smoothing skips this step and only renormalises.
    for (std::size_t r = 0; r < t; ++r) {
        double* row = gamma.data() + r * s;
        if (initSmoothing >= 0.0) {
            double m = -std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < s; ++k)
                m = std::max(m, initSmoothing * row[k]);
            double z = 0.0;
            for (std::size_t k = 0; k < s; ++k) {
                row[k] = std::exp(initSmoothing * row[k] - m);
                z += row[k];
            }
            for (std::size_t k = 0; k < s; ++k)
                row[k] = finitePositive(z) ? row[k] / z : u;
        }
        // This renormalisation also makes uniform any row whose sum is zero or not finite.
        double sum = 0.0;
        for (std::size_t k = 0; k < s; ++k)
            sum += row[k];
        for (std::size_t k = 0; k < s; ++k)
            row[k] = finitePositive(sum) ? row[k] / sum : u;
    }
    // phi is floored at 1e-12 so the square root and the per-dimension terms below stay positive.
    for (std::size_t k = 0; k < d; ++k)
        phiFloor[k] = phi[k] <= 1e-12 ? 1e-12 : phi[k];
    for (std::size_t r = 0; r < t; ++r) {
        double squares = 0.0;
        for (std::size_t k = 0; k < d; ++k) {
            const double x = features[r * d + k];
            rho[r * d + k] = x * std::sqrt(phiFloor[k]);
            squares += x * x;
        }
        // G[r] is the log density of the raw feature row under a standard normal: -0.5 (D ln 2pi +
        // |x|^2).
        G[r] = -0.5 * (static_cast<double>(D) * kLn2Pi + squares);
    }

    // The Eigen maps view the flat arrays in place, so the products below write straight into F,
    // alpha and ell.
    const ConstMatrixMap rhoM(rho.data(), T, D);
    MatrixMap gammaM(gamma.data(), T, S), FM(F.data(), S, D), alphaM(alpha.data(), S, D),
        ellM(ell.data(), T, S);
    VectorMap NV(N.data(), S);
    const double ratio = Fa / Fb;
    // At least one slot is kept, so a non-positive limit still has a valid buffer, which is
    // trimmed to zero entries.
    std::vector<double> elbos(static_cast<std::size_t>(std::max<std::int64_t>(1, maxIterations)), 0.0);
    std::size_t done = 0;
    for (std::int64_t i = 0; i < maxIterations; ++i) {
        // N[k] is speaker k's soft frame count under the gamma of the previous step.
        NV.noalias() = gammaM.colwise().sum().transpose();
        for (std::size_t k = 0; k < s; ++k)
            for (std::size_t j = 0; j < d; ++j) {
                const double denominator = 1.0 + ratio * N[k] * phiFloor[j];
                // invL[k, j] = 1 / (1 + Fa/Fb N_k phi_j). A denominator at or below 1e-12 gives
                // 1e12 instead of a division.
                invL[k * d + j] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
            }
        // F = gamma^T rho sums each speaker's responsibility-weighted features; alpha is derived
        // from it.
        FM.noalias() = gammaM.transpose() * rhoM;
        for (std::size_t k = 0; k < s * d; ++k)
            alpha[k] = ratio * invL[k] * F[k];
        for (std::size_t k = 0; k < s; ++k) {
            double q = 0.0;
            for (std::size_t j = 0; j < d; ++j)
                q += (invL[k * d + j] + alpha[k * d + j] * alpha[k * d + j]) * phiFloor[j];
            Q[k] = q;
        }
        ellM.noalias() = rhoM * alphaM.transpose();
        for (std::size_t k = 0; k < s; ++k)
            logPi[k] = std::log(std::max(pi[k], 1e-8));
        for (std::size_t r = 0; r < t; ++r) {
            double* z = ell.data() + r * s;
            double m = -std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < s; ++k) {
                // Each frame's scaled score plus log-prior is exponentiated after subtracting its
                // maximum m. The normalised values become the new gamma, and m + log(total)
                // becomes the frame's log-evidence L.
                z[k] = Fa * (z[k] - 0.5 * Q[k] + G[r]) + logPi[k];
                m = std::max(m, z[k]);
            }
            double total = 0.0;
            for (std::size_t k = 0; k < s; ++k) {
                z[k] = std::exp(z[k] - m);
                total += z[k];
            }
            double* g = gamma.data() + r * s;
            if (finitePositive(total)) {
                for (std::size_t k = 0; k < s; ++k)
                    g[k] = z[k] / total;
                L[r] = m + std::log(total);
            } else {
                // A zero or non-finite total gives that frame uniform responsibilities and m alone
                // as its log-evidence.
                for (std::size_t k = 0; k < s; ++k)
                    g[k] = u;
                L[r] = m;
            }
        }
        // The new weights are the column sums of the new gamma divided by their total.
        double P = 0.0;
        for (std::size_t k = 0; k < s; ++k) {
            double column = 0.0;
            for (std::size_t r = 0; r < t; ++r)
                column += gamma[r * s + k];
            pi[k] = column;
            P += column;
        }
        for (std::size_t k = 0; k < s; ++k)
            pi[k] = finitePositive(P) ? pi[k] / P : u;

        double elbo = 0.0;
        for (std::size_t r = 0; r < t; ++r)
            elbo += L[r];
        double prior = 0.0;
        for (std::size_t k = 0; k < s * d; ++k)
            prior += std::log(invL[k]) - invL[k] - alpha[k] * alpha[k] + 1.0;
        // The bound adds each frame's log-evidence to Fb/2 times sum(log invL - invL - alpha^2 +
        // 1) over every speaker coordinate.
        elbo += Fb / 2.0 * prior;
        elbos[static_cast<std::size_t>(i)] = elbo;
        done = static_cast<std::size_t>(i) + 1;
        // The test needs a previous bound, so at least two iterations run unless the limit is 1;
        // elbos keeps only the bounds computed.
        if (i > 0 && std::abs(elbo - elbos[static_cast<std::size_t>(i) - 1]) < epsilon) break;
    }
    elbos.resize(done);
    return {std::move(gamma), std::move(pi), std::move(elbos)};
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    const auto T = static_cast<std::int64_t>(rhoFeatures.size());
    if (T == 0) return emptyOutput();
    const auto D = static_cast<std::int64_t>(rhoFeatures.front().size());
    if (D == 0) {
        logger_.error("VBx received empty feature vectors");
        return emptyOutput();
    }
    auto interval = signposter_.beginInterval("VBx Clustering Algorithm");
    std::vector<double> phi = pldaTransform_.phiParameters();
    if (static_cast<std::int64_t>(phi.size()) != D) {
        logger_.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                        std::to_string(D) + "); falling back to identity");
        // A phi of the wrong length is replaced by ones, giving every dimension unit weight.
        phi.assign(static_cast<std::size_t>(D), 1.0);
    }
    std::map<std::int64_t, std::int64_t> histogram;
    for (const auto id : initialClusters)
        ++histogram[id];
    // S is the number of distinct initial labels, or 1 when no labels are given.
    const std::int64_t S = std::max<std::int64_t>(static_cast<std::int64_t>(histogram.size()), 1);
    std::string printed = "[";
    for (const auto& [id, count] : histogram)
        printed += (printed.size() > 1 ? ", " : "") + std::to_string(id) + ": " + std::to_string(count);
    logger_.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + printed + "]");

    const auto t = static_cast<std::size_t>(T), d = static_cast<std::size_t>(D),
               s = static_cast<std::size_t>(S);
    // A row shorter than the first counts its missing values as 0.
    std::vector<double> X(t * d, 0.0);
    for (std::size_t r = 0; r < t; ++r)
        std::copy_n(rhoFeatures[r].begin(), std::min(d, rhoFeatures[r].size()),
                    X.begin() + static_cast<std::ptrdiff_t>(r * d));
    std::vector<double> start(t * s, 0.0);
    if (initialClusters.empty()) {
        std::fill(start.begin(), start.end(), 1.0 / static_cast<double>(S));
    } else {
        // Each labelled frame gets a one-hot row whose column is the label value clamped into [0,
        // S - 1]. Frames past the label list keep all-zero rows, which the softmax start makes
        // uniform.
        for (std::size_t j = 0; j < initialClusters.size() && j < t; ++j)
            start[j * s + static_cast<std::size_t>(std::clamp<std::int64_t>(initialClusters[j], 0, S - 1))] =
                1.0;
    }

    Result result;
    try {
        result = runVBx(X, T, D, phi, start, S, config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                        config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
    } catch (const std::exception& error) {
        logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        // When an exception is caught, the warm start itself is kept as gamma, with uniform
        // weights and an empty list of bounds.
        result = {start, std::vector<double>(s, 1.0 / static_cast<double>(S)), {}};
    }

    VBxOutput out;
    out.gamma.resize(t);
    std::vector<std::int64_t> hard(t, 0);
    for (std::size_t r = 0; r < t; ++r) {
        out.gamma[r].assign(result.gamma.begin() + static_cast<std::ptrdiff_t>(r * s),
                            result.gamma.begin() + static_cast<std::ptrdiff_t>((r + 1) * s));
        // Takes the argmax with ties going to the lower index; with a single speaker the label is
        // always 0.
        std::size_t best = 0;
        for (std::size_t k = 1; k < s; ++k)
            if (out.gamma[r][k] > out.gamma[r][best]) best = k;
        hard[r] = s < 2 ? 0 : static_cast<std::int64_t>(best);
    }
    if (!result.pi.empty()) {
        const auto [lo, hi] = std::minmax_element(result.pi.begin(), result.pi.end());
        logger_.debug("VBx mixture weights \u2013 min: " + formatNumber(*lo) + ", max: " + formatNumber(*hi) +
                      ", count: " + std::to_string(S));
    } else {
        logger_.debug("VBx mixture weights unavailable");
    }
    out.pi = std::move(result.pi);
    out.hardClusters = {std::move(hard)};
    out.numClusters = S;
    out.elbos = std::move(result.elbos);
    return out;
}

VBxOutput
VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                     const std::vector<std::vector<double>>& trainingEmbeddings,
                                     const std::vector<std::int64_t>& initialClusters,
                                     const std::optional<SpeakerCountConstraints>& constraints) const {
    // refine runs in every case, and the bounds only act on its result.
    VBxOutput out = refine(rhoFeatures, initialClusters);
    if (!constraints) return out;
    // The clusters VBx kept, not the warm-start count it began with: a start of 3 that VBx collapses into 1
    // is below a lower bound of 2 even though 3 is not.
    const std::int64_t K = out.pi.empty() ? out.numClusters : keptClusterCount(out.pi);
    const std::int64_t lo = constraints->minSpeakers, hi = constraints->maxSpeakers;
    std::int64_t target = 0;
    // target is the bound that K violates: with bounds [2, 4], a K of 1 gives 2 and a K of 6 gives
    // 4.
    if (K < lo) {
        target = lo;
    } else if (K > hi) {
        target = hi;
    } else {
        return out;
    }
    logger_.info("Speaker count " + std::to_string(K) + " outside bounds [" + std::to_string(lo) + ", " +
                 std::to_string(hi) + "]; re-clustering to " + std::to_string(target));
    // k-means runs on trainingEmbeddings with 100 rounds and 10 starts from seed 0. gamma and pi
    // are left as VBx produced them.
    auto kmeans = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
    out.hardClusters = {std::move(kmeans.clusters)};
    out.centroids = std::move(kmeans.centroids);
    out.numClusters = target;
    out.wasAdjusted = true;
    // Records the kept count K, not the warm-start count S.
    out.originalClusterCount = K;
    return out;
}

} // namespace solvane
