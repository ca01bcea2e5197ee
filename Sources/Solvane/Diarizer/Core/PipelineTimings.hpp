// Wall-clock seconds of each diarization stage, with the two totals computed once at construction and
// stored (a record read from JSON keeps the totals it was written with), per-stage percentages and the
// slowest stage.
#pragma once

#include "Platform/Foundation/Json.hpp"

#include <map>
#include <string>

namespace solvane {

class PipelineTimings {
  public:
    PipelineTimings() = default;
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds,
                    double postProcessingSeconds);

    double modelCompilationSeconds = 0.0;
    double audioLoadingSeconds = 0.0;
    double segmentationSeconds = 0.0;
    double embeddingExtractionSeconds = 0.0;
    double speakerClusteringSeconds = 0.0;
    double postProcessingSeconds = 0.0;
    double totalInferenceSeconds = 0.0;  // segmentation + embedding extraction + speaker clustering
    double totalProcessingSeconds = 0.0; // the six stages

    // Stage name ("Model Compilation", ... "Post Processing") -> percent of totalProcessingSeconds; empty
    // when that total is not positive.
    std::map<std::string, double> stagePercentages() const;
    // The stage with the most seconds; a tie goes to the earlier stage, so all zeros name "Model
    // Compilation".
    std::string bottleneckStage() const;

    // The eight fields in declaration order. Writing refuses non-finite values; reading requires all eight
    // keys as numbers, ignores other keys and fails whole (nlohmann::json exceptions).
    foundation::OrderedJson toJson() const;
    static PipelineTimings fromJson(const foundation::Json& json);

    bool operator==(const PipelineTimings&) const = default;
};

} // namespace solvane
