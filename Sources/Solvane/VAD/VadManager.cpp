/*
 * Runs the voice model chunk by chunk: each public entry point takes the lock, turns its input
 * into samples and hands them to the locked helpers. processAudioSamples walks the samples in
 * 4,096-sample chunks, feeding each chunk's output state into the next chunk. processChunkLocked
 * fits a chunk to the exact length, scores it and builds the next state from the model's recurrent
 * outputs and the chunk's last samples. runModel fills three pooled input arrays, runs one
 * prediction and reads the outputs that featureValue finds, first by exact name and then by
 * case-insensitive substring.
 */
#include "Solvane/VAD/VadManager.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

namespace solvane {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::int64_t kContext = static_cast<std::int64_t>(VadState::contextLength);
constexpr std::int64_t kState = static_cast<std::int64_t>(VadState::stateSize);
// The audio input row holds the previous chunk's tail (the context) followed by the new chunk.
constexpr std::int64_t kModelInput = kContext + VadManager::chunkSize;

std::string lowered(std::string text) {
    // Casting to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Clears a float32 input buffer and copies at most `limit` values to its start.
void fill(MLMultiArray& buffer, std::span<const float> values, std::int64_t offset, std::int64_t limit) {
    if (buffer.dataType() != MLMultiArrayDataType::float32) return;
    // Values beyond `limit` are dropped; fewer values leave the rest of the row at the zeros that
    // clear wrote.
    const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(values.size()), limit);
    // The pooled buffers are single rows, contiguous by construction.
    auto* data = static_cast<float*>(buffer.dataPointer());
    // The offset places the chunk after the context within the one audio row.
    std::copy_n(values.data(), count, data + offset);
}

void clear(MLMultiArray& buffer) {
    if (buffer.dataType() != MLMultiArrayDataType::float32) return;
    // Zeroes the whole array so that a state or context shorter than its row leaves zeros behind,
    // not earlier contents.
    std::fill_n(static_cast<float*>(buffer.dataPointer()), buffer.count(), 0.0f);
}

// The first `count` values of an output, whatever its element type and strides; an output holding fewer is
// a broken model, never read past its end.
std::vector<float> leadingValues(const MLMultiArray& output, std::int64_t count, const std::string& name) {
    // Checked before reading, so a short output becomes an error instead of a read past its end.
    if (output.count() < count) {
        throw VadError::modelProcessingFailed("Output " + name + " holds " + std::to_string(output.count()) +
                                              " values, expected at least " + std::to_string(count));
    }
    std::vector<float> values = coreml::readFloats(output);
    // Cuts the converted values to exactly `count`, dropping any extra the output holds.
    values.resize(static_cast<std::size_t>(count));
    return values;
}

} // namespace

VadManager::VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    // Logged whether or not the model is null; availability is only known from isAvailable.
    logger_.info("VAD initialized with provided model");
}

bool VadManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    // Read under the lock because loadUnifiedModel assigns vadModel_ while holding it.
    return vadModel_ != nullptr;
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
    std::lock_guard lock(mutex_);
    // The converter runs under the lock too, so conversion and scoring of two calls never
    // interleave.
    return processAudioSamples(audioConverter_.resampleAudioFile(audioFile));
}

