/*
 * Clones a voice from a recording. The audio is resampled to 24 kHz mono, checked to last at least
 * a second, and copied into a fixed [1, 1, 240000] float32 input for the encoder model. The
 * encoder's conditioning output is checked for element type and shape. Only the frames covered by
 * real samples are then copied out into one flat row-major buffer, which becomes the voice's
 * prompt. saveVoice and loadVoice store that buffer as raw floats; loadVoice checks size and frame
 * count before reading, and the values after.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include "Platform/CoreML/Float16.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsSafetensors.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Solvane/Shared/FiniteValues.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace solvane::PocketTtsVoiceCloner {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const AppLogger& logger() {
    static const AppLogger log("PocketTtsVoiceCloner");
    return log;
}

std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Every failure, including the empty-file case just below, is rethrown as processingFailed with a
// "Failed to load audio file:" prefix.
std::vector<float> loadAudio(const std::filesystem::path& file) {
    try {
        const AudioConverter converter(static_cast<double>(sampleRate), false);
        auto samples = converter.resampleAudioFile(file);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
}

// The first `frames` frames of batch 0, `embDim` values each, by element type and strides.
std::vector<float> extractConditioning(const MLMultiArray& output, std::int64_t frames, std::int64_t embDim) {
    // With fewer than three dimensions, the layout is taken as dense: rows of embDim consecutive
    // values.
    const auto& strides = output.strides();
    const std::int64_t frameStride = strides.size() < 3 ? embDim : strides[1];
    const std::int64_t valueStride = strides.size() < 3 ? 1 : strides[2];
    const auto count = static_cast<std::size_t>(frames * embDim);
    std::vector<float> values(count);
    // A dense layout is copied or converted in one pass. Otherwise each value is gathered by its
    // strides; with frame stride 2048 and value stride 1, frame i is read from i * 2048 and the
    // padding is skipped.
    const bool dense = valueStride == 1 && frameStride == embDim;
    // Only float16 and float32 reach here, since cloneVoice rejects other types first.
    if (output.dataType() == MLMultiArrayDataType::float16) {
        if (dense) {
            coreml::halfToFloat(static_cast<const std::uint16_t*>(output.dataPointer()), values.data(),
                                count);
            return values;
        }
        const auto* half = static_cast<const std::uint16_t*>(output.dataPointer());
        for (std::int64_t i = 0; i < frames; ++i)
            for (std::int64_t j = 0; j < embDim; ++j)
                values[static_cast<std::size_t>(i * embDim + j)] =
                    coreml::halfToFloat(half[i * frameStride + j * valueStride]);
        return values;
    }
    const auto* data = static_cast<const float*>(output.dataPointer());
    if (dense) {
        std::memcpy(values.data(), data, count * sizeof(float));
        return values;
    }
    for (std::int64_t i = 0; i < frames; ++i)
        for (std::int64_t j = 0; j < embDim; ++j)
            values[static_cast<std::size_t>(i * embDim + j)] = data[i * frameStride + j * valueStride];
    return values;
}

} // namespace

PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const PocketTtsModel& encoder) {
    const auto samples = loadAudio(audioFile);
    return cloneVoice(samples, encoder);
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const PocketTtsModel& encoder) {
    // For example, 36,000 samples at 24,000 Hz is 1.5 s and passes; 12,000 samples is 0.5 s and
    // throws.
    const double duration = static_cast<double>(samples.size()) / sampleRate;
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                               "s (minimum " + oneDecimal(minDurationSeconds) +
                                               "s required)");
    // Input beyond encoderInputSamples (ten seconds at 24 kHz) is dropped; shorter input fills
    // only the first n slots.
    const auto n = std::min(samples.size(), static_cast<std::size_t>(encoderInputSamples));
    logger().info("Encoding " + std::to_string(n) + " samples (" + oneDecimal(duration) +
                  "s) padded/truncated to " + std::to_string(encoderInputSamples));

    auto audio = MLMultiArray::make({1, 1, encoderInputSamples}, MLMultiArrayDataType::float32);
    // Only n floats are written; the rest of the input array stays as make left it.
    std::memcpy(audio->dataPointer(), samples.data(), n * sizeof(float));
    std::map<std::string, coreml::MLFeatureValue> inputs{{"audio", audio}};
    const auto outputs = encoder.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));

    const auto conditioning = coreml::multiArrayFeature(*outputs, "conditioning");
    if (!conditioning)
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto type = conditioning->dataType();
    const auto& shape = conditioning->shape();
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32)
        throw PocketTTSError::processingFailed("Encoder conditioning output is " +
                                               std::string(coreml::toString(type)) +
                                               ", expected Float16 or Float32");
    // The width must equal embeddingDim so that prompt rows line up with what loadVoice accepts.
    if (shape.size() != 3 || shape[0] < 1 || shape[2] != embeddingDim)
        throw PocketTTSError::processingFailed("Encoder conditioning output has shape " +
                                               formatPocketTtsShape(shape) + ", expected [1, frames, " +
                                               std::to_string(embeddingDim) + "]");
    const std::int64_t encodedFrames = shape[1];
    const std::int64_t embDim = shape[2];
    // Rounds up so a partial last frame counts: 36,000 samples give 19 frames, and the full
    // 240,000 give 125, the loadVoice maximum. The result never exceeds what the encoder produced.
    const auto frames = std::min(static_cast<std::int64_t>((n + frameSize - 1) / frameSize), encodedFrames);
    logger().info("Encoded to " + std::to_string(encodedFrames) + " frames, using " + std::to_string(frames));

    auto values = extractConditioning(*conditioning, frames, embDim);
    // Catches a buffer whose size differs from frames * embDim before it becomes the prompt.
    if (static_cast<std::int64_t>(values.size()) != frames * embDim)
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " +
                                               std::to_string(values.size()) + ", expected " +
                                               std::to_string(frames * embDim));
    PocketTtsVoiceData voice;
    voice.audioPrompt = std::move(values);
    voice.promptLength = static_cast<int>(frames);
    return voice;
}

void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
    // Raw floats in memory order with no header; one 1,024-float frame takes 4,096 bytes.
    const auto bytes = voice.audioPrompt.size() * sizeof(float);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // When opening fails without setting errno, EIO is reported instead.
    if (!out)
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot write " + file.string());
    out.write(reinterpret_cast<const char*>(voice.audioPrompt.data()), static_cast<std::streamsize>(bytes));
    // Closing before the check makes a failed final flush count as a write error.
    out.close();
    if (!out) throw std::system_error(EIO, std::generic_category(), "cannot write " + file.string());
    logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes / 1024) +
                  " KB)");
}

PocketTtsVoiceData loadVoice(const std::filesystem::path& file) {
    const auto bytes = std::filesystem::file_size(file); // throws for a missing or unreadable file
    // For example, 4,096 bytes is 1,024 floats, which is one frame. The bytes < 4 test rejects an
    // empty file, whose zero floats would otherwise divide evenly.
    const auto floats = bytes / 4;
    if (bytes < 4 || floats % embeddingDim != 0)
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(bytes) +
                                               " bytes (not divisible by embedding dim " +
                                               std::to_string(embeddingDim) + ")");
    const auto frames = floats / embeddingDim;
    // At most 125 frames (512,000 bytes) are accepted, the count cloneVoice produces from ten
    // seconds.
    if (frames > static_cast<std::uintmax_t>(maxVoiceFrames))
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) +
                                               " frames (max " + std::to_string(maxVoiceFrames) + ")");
    PocketTtsVoiceData voice;
    voice.audioPrompt.resize(static_cast<std::size_t>(floats));
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open " + file.string());
    const auto wanted = static_cast<std::streamsize>(floats * sizeof(float));
    in.read(reinterpret_cast<char*>(voice.audioPrompt.data()), wanted);
    // A short read, such as a file that shrank after its size was taken, is caught by comparing
    // gcount with the bytes asked for.
    if (in.gcount() != wanted)
        throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
    requireFinite(voice.audioPrompt, file);
    voice.promptLength = static_cast<int>(frames);
    logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) +
                  " frames (" + std::to_string(bytes / 1024) + " KB)");
    return voice;
}

} // namespace solvane::PocketTtsVoiceCloner
