// One feature's value: a multi-array (shared, never copied), an integer, a double or a string.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace coreml {

class MLState;

// Raw values are Core ML's.
enum class MLFeatureType : int {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    image = 4,
    multiArray = 5,
    dictionary = 6,
    sequence = 7,
    state = 8,
};

class MLFeatureValue {
public:
    MLFeatureValue() = default;
    // A multi-array value holding that very array (implicit so that maps of arrays read naturally).
    MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray); // NOLINT(google-explicit-constructor)

    static MLFeatureValue withMultiArray(std::shared_ptr<MLMultiArray> array) { return MLFeatureValue(std::move(array)); }
    static MLFeatureValue withInt64(std::int64_t value);
    static MLFeatureValue withDouble(double value);
    static MLFeatureValue withString(std::string value);

    MLFeatureType type() const;
    // The array of a multi-array value, else null.
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const;
    std::int64_t int64Value() const;   // 0 unless an int64 (or a double, truncated)
    double doubleValue() const;        // 0 unless a number
    const std::string& stringValue() const; // empty unless a string

private:
    std::variant<std::monostate, std::int64_t, double, std::string, std::shared_ptr<MLMultiArray>> value_;
};

} // namespace coreml
