// JSON for the whole code base: nlohmann::json under a short name.
#pragma once

#include <nlohmann/json.hpp>

namespace foundation {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
} // namespace foundation
