// The Mandarin front end's asset files for tests: the two pinyin dictionaries written byte by byte (cut at
// any byte for the truncation cases), and a real polyphone model with its vocabulary and catalogue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::test {

using Bytes = std::vector<std::uint8_t>;

// "pinyin_single.bin": per entry the code point, the count and the length-prefixed readings.
Bytes pinyinSinglesBytes(const std::vector<std::pair<std::uint32_t, std::vector<std::string>>>& entries);
// "pinyin_phrases.bin": per entry the 16-bit phrase length, the phrase, the count and the readings.
Bytes pinyinPhrasesBytes(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries);

void writeBytes(const std::filesystem::path& file, const Bytes& bytes);

// A tiny real polyphone model with the exact names and shapes ("input_ids", "attention_mask",
// "token_type_ids" int32 [1, 512], "target_position" int32 [1], "logits" [1, 4]) whose logits are a table
// row for the target character plus a table row for the character after it, so the reading follows the
// context: 行 before 走 reads ㄒㄧㄥˊ, before 业 ㄏㄤˊ, before anything else both score alike (the first
// candidate, ㄒㄧㄥˊ, stands); 了 before 解 reads ㄌㄧㄠˇ, else ㄌㄜ˙.
// Vocabulary ("vocab.txt"): [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, then 行 走 业 了 解 银 (4 to 9).
// Catalogue ("POLYPHONIC_CHARS.txt"): 行 ㄒㄧㄥˊ, 行 ㄏㄤˊ, 了 ㄌㄜ˙, 了 ㄌㄧㄠˇ; labels by code point:
// 0 ㄌㄜ˙, 1 ㄌㄧㄠˇ, 2 ㄏㄤˊ, 3 ㄒㄧㄥˊ.
struct G2pwFixtureOptions {
    bool fp16Logits = false; // "logits" declared fp16
    bool noLogits = false;   // the output is called "scores"
};
inline constexpr const char* g2pwFixtureVocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n走\n业\n了\n解\n银\n";
inline constexpr const char* g2pwFixtureCatalog = "行 ㄒㄧㄥˊ\n行\tㄏㄤˊ\n了 ㄌㄜ˙\n了 ㄌㄧㄠˇ\n";
// Writes "g2pw.mlmodelc", "vocab.txt" and "POLYPHONIC_CHARS.txt" into `folder`.
void writeG2pwFixture(const std::filesystem::path& folder, const G2pwFixtureOptions& options = {});

// The Mandarin assets of a model folder: "g2p/" with both pinyin dictionaries (readings of 行 业 我 很 好 你
// 儿 二 零 四 年 三 月 五 日 了 解 走 银, phrases 你好 银行) and the three HMM tables, and "g2pw/" with the
// polyphone model above.
void writeMandarinAssets(const std::filesystem::path& modelFolder, const G2pwFixtureOptions& options = {});

inline constexpr std::string_view mandarinAssetsCommandOptions =
    "  --fp16-logits    the polyphone model's logits are fp16\n"
    "  --no-logits      the polyphone model has no \"logits\" output\n";
void writeMandarinAssetsCommand(const std::filesystem::path& folder,
                                const std::vector<std::string>& arguments);

} // namespace ondrel::test
