/*
 * Reads typed values out of the vocabulary file's JSON objects, and turns floats into doubles
 * ready to be written as JSON. Every reader first demands that the record itself is an object. The
 * required readers then throw out_of_range 403 for a missing key, while the optional ones treat a
 * missing or null key as no value. A value of the wrong kind goes through wrongType, which throws
 * type_error 302. Numbers are range-checked before conversion, so a float beyond the float range
 * or an integer outside int64 is refused rather than overflowed.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyJson.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace solvane::vocabularyjson {

using foundation::Json;

namespace {

// Messages read as words after the record: `"terms" must be an array, but is string`.
[[noreturn]] void wrongType(const char* record, const char* key, const char* expected, const Json& value) {
    // Being [[noreturn]] lets callers such as toInteger end without a return after calling it.
    throw Json::type_error::create(
        302, std::string(record) + ": \"" + key + "\" must be " + expected + ", but is " + value.type_name(),
        nullptr);
}

void requireObject(const Json& object, const char* record) {
    if (!object.is_object())
        throw Json::type_error::create(
            302, std::string(record) + ": must be an object, but is " + object.type_name(), nullptr);
}

// Absent and null both mean no value, so an explicit null is accepted for every optional key.
const Json* optionalMember(const Json& object, const char* record, const char* key) {
    requireObject(object, record);
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Only absence throws here. A null value is returned and then fails the caller's type check with
// "but is null".
const Json& requiredMember(const Json& object, const char* record, const char* key) {
    requireObject(object, record);
    const auto it = object.find(key);
    if (it == object.end())
        throw Json::out_of_range::create(403, std::string(record) + ": \"" + key + "\" is missing", nullptr);
    return *it;
}

// A JSON number that names a float; a finite double beyond the float range is refused, not made infinite.
float toFloat(const Json& value, const char* record, const char* key) {
    if (!value.is_number()) wrongType(record, key, "a number", value);
    const double d = value.get<double>();
    // For example 1e39 is refused, while 0.1 is accepted and rounded to the nearest float.
    if (std::isfinite(d) && std::abs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        wrongType(record, key, "a 32-bit float", value);
    return static_cast<float>(d);
}

std::int64_t toInteger(const Json& value, const char* record, const char* key) {
    // Unsigned values above the int64 maximum, such as 2^63, are refused rather than wrapping to a
    // negative number.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            wrongType(record, key, "a 64-bit integer", value);
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    // A float with an integral value (3.0) decodes as an integer, as a strict decoder of JSON numbers does.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bounds are -2^63 inclusive and 2^63 exclusive, the range an int64 can hold, so the
        // cast is defined. 3.0 gives 3, while 3.5 and 1e19 are refused.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 &&
            d < 9.2233720368547758e18)
            return static_cast<std::int64_t>(d);
    }
    // Strings, booleans, nulls, arrays, objects and non-integral or out-of-range floats all end
    // here.
    wrongType(record, key, "an integer", value);
}

} // namespace

std::string requiredString(const Json& object, const char* record, const char* key) {
    const Json& value = requiredMember(object, record, key);
    if (!value.is_string()) wrongType(record, key, "a string", value);
    return value.get<std::string>();
}

const Json& requiredArray(const Json& object, const char* record, const char* key) {
    const Json& value = requiredMember(object, record, key);
    if (!value.is_array()) wrongType(record, key, "an array", value);
    return value;
}

std::optional<float> optionalFloat(const Json& object, const char* record, const char* key) {
    const Json* value = optionalMember(object, record, key);
    if (!value) return std::nullopt;
    return toFloat(*value, record, key);
}

std::optional<std::int64_t> optionalInteger(const Json& object, const char* record, const char* key) {
    const Json* value = optionalMember(object, record, key);
    if (!value) return std::nullopt;
    return toInteger(*value, record, key);
}

std::optional<std::vector<std::string>> optionalStrings(const Json& object, const char* record,
                                                        const char* key) {
    const Json* value = optionalMember(object, record, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) wrongType(record, key, "an array of strings", *value);
    std::vector<std::string> out;
    out.reserve(value->size());
    for (const Json& element : *value) {
        // The first non-string element rejects the whole array, and the message names that
        // element's type.
        if (!element.is_string()) wrongType(record, key, "an array of strings", element);
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<std::vector<std::int64_t>> optionalIntegers(const Json& object, const char* record,
                                                          const char* key) {
    const Json* value = optionalMember(object, record, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) wrongType(record, key, "an array of integers", *value);
    std::vector<std::int64_t> out;
    out.reserve(value->size());
    for (const Json& element : *value)
        out.push_back(toInteger(element, record, key));
    return out;
}

double finite(float value, const char* key) {
    if (!std::isfinite(value))
        throw Json::type_error::create(302, std::string("\"") + key + "\" is not a finite number", nullptr);
    char buffer[64];
    // Without a format, to_chars writes the shortest decimal that reads back as the same float.
    // Parsing that decimal as a double gives the double nearest to it rather than the float's
    // exact binary value. If parsing fails, the plain widened value is kept.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double shortest = value;
    std::from_chars(buffer, written.ptr, shortest);
    return shortest;
}

} // namespace solvane::vocabularyjson
