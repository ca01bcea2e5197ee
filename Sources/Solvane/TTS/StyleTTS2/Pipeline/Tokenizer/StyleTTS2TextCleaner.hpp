// Maps a phoneme string to the token ids the StyleTTS2 models were trained on, through a fixed table of 177
// symbols. A symbol is a user-perceived character, so an apostrophe with a combining line below is one symbol
// and a table letter followed by a combining mark is a character outside the table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace solvane::StyleTTS2TextCleaner {

inline constexpr std::string_view padSymbol = "$";
inline constexpr std::string_view punctuation = ";:,.!?¡¿—…\"«»“” ";
inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view ipaLetters =
    "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘'̩'ᵻ";

// The symbols in id order: pad, punctuation, letters, IPA letters. Built once on first use, thread-safely.
const std::vector<std::string>& symbols();
// Symbol to id.
const std::unordered_map<std::string, std::int32_t>& dictionary();
std::size_t vocabularySize();

// One id per character found in the table (characters outside it are skipped), with the pad id 0 in front when
// asked.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad);

} // namespace solvane::StyleTTS2TextCleaner
