// One chunk of text to audio through the four Supertonic3 models: the duration predictor, the text encoder,
// the vector estimator run for a number of flow-matching steps from noise (padded to its bucket and cropped
// back), and the vocoder. Reads models and the configuration from the shared store; runs the predictions
// outside the store's lock.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coreml {
class MLModel;
}

namespace solvane {

class Supertonic3ModelStore;

// Mono samples at the configuration's sample rate and the spoken duration in seconds.
struct Supertonic3SynthesisResult {
    std::vector<float> samples;
    float duration = 0.0f;
};

class Supertonic3Synthesizer {
  public:
    // `rng` draws the starting noise; the system's generator unless a test hands in its own.
    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                           Supertonic3UnicodeProcessor processor,
                           Supertonic3UniformSource rng = Supertonic3LatentSampler::systemUniformSource());

    // One chunk. Throws Supertonic3Error: emptyText, unsupportedLanguage, notInitialized (a model the store
    // no longer holds), inferenceFailed (a failed prediction, a missing output, a duration that is not finite
    // or too long), invalidTensorShape (a style whose values do not fill its dims).
    Supertonic3SynthesisResult infer(const std::string& text, const std::string& language,
                                     const Supertonic3VoiceStyle& style, int totalSteps, float speed) const;

    // The model's outputs; a failure becomes inferenceFailed(stage, its description).
    static std::shared_ptr<coreml::MLFeatureProvider>
    predict(const std::string& stage, const coreml::MLModel& model,
            std::map<std::string, coreml::MLFeatureValue> inputs);
    // A Float32 array of the shape with the array's values (the array itself when it already is one).
    // Throws invalidTensorShape("vector_estimator", shape, "count=<n>") when the counts differ.
    static std::shared_ptr<coreml::MLMultiArray> reshape(const std::shared_ptr<coreml::MLMultiArray>& array,
                                                         const std::vector<std::int64_t>& shape);
    // Supertonic3MultiArray's builders with their errors as invalidTensorShape("tensor", shape,
    // "len=<n> (<error>)").
    static std::shared_ptr<coreml::MLMultiArray> makeInt32(const std::vector<std::int32_t>& values,
                                                           const std::vector<std::int64_t>& shape);
    static std::shared_ptr<coreml::MLMultiArray> makeFloat32(const std::vector<float>& values,
                                                             const std::vector<std::int64_t>& shape);

    const std::shared_ptr<Supertonic3ModelStore>& store() const { return store_; }

  private:
    AppLogger logger_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    Supertonic3UniformSource rng_;
};

} // namespace solvane