std::vector<VadResult> VadManager::process(const avf::AVAudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    return processAudioSamples(samples);
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    std::lock_guard lock(mutex_);
    return processChunkLocked(chunk, inputState);
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::vector<VadResult> results;
    // Empty input returns no results without touching the model, so it does not throw even when no
    // model is loaded.
    if (samples.empty()) return results;
    // Ceiling division: 10,000 samples give 3 results.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    // Every call starts from the initial state, so separate recordings never share state.
    VadState state = VadState::initial();
    for (std::size_t start = 0; start < samples.size(); start += chunkSize) {
        // Only the last chunk can be shorter: for 10,000 samples the chunks start at 0, 4,096 and
        // 8,192, the last holding 1,808 samples.
        const std::size_t length = std::min<std::size_t>(chunkSize, samples.size() - start);
        results.push_back(processChunkLocked(samples.subspan(start, length), state));
        // The next chunk continues from this chunk's hidden state, cell state and context.
        state = results.back().outputState;
    }
    return results;
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk,
                                         const std::optional<VadState>& inputState) {
    // Thrown before any timing or buffer work when no model has been loaded.
    if (!vadModel_) throw VadError::notInitialized();
    const auto started = std::chrono::steady_clock::now();
    // No state given means the initial one, as at the start of a recording.
    const VadState& state = inputState ? *inputState : VadState::initial();

    // Exactly one chunk: cut a longer one, extend a shorter one with its own last sample (an empty one is
    // silence), so the tail of a recording is not scored against artificial silence.
    std::vector<float> fitted(chunk.begin(), chunk.begin() + std::min<std::int64_t>(chunkSize, chunk.size()));
    // A 1,808-sample chunk is extended with 2,288 copies of its last sample.
    fitted.resize(chunkSize, fitted.empty() ? 0.0f : fitted.back());

    ModelOutputs outputs = processUnifiedModel(fitted, state);
    VadResult result;
    result.probability = outputs.probability;
    // Inclusive: a probability equal to the threshold (0.85 by default) counts as voice.
    result.isVoiceActive = outputs.probability >= config_.defaultThreshold;
    result.outputState.hiddenState = std::move(outputs.hiddenState);
    result.outputState.cellState = std::move(outputs.cellState);
    // The next context is the last kContext samples of the fitted chunk, so it may contain the
    // padding copies.
    result.outputState.context.assign(fitted.end() - kContext, fitted.end());
    // Seconds, covering fitting, the model run and the copying of the outputs.
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

VadManager::ModelOutputs VadManager::processUnifiedModel(std::span<const float> chunk,
                                                         const VadState& inputState) {
    try {
        return runModel(chunk, inputState);
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError::modelProcessingFailed(error.what());
    }
}

VadManager::ModelOutputs VadManager::runModel(std::span<const float> chunk, const VadState& inputState) {
    // All three rows are single-row float32 arrays sized by the constants above; each is cleared
    // before it is filled.
    const auto audio =
        memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, kModelInput}, MLMultiArrayDataType::float32);
    const auto hidden =
        memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, kState}, MLMultiArrayDataType::float32);
    const auto cell =
        memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, kState}, MLMultiArrayDataType::float32);
    clear(*audio);
    // Layout of the audio row: context at [0, kContext), chunk at [kContext, kContext + 4,096).
    fill(*audio, inputState.context, 0, kContext);
    fill(*audio, chunk, kContext, chunkSize);
    clear(*hidden);
    fill(*hidden, inputState.hiddenState, 0, kState);
    clear(*cell);
    fill(*cell, inputState.cellState, 0, kState);

    // These input names must match the model's input feature names.
    const coreml::MLDictionaryFeatureProvider input(
        {{"audio_input", coreml::MLFeatureValue::withMultiArray(audio)},
         {"hidden_state", coreml::MLFeatureValue::withMultiArray(hidden)},
         {"cell_state", coreml::MLFeatureValue::withMultiArray(cell)}});
    const auto output = vadModel_->prediction(input);

    // A single-name list: an exact "vad_output" wins, else the first feature whose lower-cased
    // name contains it.
    const auto probability = featureValue(*output, {"vad_output"});
    if (!probability) {
        logger_.error("No vad output found");
        throw VadError::modelProcessingFailed("No VAD output");
    }
    const auto newHidden = featureValue(*output, {"new_hidden_state"});
    if (!newHidden) {
        logger_.error("No new hidden state output found");
        throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const auto newCell = featureValue(*output, {"new_cell_state"});
    if (!newCell) {
        logger_.error("No new cell state output found");
        throw VadError::modelProcessingFailed("No new cell state output");
    }
    // Only the first value of the probability output is used; both states are cut to kState
    // values.
    return {leadingValues(*probability, 1, "vad_output").front(),
            leadingValues(*newHidden, kState, "new_hidden_state"),
            leadingValues(*newCell, kState, "new_cell_state")};
}

std::shared_ptr<coreml::MLMultiArray>
VadManager::featureValue(const coreml::MLFeatureProvider& provider,
                         const std::vector<std::string>& matchingSubstrings) {
    for (const std::string& name : matchingSubstrings) {
        // Exact names are tried first, in list order, before any substring search.
        if (auto exact = coreml::multiArrayFeature(provider, name)) return exact;
    }
    // A std::set iterates in sorted order, so among several substring matches the alphabetically
    // first is tried.
    const std::set<std::string> names = provider.featureNames();
    for (const std::string& wanted : matchingSubstrings) {
        const std::string needle = lowered(wanted);
        for (const std::string& name : names) {
            // Both sides are lower-cased, so the match ignores ASCII case.
            if (lowered(name).find(needle) == std::string::npos) continue;
            if (auto found = coreml::multiArrayFeature(provider, name)) return found;
            break; // the first match decides for this name
        }
    }
    // Null when no name matches or no matching feature is a multi-array.
    return nullptr;
}

} // namespace solvane
