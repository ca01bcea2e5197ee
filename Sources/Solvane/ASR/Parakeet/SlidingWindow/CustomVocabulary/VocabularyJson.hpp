// Typed reading and writing of the vocabulary file's JSON values. A missing required key or a value of the
// wrong type throws the nlohmann::json exception of the package's other JSON readers, naming record and key;
// an optional key that is absent or null gives no value.
#pragma once

#include "Platform/Foundation/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace solvane::vocabularyjson {

std::string requiredString(const foundation::Json& object, const char* record, const char* key);
const foundation::Json& requiredArray(const foundation::Json& object, const char* record, const char* key);
std::optional<float> optionalFloat(const foundation::Json& object, const char* record, const char* key);
std::optional<std::int64_t> optionalInteger(const foundation::Json& object, const char* record,
                                            const char* key);
std::optional<std::vector<std::string>> optionalStrings(const foundation::Json& object, const char* record,
                                                        const char* key);
std::optional<std::vector<std::int64_t>> optionalIntegers(const foundation::Json& object, const char* record,
                                                          const char* key);

// A float as the JSON number with its shortest decimal form (0.52f is written 0.52, not 0.5199999809);
// a type_error for infinities and NaN, which JSON cannot hold.
double finite(float value, const char* key);

} // namespace solvane::vocabularyjson
