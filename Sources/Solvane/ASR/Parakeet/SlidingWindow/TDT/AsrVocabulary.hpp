// The token vocabulary of a Parakeet model set (token id to SentencePiece piece) and the two JSON shapes
// its file may take: an array of strings (the piece of id i at index i), or an object of strings whose
// keys are token ids in decimal (optional sign, nothing else; members with other keys are skipped).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace solvane {

using AsrVocabulary = std::unordered_map<std::int64_t, std::string>;

// Reads a vocabulary file's text straight into the map, without building a JSON document first (a
// vocabulary has thousands of members and is read on every load; nothing nested is kept, so deep nesting
// costs no stack). Nothing for well-formed JSON of any other shape (a number, an array or object holding
// anything but strings). Throws foundation::json::ParseError naming `sourceName` when the text is not JSON.
// Of two keys naming one id ("1" and "01") the one that sorts first wins; of two equal keys, the last.
std::optional<AsrVocabulary> parseVocabulary(std::string_view text, std::string_view sourceName);

// Whether the vocabulary belongs to a model whose joint emits `tokenCount` token ids (0 to tokenCount - 1)
// and the blank (tokenCount). An id past the blank can never be decoded, and a vocabulary that names fewer
// than half of the model's ids is another model's or a damaged file (published ones leave out at most a
// few): both would decode speech as nothing. Throws AsrModelsError (loadingFailed) naming `file`.
void checkVocabularyCoverage(const AsrVocabulary& vocabulary, std::int64_t tokenCount,
                             const std::filesystem::path& file);

} // namespace solvane
