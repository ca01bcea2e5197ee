// Variational-Bayes clustering of PLDA features (VBx without transitions), started from the agglomerative
// clusters and using the PLDA psi as the across-speaker variances; with speaker-count bounds, a cluster count
// outside them is forced inside by k-means. Never fails towards its caller.
#pragma once

#include "Platform/Logging/Signposter.hpp"
#include "Solvane/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Solvane/Diarizer/Offline/Core/VBxOutput.hpp"
#include "Solvane/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace solvane {

class VBxClustering {
  public:
    VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform);

    // VBx over T rows of D features from the initial clusters (ids clamped into [0, S - 1]; none: one
    // cluster).
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;

    // refine, then, with bounds, k-means on the training rows when the number of clusters VBx kept (mixture
    // weight above 1e-7) lies outside them.
    VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                    const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::vector<std::int64_t>& initialClusters,
                                    const std::optional<SpeakerCountConstraints>& constraints) const;

    struct Result {
        std::vector<double> gamma; // T x S, row-major
        std::vector<double> pi;    // S
        std::vector<double> elbos; // one per iteration done
    };
    // The iterations on flat row-major arrays; the products go through Eigen. Throws
    // OfflineDiarizationError::processingFailed when T, S or D does not fit 32 bits.
    static Result runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
                         const std::vector<double>& phi, std::vector<double> initialGamma,
                         std::int64_t speakerCount, std::int64_t maxIterations, double epsilon, double Fa,
                         double Fb, double initSmoothing);

    // The number of clusters whose mixture weight is above 1e-7.
    static std::int64_t keptClusterCount(const std::vector<double>& pi);

  private:
    OfflineDiarizerConfig config_;
    PLDATransform pldaTransform_;
    AppLogger logger_{"OfflineVBx"};
    logging::Signposter signposter_;
};

} // namespace solvane
