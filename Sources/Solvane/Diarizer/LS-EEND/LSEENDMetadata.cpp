/*
 * Decodes, encodes and checks the model's geometry record. decode reads the sixteen fields from a
 * JSON object through type-checked helpers and throws DecodingError on the first bad key. validate
 * checks signs, a per-field bound of 2^28, and the element count of every array the model uses,
 * padding last dimensions to 16 as the aligned arrays do; it throws initializationFailed.
 * validateForStreaming adds chunking limits. encode writes the fields back in declaration order.
 */
#include "Solvane/Diarizer/LS-EEND/LSEENDMetadata.hpp"

#include "Solvane/Diarizer/LS-EEND/LSEENDError.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

namespace solvane {
namespace {

using Json = nlohmann::json;

// JSON integers are accepted as they are, and floats are accepted only when they hold a whole
// value. Everything else throws DecodingError naming the key.
std::int64_t integerField(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        throw LSEENDMetadata::DecodingError(std::string("LS-EEND config: missing key \"") + key + "\"");
    if (it->is_number_integer()) {
        // An unsigned value above INT64_MAX would wrap when read as int64, so it is refused.
        if (it->is_number_unsigned() &&
            it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw LSEENDMetadata::DecodingError(std::string("LS-EEND config: \"") + key + "\" is out of range");
        return it->get<std::int64_t>();
    }
    // A number written with a fraction part counts when it is a whole number in range.
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // 9.2e18 lies just below 2^63, so the cast is defined. For example, 16.0 gives 16, while
        // 16.5, NaN and infinity all fall through to the error.
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.2e18)
            return static_cast<std::int64_t>(value);
    }
    throw LSEENDMetadata::DecodingError(std::string("LS-EEND config: \"") + key + "\" is not an integer");
}

// Integer and float JSON numbers are both accepted; each is read as a double and then narrowed to
// float.
float floatField(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        throw LSEENDMetadata::DecodingError(std::string("LS-EEND config: missing key \"") + key + "\"");
    if (!it->is_number())
        throw LSEENDMetadata::DecodingError(std::string("LS-EEND config: \"") + key + "\" is not a number");
    return static_cast<float>(it->get<double>());
}

[[noreturn]] void refuse(const std::string& text) {
    throw LSEENDError::initializationFailed("Invalid LS-EEND model metadata: " + text);
}

// The product, or none when it overflows or passes the bound.
std::optional<std::int64_t> boundedProduct(std::initializer_list<std::int64_t> factors) {
    // The bound is checked after every factor, so a partial product that is already too large
    // stops early. __builtin_mul_overflow stores the product and reports wrap-around. For example,
    // {2, 4, 64, 64} gives 32768.
    std::int64_t product = 1;
    for (const std::int64_t factor : factors) {
        if (__builtin_mul_overflow(product, factor, &product) || product > LSEENDMetadata::maxArrayElements)
            return std::nullopt;
    }
    return product;
}

// The aligned arrays pad their last dimension to a multiple of 16 elements.
std::int64_t padded(std::int64_t n) { return (n + 15) / 16 * 16; }

} // namespace

LSEENDMetadata LSEENDMetadata::decode(std::string_view json) {
    // Parsing runs without a callback and with exceptions off. Malformed text then yields a
    // discarded value instead of throwing a parser exception.
    const Json object = Json::parse(json.begin(), json.end(), nullptr, false);
    if (object.is_discarded()) throw DecodingError("LS-EEND config: the text is not valid JSON");
    if (!object.is_object()) throw DecodingError("LS-EEND config: the JSON is not an object");
    // Fields are read in declaration order. The first missing or mistyped key throws, so no partly
    // filled record escapes.
    LSEENDMetadata m;
    m.chunkSize = integerField(object, "chunk_size");
    m.frameDurationSeconds = floatField(object, "frame_duration_seconds");
    m.maxSpeakers = integerField(object, "max_speakers");
    m.sampleRate = integerField(object, "sample_rate");
    m.maxNspks = integerField(object, "max_nspks");
    m.hopLength = integerField(object, "hop_length");
    m.winLength = integerField(object, "win_length");
    m.nMels = integerField(object, "n_mels");
    m.contextSize = integerField(object, "context_size");
    m.subsampling = integerField(object, "subsampling");
    m.convDelay = integerField(object, "conv_delay");
    m.nUnits = integerField(object, "n_units");
    m.nHeads = integerField(object, "n_heads");
    m.encNLayers = integerField(object, "enc_n_layers");
    m.decNLayers = integerField(object, "dec_n_layers");
    m.convKernelSize = integerField(object, "conv_kernel_size");
    return m;
}

