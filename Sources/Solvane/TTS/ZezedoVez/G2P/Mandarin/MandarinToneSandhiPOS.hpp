// Tone sandhi that knows word boundaries and part-of-speech tags: A不A keeps 不 in the fourth tone, a lone 一
// tagged "m" (a numeral) keeps its first tone, and third tones change within words first, then across them.
#pragma once

#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace solvane::MandarinToneSandhiPOS {

// The syllables [lowerBound, upperBound) of one word.
struct WordRange {
    std::ptrdiff_t lowerBound = 0;
    std::ptrdiff_t upperBound = 0;
};

// Throws std::invalid_argument (a caller's mistake) when `words` and `tags` differ in length or, with two
// syllables or more, a word range does not lie within the syllables; nothing is changed then.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
           const std::vector<std::string>& tags);

} // namespace solvane::MandarinToneSandhiPOS
