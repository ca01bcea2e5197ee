// Times in the commands' JSON output, to the millisecond like every other output of theirs.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string_view>

namespace tools {

// Every floating-point number held under one of `keys`, at any depth, to the millisecond.
void roundTimes(nlohmann::ordered_json& json, std::initializer_list<std::string_view> keys);

} // namespace tools
