// The door to the Supertonic3 synthesizer: initialize() fetches and loads the models of one variant and the
// unicode indexer once; synthesize() cuts the text into chunks by language, runs each through the synthesizer
// and joins their audio with short runs of silence. Safe from any thread: calls on the manager take turns,
// but a synthesis runs outside its lock, and a cleanup() meanwhile makes it fail with notInitialized when it
// next needs a model.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/Shared/TtsChunkProgress.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace solvane {

class Supertonic3ModelStore;

class Supertonic3Manager {
  public:
    // `directory`: the models root (none: <TTS cache>/Models). `rng` draws the synthesizer's starting noise;
    // the system's generator unless a test hands in its own. Loads nothing.
    explicit Supertonic3Manager(
        std::optional<std::filesystem::path> directory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::default_(),
        Supertonic3UniformSource rng = {});

    // A manager over `cacheDirectory`, initialized.
    static std::unique_ptr<Supertonic3Manager>
    downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                      coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                      Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::default_());

    bool isAvailable() const;

    // Fetches what is missing, loads the models and reads "unicode_indexer.json"; does nothing when ready.
    // Throws Supertonic3Error (downloadFailed, modelFileNotFound, corruptedModel, unicodeIndexerLoadFailed,
    // notInitialized); after a failure the manager stays not ready.
    void initialize();

    // The text in `language` spoken with `style`: the chunks' samples joined by silenceDuration seconds of
    // zeros, and the summed duration. Refuses a negative totalSteps, a speed that is not finite and a
    // silenceDuration that is negative, not finite or too long for a sample count, before any model runs
    // (inferenceFailed, stage "synthesize"). Chunks left empty by the text preparation (only emoji) are passed
    // over. Throws notInitialized, emptyText (nothing to speak in the whole text), textTooLong (a chunk that
    // fills more than a row of 128 characters once prepared) and the synthesizer's errors.
    Supertonic3SynthesisResult
    synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
               int totalSteps = Supertonic3Constants::defaultTotalSteps,
               float speed = Supertonic3Constants::defaultSpeed,
               float silenceDuration = Supertonic3Constants::defaultSilenceDuration);

    // Reports the chunks of each synthesis as they are done.
    void setChunkProgress(TtsChunkProgress progress);

    // Unloads the models; the manager is not ready until the next initialize().
    void cleanup();

    // The store of the ready manager, or none.
    std::shared_ptr<Supertonic3ModelStore> store() const;

  private:
    AppLogger logger_;
    std::optional<std::filesystem::path> directory_;
    coreml::MLComputeUnits computeUnits_;
    Supertonic3VectorEstimator vectorEstimatorOption_;
    Supertonic3UniformSource rng_;

    std::mutex initializing_;  // one initialize() at a time
    mutable std::mutex mutex_; // the three below
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
    TtsChunkProgress chunkProgress_;
};

} // namespace solvane
