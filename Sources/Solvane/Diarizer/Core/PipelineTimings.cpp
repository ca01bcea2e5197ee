/*
 * Holds the seconds of six pipeline stages plus two sums, and reports each stage's share, the
 * largest stage and a JSON form. kStageNames and stageSeconds list the stages in the same order,
 * and stagePercentages and bottleneckStage pair them by index, so a stage added to one must be
 * added to the other at the same place. toJson writes through jsonfields::finite and fromJson
 * reads through jsonfields::number, so both fail with nlohmann exceptions that name the record.
 */
#include "Solvane/Diarizer/Core/PipelineTimings.hpp"

#include "Solvane/Diarizer/Core/JsonFields.hpp"

#include <array>
#include <utility>

namespace solvane {

namespace {

constexpr const char* kRecord = "PipelineTimings";

constexpr std::array<const char*, 6> kStageNames = {"Model Compilation",  "Audio Loading",
                                                    "Segmentation",       "Embedding Extraction",
                                                    "Speaker Clustering", "Post Processing"};

std::array<double, 6> stageSeconds(const PipelineTimings& t) {
    return {t.modelCompilationSeconds,    t.audioLoadingSeconds,      t.segmentationSeconds,
            t.embeddingExtractionSeconds, t.speakerClusteringSeconds, t.postProcessingSeconds};
}

} // namespace

// Only this constructor derives the totals: stages of 1, 2, 3, 4, 5 and 6 seconds give an
// inference total of 3 + 4 + 5 = 12 and a processing total of 21.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds), audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds), embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds), postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> out;
    const double total = totalProcessingSeconds;
    // The negated test also catches NaN, for which every comparison is false; a negative total
    // likewise yields an empty map.
    if (!(total > 0.0)) return out; // also NaN
    const auto seconds = stageSeconds(*this);
    for (std::size_t i = 0; i < seconds.size(); ++i)
        out[kStageNames[i]] = seconds[i] / total * 100.0;
    return out;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto seconds = stageSeconds(*this);
    std::size_t best = 0;
    for (std::size_t i = 1; i < seconds.size(); ++i)
        if (seconds[i] > seconds[best]) best = i;
    return kStageNames[best];
}

foundation::OrderedJson PipelineTimings::toJson() const {
    using jsonfields::finite;
    foundation::OrderedJson j = foundation::OrderedJson::object();
    const std::pair<const char*, double> fields[] = {
        {"modelCompilationSeconds", modelCompilationSeconds},
        {"audioLoadingSeconds", audioLoadingSeconds},
        {"segmentationSeconds", segmentationSeconds},
        {"embeddingExtractionSeconds", embeddingExtractionSeconds},
        {"speakerClusteringSeconds", speakerClusteringSeconds},
        {"postProcessingSeconds", postProcessingSeconds},
        {"totalInferenceSeconds", totalInferenceSeconds},
        {"totalProcessingSeconds", totalProcessingSeconds},
    };
    // Keys go in the array's order; the first non-finite value throws, so no partial object is
    // ever returned.
    for (const auto& [key, value] : fields)
        j[key] = finite(value, kRecord, key);
    return j;
}

PipelineTimings PipelineTimings::fromJson(const foundation::Json& json) {
    using jsonfields::number;
    // Starts from the default zeros and overwrites every field; a missing or non-numeric key
    // throws out of the whole read.
    PipelineTimings t;
    t.modelCompilationSeconds = number(json, kRecord, "modelCompilationSeconds");
    t.audioLoadingSeconds = number(json, kRecord, "audioLoadingSeconds");
    t.segmentationSeconds = number(json, kRecord, "segmentationSeconds");
    t.embeddingExtractionSeconds = number(json, kRecord, "embeddingExtractionSeconds");
    t.speakerClusteringSeconds = number(json, kRecord, "speakerClusteringSeconds");
    t.postProcessingSeconds = number(json, kRecord, "postProcessingSeconds");
    t.totalInferenceSeconds = number(json, kRecord, "totalInferenceSeconds");
    t.totalProcessingSeconds = number(json, kRecord, "totalProcessingSeconds");
    return t;
}

} // namespace solvane
