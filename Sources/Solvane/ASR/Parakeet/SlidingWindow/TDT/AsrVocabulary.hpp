// The token vocabulary of a Parakeet model set (token id to SentencePiece piece) and the two JSON shapes
// its file may take: an array of strings (the piece of id i at index i), or an object of strings whose
// keys are token ids in decimal (optional sign, nothing else; members with other keys are skipped).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace solvane {

using AsrVocabulary = std::unordered_map<std::int64_t, std::string>;

// The vocabulary of a parsed file, or nothing for any other JSON value (a number, an array or object
// holding anything but strings). Of two keys naming one id ("1" and "01") the one that sorts first wins.
std::optional<AsrVocabulary> vocabularyFromJson(const nlohmann::json& json);

} // namespace solvane
