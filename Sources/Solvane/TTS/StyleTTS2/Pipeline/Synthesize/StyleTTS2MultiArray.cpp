/*
 * Builds Core ML multi-arrays from flat float or int32 values, and reads arrays back as flat
 * floats or as their shape. Both builders first pass through checkedShape. It turns the int
 * dimensions into the int64 form the array takes. It rejects a negative dimension, or a product
 * that differs from the value count, before any array is created.
 */
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"

#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <string>

namespace solvane::StyleTTS2MultiArray {
namespace {

// Renders a shape such as [1, 80, 120] for error messages.
std::string listText(std::span<const int> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// The shape as the array takes it, after checking that it holds exactly `count` values.
std::vector<std::int64_t> checkedShape(const char* operation, std::size_t count, std::span<const int> shape) {
    std::vector<std::int64_t> dims;
    // The product is kept in long double so large shapes cannot wrap around as integer
    // multiplication would. An empty shape leaves the product at 1 and so takes one value. A zero
    // dimension needs an empty span. For example, [2, 3] with 6 values passes and [2, 4] with 6
    // values throws.
    long double product = 1;
    for (int d : shape) {
        if (d < 0)
            throw StyleTTS2Error::invalidTensorShape(operation, "non-negative dimensions", listText(shape));
        product *= d;
        dims.push_back(d);
    }
    if (product != static_cast<long double>(count))
        throw StyleTTS2Error::invalidTensorShape(operation, listText(shape) + " (" + std::to_string(count) +
                                                                " values)", std::to_string(count) + " values");
    return dims;
}

} // namespace

std::shared_ptr<coreml::MLMultiArray> makeFloat32(std::span<const float> values, std::span<const int> shape) {
    auto array = coreml::MLMultiArray::make(checkedShape("makeFloat32", values.size(), shape),
                                            coreml::MLMultiArrayDataType::float32);
    // The shape check has already tied the array's element count to values.size().
    coreml::writeFloats(*array, values);
    return array;
}

std::shared_ptr<coreml::MLMultiArray> makeInt32(std::span<const std::int32_t> values, std::span<const int> shape) {
    auto array = coreml::MLMultiArray::make(checkedShape("makeInt32", values.size(), shape),
                                            coreml::MLMultiArrayDataType::int32);
    coreml::writeInt32s(*array, values);
    return array;
}

std::vector<float> extractFloats(const coreml::MLMultiArray& array) {
    return coreml::readFloats(array);
}

std::vector<int> shape(const coreml::MLMultiArray& array) {
    return {array.shape().begin(), array.shape().end()};
}

} // namespace solvane::StyleTTS2MultiArray
