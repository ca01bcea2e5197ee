// Strict reading and writing of the diarizer's JSON records: every key required with its type, other keys
// ignored, and no non-finite number ever written (nlohmann would silently turn it into null). Failures are
// nlohmann::json exceptions naming the record and the key, like every other JSON error of the package.
#pragma once

#include "Platform/Foundation/Json.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace solvane::jsonfields {

// Reading: `record` names the type in messages ("PipelineTimings").
const foundation::Json& member(const foundation::Json& object, const char* record, const char* key);
double number(const foundation::Json& object, const char* record, const char* key);
float floatNumber(const foundation::Json& object, const char* record, const char* key);
std::int64_t integer(const foundation::Json& object, const char* record, const char* key);
bool boolean(const foundation::Json& object, const char* record, const char* key);
std::string string(const foundation::Json& object, const char* record, const char* key);
std::vector<float> floats(const foundation::Json& object, const char* record, const char* key);
std::vector<double> doubles(const foundation::Json& object, const char* record, const char* key);
// A point in time stored as seconds since 2001-01-01 00:00:00 UTC.
std::chrono::system_clock::time_point date(const foundation::Json& object, const char* record,
                                           const char* key);

// Writing: the value itself, or a type_error when it is not finite.
double finite(double value, const char* record, const char* key);
// A point in time as seconds since 2001-01-01 00:00:00 UTC (always finite).
double dateValue(std::chrono::system_clock::time_point date);
foundation::OrderedJson finiteArray(const std::vector<float>& values, const char* record, const char* key);
foundation::OrderedJson finiteArray(const std::vector<double>& values, const char* record, const char* key);

} // namespace solvane::jsonfields
