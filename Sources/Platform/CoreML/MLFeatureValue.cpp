/*
 * Builds feature values through factories that each set one alternative of the variant, and reads
 * them back with accessors that never throw. A mismatched read gives zero, an empty string or a
 * null array, and int64 and double convert into each other.
 */
#include "Platform/CoreML/MLFeatureValue.hpp"

namespace coreml {

MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray) {
    // A null array leaves the variant as monostate, so type() reports invalid rather than a
    // multi-array holding nothing.
    if (multiArray) value_ = std::move(multiArray);
}

MLFeatureValue MLFeatureValue::withInt64(std::int64_t value) {
    MLFeatureValue v;
    v.value_ = value;
    return v;
}

MLFeatureValue MLFeatureValue::withDouble(double value) {
    MLFeatureValue v;
    v.value_ = value;
    return v;
}

MLFeatureValue MLFeatureValue::withString(std::string value) {
    MLFeatureValue v;
    v.value_ = std::move(value);
    return v;
}

MLFeatureType MLFeatureValue::type() const {
    // Variant indices follow the member order monostate, int64, double, string, array, so array is
    // index 4 but maps to the enum's 5, and index 0 falls to invalid.
    switch (value_.index()) {
    case 1: return MLFeatureType::int64;
    case 2: return MLFeatureType::double_;
    case 3: return MLFeatureType::string;
    case 4: return MLFeatureType::multiArray;
    default: return MLFeatureType::invalid;
    }
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const {
    // The result is returned by reference, so a static empty pointer gives callers something that
    // outlives the call when there is no array.
    static const std::shared_ptr<MLMultiArray> none;
    if (auto* p = std::get_if<std::shared_ptr<MLMultiArray>>(&value_)) return *p;
    return none;
}

std::int64_t MLFeatureValue::int64Value() const {
    if (auto* p = std::get_if<std::int64_t>(&value_)) return *p;
    // A double is cast toward zero, e.g. 2.9 gives 2 and -2.9 gives -2.
    if (auto* d = std::get_if<double>(&value_)) return static_cast<std::int64_t>(*d);
    return 0;
}

double MLFeatureValue::doubleValue() const {
    if (auto* d = std::get_if<double>(&value_)) return *d;
    if (auto* p = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*p);
    return 0;
}

const std::string& MLFeatureValue::stringValue() const {
    static const std::string empty;
    if (auto* s = std::get_if<std::string>(&value_)) return *s;
    return empty;
}

} // namespace coreml
