/*
 * Loads the Mimi decoder's starting state from a language pack and runs one decoder step per
 * latent frame. loadMimiInitialState makes one float32 tensor per discovered state shape, filled
 * from a same-named .bin file when the pack has the state folder. runMimiDecoder feeds those
 * tensors in with the latent and swaps the returned state outputs back into the same MimiState, so
 * steps must run in frame order on one state.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/MimiDecoder.hpp"

#include "Platform/Foundation/BoundedFile.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsLoadError.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Solvane/Shared/FiniteValues.hpp"

#include <cstring>

namespace solvane::PocketTtsSynthesizer {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const AppLogger& logger() {
    static const AppLogger log("PocketTtsSynthesizer");
    return log;
}

// State names become file names: only names that cannot leave the folder are used.
bool isPlainName(const std::string& name) {
    // Only ASCII letters, digits and underscore pass, so separators and dots cannot reach the
    // path: 'res0_conv0_prev' passes and '../x' fails.
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

void readExactly(const std::filesystem::path& file, void* into, std::size_t bytes) {
    std::vector<std::uint8_t> data;
    try {
        data = foundation::readFileBytes(file, bytes);
    } catch (const foundation::FileReadError& e) {
        // No regular file (a device, a pipe, a folder) or larger than the state: a damaged pack.
        throw PocketTtsLoadError::malformed(std::string(e.what()) + " (the decoder's state input)");
    }
    // Larger files already threw above, so this is a short file, such as 4000 bytes where 4096
    // were expected.
    if (data.size() != bytes)
        throw PocketTtsLoadError::invalidSize(file.string() + " (bytes of the decoder's state input)",
                                              static_cast<std::int64_t>(bytes), static_cast<std::int64_t>(data.size()));
    std::memcpy(into, data.data(), bytes);
}

} // namespace

MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys) {
    const auto folder = languageRoot / "constants_bin" / "mimi_init_state";
    std::error_code error;
    // The error_code overloads do not throw: a folder that cannot be checked counts as absent, and
    // each tensor is then stored as made.
    const bool hasFolder = std::filesystem::is_directory(folder, error);
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        auto tensor = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        // A shape with a zero dimension has no bytes to read, so no file is needed for it.
        if (tensor->count() > 0) {
            if (!isPlainName(name)) {
                logger().warning("Mimi state input '" + name + "' is not a plain name; it starts from zeros");
            } else {
                const auto file = folder / (name + ".bin");
                const auto bytes = static_cast<std::size_t>(tensor->count()) * sizeof(float);
                if (hasFolder) {
                    // Once the folder exists, every non-empty, plainly named state needs its file;
                    // a failed existence check also reports the file as missing.
                    if (!std::filesystem::exists(file, error))
                        throw PocketTtsLoadError::fileNotFound(file.string() + " (the decoder's state input '" +
                                                               name + "')");
                    readExactly(file, tensor->dataPointer(), bytes);
                    requireFinite(std::span(static_cast<const float*>(tensor->dataPointer()),
                                            static_cast<std::size_t>(tensor->count())),
                                  file);
                }
            }
        }
        // Every state shape gets an entry, even one that read no file, so runMimiDecoder finds a
        // tensor for each mapped input.
        state.tensors[name] = std::move(tensor);
    }
    return state;
}

std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state,
                                  const PocketTtsModel& model, const PocketTtsMimiKeys& mimiKeys) {
    constexpr auto latentDim = static_cast<std::size_t>(PocketTtsConstants::latentDim);
    if (latent.size() < latentDim)
        throw PocketTTSError::processingFailed("Mimi latent has " + std::to_string(latent.size()) +
                                               " values, expected " + std::to_string(latentDim));
    std::map<std::string, coreml::MLFeatureValue> inputs;
    inputs["latent"] = createBosEmbedding(latent.first(latentDim));
    // The inputs share the state's tensors rather than copying them; a missing or null entry fails
    // before the model runs.
    for (const auto& pair : mimiKeys.stateMapping) {
        const auto it = state.tensors.find(pair.input);
        if (it == state.tensors.end() || !it->second)
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        inputs[pair.input] = it->second;
    }
    const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    const auto audio = coreml::multiArrayFeature(*outputs, mimiKeys.audioOutput);
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    auto samples = readLeadingFloats(*audio, PocketTtsConstants::samplesPerFrame, "Mimi audio output");
    // State is replaced only after the prediction and the audio read succeed, so an earlier throw
    // leaves it untouched; a missing state output here leaves the pairs before it already
    // replaced.
    for (const auto& pair : mimiKeys.stateMapping) {
        auto next = coreml::multiArrayFeature(*outputs, pair.output);
        if (!next)
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " +
                                                   pair.input + ")");
        state.tensors[pair.input] = std::move(next);
    }
    return samples;
}

} // namespace solvane::PocketTtsSynthesizer
