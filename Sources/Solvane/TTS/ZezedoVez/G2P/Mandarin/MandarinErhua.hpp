// Erhua: a following "er" syllable folds into the syllable before it (hua1 er2 becomes hua1 with erhua set).
#pragma once

#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <vector>

namespace solvane::MandarinErhua {

// Walks from the end: an "er" after a syllable with another non-empty base sets that syllable's erhua and is
// removed (its tone with it); "er er" and a leading "er" stay.
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

} // namespace solvane::MandarinErhua
