// The text of the JSON every command writes. Strings are written as valid UTF-8 whatever they hold: a byte
// that is not part of a UTF-8 character (a file name from an old archive, an id read from a file) becomes
// U+FFFD, so a name never fails an output after the work is done.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tools {

// `indent` as nlohmann's dump takes it: -1 one line, else the spaces of each level.
std::string jsonText(const nlohmann::json& json, int indent = -1);
std::string jsonText(const nlohmann::ordered_json& json, int indent = -1);

} // namespace tools