// Each key goes through Json::dump for quoting. Integers dump as integers, and the frame duration
// dumps with nlohmann's float formatting.
std::string LSEENDMetadata::encode() const {
    // nlohmann sorts object keys; build the text by hand to keep the declaration order.
    const std::pair<const char*, Json> fields[] = {
        {"chunk_size", chunkSize},       {"frame_duration_seconds", frameDurationSeconds},
        {"max_speakers", maxSpeakers},   {"sample_rate", sampleRate},
        {"max_nspks", maxNspks},         {"hop_length", hopLength},
        {"win_length", winLength},       {"n_mels", nMels},
        {"context_size", contextSize},   {"subsampling", subsampling},
        {"conv_delay", convDelay},       {"n_units", nUnits},
        {"n_heads", nHeads},             {"enc_n_layers", encNLayers},
        {"dec_n_layers", decNLayers},    {"conv_kernel_size", convKernelSize},
    };
    std::string text = "{";
    for (const auto& [key, value] : fields) {
        // A comma goes before every field but the first. A size above 1 means something already
        // follows the "{".
        if (text.size() > 1) text += ",";
        text += Json(key).dump() + ":" + value.dump();
    }
    return text + "}";
}

// For example, winLength 400 gives 512, 512 stays 512, and any winLength of 1 or less gives 1. The
// 2^62 cap stops the shift from overflowing.
std::int64_t LSEENDMetadata::nFFT() const {
    std::int64_t n = 1;
    while (n < winLength && n < (std::int64_t{1} << 62))
        n <<= 1;
    return n;
}

void LSEENDMetadata::validate() const {
    const std::pair<const char*, std::int64_t> positive[] = {
        {"chunk_size", chunkSize},     {"max_speakers", maxSpeakers}, {"sample_rate", sampleRate},
        {"max_nspks", maxNspks},       {"hop_length", hopLength},     {"win_length", winLength},
        {"n_mels", nMels},             {"subsampling", subsampling},  {"n_units", nUnits},
        {"n_heads", nHeads},           {"enc_n_layers", encNLayers},  {"dec_n_layers", decNLayers},
        {"conv_kernel_size", convKernelSize},
    };
    // The 2^28 bound on each field keeps later sums such as melFrames() well inside int64.
    for (const auto& [key, value] : positive) {
        if (value <= 0) refuse(std::string(key) + " must be positive, not " + std::to_string(value));
        if (value > maxArrayElements) refuse(std::string(key) + " is too large: " + std::to_string(value));
    }
    const std::pair<const char*, std::int64_t> nonNegative[] = {{"context_size", contextSize},
                                                               {"conv_delay", convDelay}};
    for (const auto& [key, value] : nonNegative) {
        if (value < 0) refuse(std::string(key) + " must not be negative, not " + std::to_string(value));
        if (value > maxArrayElements) refuse(std::string(key) + " is too large: " + std::to_string(value));
    }
    // NaN fails isfinite, so it is refused here as well.
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0.0f)
        refuse("frame_duration_seconds must be finite and positive");
    // Integer division makes headDim 0 when nUnits is below nHeads. For example, 256 units over 4
    // heads gives 64.
    if (headDim() < 1) refuse("n_units (" + std::to_string(nUnits) + ") is smaller than n_heads");
    if (nFFT() > maxArrayElements) refuse("win_length is too large: " + std::to_string(winLength));

    // melFrames() itself multiplies unchecked, so its product is bounded first. For example, chunk
    // 100, subsampling 10 and context 7 give 99 x 10 + 15 = 1005 frames.
    const auto frames = boundedProduct({chunkSize - 1, subsampling});
    if (!frames || *frames + 2 * contextSize + 1 > maxArrayElements) refuse("the features are too large");
    const std::int64_t D = headDim();
    // These shapes follow the allocated arrays: features is dense, while the rest pad their last
    // dimension. The scale arrays are stored as [layers, 1], and the 1 pads to 16.
    const std::pair<const char*, std::optional<std::int64_t>> arrays[] = {
        {"features", boundedProduct({melFrames(), nMels})},
        {"probs", boundedProduct({chunkSize, padded(maxSpeakers)})},
        {"enc_kv", boundedProduct({encNLayers, nHeads, D, padded(D)})},
        {"enc_scale", boundedProduct({encNLayers, 16})},
        {"enc_conv_cache", boundedProduct({encNLayers, convKernelSize, padded(nUnits)})},
        {"cnn_window", boundedProduct({nUnits, padded(2 * convDelay)})},
        {"dec_kv", boundedProduct({decNLayers, maxNspks, nHeads, D, padded(D)})},
        {"dec_scale", boundedProduct({decNLayers, 16})},
    };
    // Only overflow and the bound are checked here. The first array that fails is named in the
    // error.
    for (const auto& [name, elements] : arrays)
        if (!elements) refuse(std::string("the \"") + name + "\" array would be too large");
}

void LSEENDMetadata::validateForStreaming() const {
    // The full geometry check runs first, so the limits below compare values already known to be
    // positive and bounded.
    validate();
    // A negative right context (subsampling above context_size + 1) only trims the chunk's end; a chunk
    // shorter than the stride between chunks would skip frames.
    if (subsampling > 2 * contextSize + 1)
        refuse("subsampling (" + std::to_string(subsampling) + ") is larger than 2 x context_size + 1");
    // For example, winLength 400 gives nFFT 512, so the hop may be at most 256.
    if (hopLength > nFFT() / 2)
        refuse("hop_length (" + std::to_string(hopLength) + ") is larger than half the FFT size");
}

} // namespace solvane
