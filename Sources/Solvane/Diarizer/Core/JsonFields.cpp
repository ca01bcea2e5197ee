/*
 * Reads typed values out of a parsed JSON object by key and turns numbers back into JSON for
 * writing. Failures raise nlohmann's own type_error (id 302) or out_of_range (id 403), with a
 * message naming the record and the key. Every reader first goes through member(), which checks
 * that the record is an object and the key is present; each typed reader then checks the value's
 * kind before converting it. Float readers add a range check so a value is never widened to
 * infinity on the way in, and the writers refuse NaN and infinities on the way out.
 */
#include "Solvane/Diarizer/Core/JsonFields.hpp"

#include "Platform/Foundation/ReferenceDate.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <cmath>
#include <limits>

namespace solvane::jsonfields {

using foundation::Json;

namespace {

// Built with nlohmann's own factory and no JSON context, so callers catch it as an ordinary
// json::type_error.
[[noreturn]] void wrongType(const char* record, const char* key, const char* expected, const Json& value) {
    throw Json::type_error::create(
        302, std::string(record) + ": \"" + key + "\" must be " + expected + ", but is " + value.type_name(),
        nullptr);
}

// A finite JSON number: a literal too large for a double (1e999) reads as infinity, which no field holds.
bool isNumber(const Json& value) {
    // Integer kinds pass unchecked; only a floating value can be infinite or NaN.
    return value.is_number() && (!value.is_number_float() || std::isfinite(value.get<double>()));
}

// A JSON number that names the same float: a double outside the float range is refused, not made infinite.
bool toFloat(const Json& value, float& out) {
    if (!isNumber(value)) return false;
    const double d = value.get<double>();
    // Magnitude test on the double: 3.5e38 exceeds the float maximum of about 3.4e38 and is
    // refused instead of being cast to infinity.
    if (std::abs(d) > static_cast<double>(std::numeric_limits<float>::max())) return false;
    out = static_cast<float>(d);
    return true;
}

} // namespace

const Json& member(const Json& object, const char* record, const char* key) {
    // The record itself must be an object; for this case the message shows the placeholder
    // "(record)" where a key would go.
    if (!object.is_object()) wrongType(record, "(record)", "an object", object);
    const auto it = object.find(key);
    if (it == object.end())
        throw Json::out_of_range::create(403, std::string(record) + ": key \"" + key + "\" is missing",
                                         nullptr);
    return *it;
}

double number(const Json& object, const char* record, const char* key) {
    const Json& value = member(object, record, key);
    if (!isNumber(value)) wrongType(record, key, "a number", value);
    return value.get<double>();
}

float floatNumber(const Json& object, const char* record, const char* key) {
    const Json& value = member(object, record, key);
    float out = 0.0f;
    if (!toFloat(value, out)) wrongType(record, key, "a 32-bit float", value);
    return out;
}

std::int64_t integer(const Json& object, const char* record, const char* key) {
    const Json& value = member(object, record, key);
    // An unsigned literal above the int64 maximum, such as 9223372036854775808, is refused before
    // get<int64_t> could turn it negative.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        wrongType(record, key, "a 64-bit integer", value);
    // nlohmann counts signed and unsigned literals as integers but not 2.0, so a floating literal
    // is refused even when it is whole.
    if (!value.is_number_integer()) wrongType(record, key, "an integer", value);
    return value.get<std::int64_t>();
}

bool boolean(const Json& object, const char* record, const char* key) {
    const Json& value = member(object, record, key);
    if (!value.is_boolean()) wrongType(record, key, "a Boolean", value);
    return value.get<bool>();
}

std::string string(const Json& object, const char* record, const char* key) {
    const Json& value = member(object, record, key);
    if (!value.is_string()) wrongType(record, key, "a string", value);
    return value.get<std::string>();
}

std::vector<float> floats(const Json& object, const char* record, const char* key) {
    const Json& value = member(object, record, key);
    if (!value.is_array()) wrongType(record, key, "an array of numbers", value);
    // Sized up front and filled in place; the first element that fails is named in the message,
    // not the whole array.
    std::vector<float> out(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
        if (!toFloat(value[i], out[i])) wrongType(record, key, "an array of 32-bit floats", value[i]);
    return out;
}

std::vector<double> doubles(const Json& object, const char* record, const char* key) {
    const Json& value = member(object, record, key);
    if (!value.is_array()) wrongType(record, key, "an array of numbers", value);
    std::vector<double> out(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!isNumber(value[i])) wrongType(record, key, "an array of numbers", value[i]);
        out[i] = value[i].get<double>();
    }
    return out;
}

std::chrono::system_clock::time_point date(const Json& object, const char* record, const char* key) {
    const Json& value = member(object, record, key);
    if (!isNumber(value)) wrongType(record, key, "a date (seconds since 2001-01-01)", value);
    // The helper gives an empty optional when the seconds fall outside system_clock's range, which
    // becomes the second type error below.
    const auto date = foundation::dateFromTimeIntervalSinceReferenceDate(value.get<double>());
    if (!date) wrongType(record, key, "a date within the clock's range", value);
    return *date;
}

double dateValue(std::chrono::system_clock::time_point date) {
    return foundation::timeIntervalSinceReferenceDate(date);
}

double finite(double value, const char* record, const char* key) {
    // The message shows the value through formatNumber, so the log tells which non-finite value
    // was met.
    if (!std::isfinite(value))
        throw Json::type_error::create(302,
                                       std::string(record) + ": \"" + key + "\" is " + formatNumber(value) +
                                           ", which JSON cannot hold",
                                       nullptr);
    return value;
}

foundation::OrderedJson finiteArray(const std::vector<float>& values, const char* record, const char* key) {
    auto out = foundation::OrderedJson::array();
    for (const float v : values)
        out.push_back(finite(v, record, key));
    return out;
}

foundation::OrderedJson finiteArray(const std::vector<double>& values, const char* record, const char* key) {
    auto out = foundation::OrderedJson::array();
    for (const double v : values)
        out.push_back(finite(v, record, key));
    return out;
}

} // namespace solvane::jsonfields
