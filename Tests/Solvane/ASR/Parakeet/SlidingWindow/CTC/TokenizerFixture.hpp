// A small "tokenizer.json" for the tokenizer tests: a few letters, their merges and an added "<unk>".
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace ondrel::test {

// Ids: "<unk>" 0 (99 among the added tokens), "▁" 1, "a" 2, "b" 3, "c" 4, "ab" 6, "▁ab" 7, "▁c" 8,
// "b" + U+0301 9, "aa" 10. Merges by rank: "a b", "▁ ab", "▁ c", "a a".
inline constexpr const char* kTokenizerJson = R"({
  "version": "1.0",
  "normalizer": {"type": "Lowercase"},
  "added_tokens": [
    {"id": 99, "content": "<unk>", "special": true},
    {"id": "7", "content": "ignored: id is not an integer"},
    "ignored: not an object"
  ],
  "model": {
    "type": "BPE",
    "unk_token": "<unk>",
    "vocab": {"<unk>": 0, "▁": 1, "a": 2, "b": 3, "c": 4, "ab": 6, "▁ab": 7, "▁c": 8, "b\u0301": 9, "aa": 10},
    "merges": ["a b", "▁ ab", "▁ c", "a a", "nospace", "x "]
  }
})";

inline void writeTokenizer(const std::filesystem::path& folder, const std::string& json = kTokenizerJson) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "tokenizer.json", std::ios::binary) << json;
}

} // namespace ondrel::test
