// Erhua: the suffix 儿 folds into the syllable before it (花儿 hua1 er2 becomes hua1 with erhua set). Other
// "er" syllables (二, 而, 耳, and 儿 at the start of a run) stay syllables of their own.
#pragma once

#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <string_view>
#include <vector>

namespace solvane::MandarinErhua {

// Whether a character is the erhua suffix 儿 (or its traditional form 兒).
bool isErhuaSuffix(std::string_view character);

// Walks from the end: an "er" syllable written with the suffix character (`suffix[i]`; a missing entry is
// false) after a syllable with another non-empty base sets that syllable's erhua and is removed (its tone
// with it); "er er" and a leading "er" stay. `suffix` follows the removals.
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<bool>& suffix);

} // namespace solvane::MandarinErhua
