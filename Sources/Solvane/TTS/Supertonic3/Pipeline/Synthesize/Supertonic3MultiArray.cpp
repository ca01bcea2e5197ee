/*
 * Turns flat value buffers into Core ML multi-arrays and reads arrays back as floats. makeFloat32
 * and makeInt32 share one template. That template first checks that the value count equals the
 * product of the shape. It then allocates an array of the requested element type and copies the
 * raw bytes in. extractFloats hands all reading to the platform reader, whatever the array's
 * element type or layout.
 */
#include "Solvane/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"

#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"

#include <cstring>
#include <optional>

namespace solvane::Supertonic3MultiArray {

namespace {

// The element count of the shape, or none when a dimension is negative or the product overflows.
std::optional<std::int64_t> elementCount(std::span<const std::int64_t> shape) {
    // Starting at 1 makes an empty shape count one element. A zero dimension makes the product 0
    // and skips the division test, which would otherwise divide by zero: shape [2, 0, 3] gives 0.
    std::int64_t count = 1;
    for (const std::int64_t d : shape) {
        if (d < 0) return std::nullopt;
        // Comparing against INT64_MAX / d before multiplying means the signed product is never
        // formed when it would overflow.
        if (d != 0 && count > INT64_MAX / d) return std::nullopt;
        count *= d;
    }
    return count;
}

template <typename T>
std::shared_ptr<coreml::MLMultiArray> make(const char* stage, std::span<const T> values,
                                           std::span<const std::int64_t> shape,
                                           coreml::MLMultiArrayDataType type) {
    const auto count = elementCount(shape);
    // A shape with no valid count and a wrong value count raise the same error. The expected text
    // reads "6 (shape [2, 3])" for a known count, or "? (shape [..])" when a dimension is negative
    // or the product overflows.
    if (!count || *count != static_cast<std::int64_t>(values.size())) {
        const std::string expected = (count ? std::to_string(*count) : std::string("?")) + " (shape " +
                                     supertonic3ListText(shape) + ")";
        throw Supertonic3Error::invalidTensorShape(stage, expected, std::to_string(values.size()));
    }
    auto array = coreml::MLMultiArray::make(std::vector<std::int64_t>(shape.begin(), shape.end()), type);
    // An empty span skips the copy. Otherwise values.size_bytes() bytes go to the data pointer
    // unchanged, so the values land in the order given, which is the row-major order of the shape.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

} // namespace

std::shared_ptr<coreml::MLMultiArray> makeFloat32(std::span<const float> values,
                                                  std::span<const std::int64_t> shape) {
    return make("makeFloat32", values, shape, coreml::MLMultiArrayDataType::float32);
}

std::shared_ptr<coreml::MLMultiArray> makeInt32(std::span<const std::int32_t> values,
                                                std::span<const std::int64_t> shape) {
    return make("makeInt32", values, shape, coreml::MLMultiArrayDataType::int32);
}

std::vector<float> extractFloats(const coreml::MLMultiArray& array) {
    return coreml::readFloats(array);
}

} // namespace solvane::Supertonic3MultiArray
