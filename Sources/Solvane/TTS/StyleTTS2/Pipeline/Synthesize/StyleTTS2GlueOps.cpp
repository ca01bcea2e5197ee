/*
 * Does the array math between the StyleTTS2 models on flat row-major float buffers. Each function
 * checks that the buffer sizes match the dimensions it is given, through checkCount or direct
 * tests, before reading. Durations from roundDurations feed buildAlignmentMatrix, and its matrix
 * and totalFrames feed matmulAligned to spread token features over frames. transposeLast2D,
 * hifiganShift and blendStyle are independent helpers working on shapes the caller supplies.
 */
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"

#include "Platform/Accelerate/Matrix.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <climits>
#include <cmath>
#include <string>

namespace solvane::StyleTTS2GlueOps {
namespace {

// Formats a shape for error messages, e.g. "[1, 5, 50]".
std::string listText(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

[[noreturn]] void sizeMismatch(const char* operation, const std::string& expected, const std::string& got) {
    throw StyleTTS2Error::invalidTensorShape(operation, expected, got);
}

// Negative dimensions are rejected first, so the unsigned product is never taken of wrapped
// values. The product is computed in unsigned long long to stay out of int range.
void checkCount(const char* operation, const char* what, std::size_t count, long long a, long long b) {
    if (a < 0 || b < 0)
        sizeMismatch(operation, "non-negative dimensions", std::to_string(a) + " x " + std::to_string(b));
    if (static_cast<unsigned long long>(count) != static_cast<unsigned long long>(a) * static_cast<unsigned long long>(b))
        sizeMismatch(operation,
                     std::string(what) + " of " + std::to_string(a) + " x " + std::to_string(b) + " values",
                     std::to_string(count) + " values");
}

} // namespace

std::vector<int> roundDurations(const coreml::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3)
        throw StyleTTS2Error::invalidTensorShape(StyleTTS2Stage::durationLogits, "[1, T, C]", listText(shape));
    const std::int64_t tokens = shape[1];
    const std::int64_t classes = shape[2];
    if (shape[0] < 1 && tokens > 0 && classes > 0)
        throw StyleTTS2Error::invalidTensorShape(StyleTTS2Stage::durationLogits, "[1, T, C]", listText(shape));
    std::vector<int> durations;
    durations.reserve(static_cast<std::size_t>(tokens));
    for (std::int64_t i = 0; i < tokens; ++i) {
        float sum = 0;
        for (std::int64_t j = 0; j < classes; ++j) {
            // Flat row-major index into batch 0: token i, class j.
            const float x = logits.floatValue(i * classes + j);
            // Infinite logits pass: the logistic gives 0 or 1. Only NaN is rejected.
            if (std::isnan(x))
                throw StyleTTS2Error::inferenceFailed(StyleTTS2Stage::durationLogits,
                                                      "duration logit " + std::to_string(j) + " of token " +
                                                          std::to_string(i) + " is not a number");
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        // Logits 2, 0, -2 give 0.881 + 0.5 + 0.119 = 1.5, which rounds to 2. A sum of 0.3 rounds
        // to 0 and is raised to 1.
        const long rounded = std::lround(sum);
        durations.push_back(rounded < 2 ? 1 : static_cast<int>(rounded));
    }
    return durations;
}

Alignment buildAlignmentMatrix(std::span<const int> durations) {
    long long total = 0;
    // Durations are summed in long long, so a total beyond INT_MAX is caught before it is narrowed
    // to int.
    for (int d : durations) {
        if (d < 0)
            sizeMismatch("buildAlignmentMatrix", "non-negative durations", std::to_string(d));
        total += d;
    }
    if (total > INT_MAX)
        sizeMismatch("buildAlignmentMatrix", "at most " + std::to_string(INT_MAX) + " frames", std::to_string(total));
    Alignment out;
    out.totalFrames = static_cast<int>(total);
    out.matrix.assign(durations.size() * static_cast<std::size_t>(total), 0.0f);
    std::size_t start = 0;
    // Durations 2, 1, 3 give a 3 x 6 matrix with rows 110000, 001000 and 000111. Each frame column
    // holds exactly one 1.
    for (std::size_t i = 0; i < durations.size(); ++i) {
        float* row = out.matrix.data() + i * static_cast<std::size_t>(total);
        for (int k = 0; k < durations[i]; ++k)
            row[start + static_cast<std::size_t>(k)] = 1.0f;
        start += static_cast<std::size_t>(durations[i]);
    }
    return out;
}

std::vector<float> matmulAligned(std::span<const float> features, int channels, int realN,
                                 std::span<const float> alignment, int totalFrames) {
    checkCount("matmulAligned", "features", features.size(), channels, realN);
    checkCount("matmulAligned", "alignment", alignment.size(), realN, totalFrames);
    std::vector<float> out(static_cast<std::size_t>(channels) * static_cast<std::size_t>(totalFrames), 0.0f);
    // With no output or realN 0, every value is 0, so the product is skipped.
    if (out.empty() || realN == 0)
        return out;
    // out[c][f] = sum over n of features[c][n] * alignment[n][f]. Because each alignment column
    // holds one 1, every frame copies the features of the token that covers it.
    vdsp::sgemm(false, false, static_cast<std::size_t>(channels), static_cast<std::size_t>(totalFrames),
                static_cast<std::size_t>(realN), 1.0f, features.data(), static_cast<std::size_t>(realN),
                alignment.data(), static_cast<std::size_t>(totalFrames), 0.0f, out.data(),
                static_cast<std::size_t>(totalFrames));
    return out;
}

std::vector<float> transposeLast2D(std::span<const float> values, int rows, int cols) {
    checkCount("transposeLast2D", "values", values.size(), rows, cols);
    std::vector<float> out(values.size());
    if (!out.empty())
        vdsp::mtrans(values.data(), out.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    return out;
}

std::vector<float> hifiganShift(std::span<const float> values, int channels, int frames) {
    // At least one frame is required, because row[0] reads in[0].
    if (frames < 1)
        sizeMismatch("hifiganShift", "at least 1 frame", std::to_string(frames));
    checkCount("hifiganShift", "values", values.size(), channels, frames);
    std::vector<float> out(values.size());
    const auto width = static_cast<std::size_t>(frames);
    for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
        const float* in = values.data() + c * width;
        float* row = out.data() + c * width;
        // Per channel, a b c becomes a a b.
        row[0] = in[0];
        for (std::size_t t = 1; t < width; ++t)
            row[t] = in[t - 1];
    }
    return out;
}

BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta) {
    constexpr auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    constexpr auto split = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
    if (sPred256.size() != dim || refS256.size() != dim)
        sizeMismatch("blendStyle", std::to_string(dim) + " values each",
                     std::to_string(sPred256.size()) + " and " + std::to_string(refS256.size()) + " values");
    BlendedStyle out;
    out.ref128.resize(split);
    out.s128.resize(dim - split);
    // alpha weights the first refSplit values and beta the rest. With alpha 1 only the prediction
    // is kept, with 0 only the reference, and 0.3 gives 0.3 * pred + 0.7 * ref.
    for (std::size_t i = 0; i < split; ++i)
        out.ref128[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
    for (std::size_t i = 0; i < dim - split; ++i)
        out.s128[i] = beta * sPred256[split + i] + (1.0f - beta) * refS256[split + i];
    return out;
}

} // namespace solvane::StyleTTS2GlueOps
