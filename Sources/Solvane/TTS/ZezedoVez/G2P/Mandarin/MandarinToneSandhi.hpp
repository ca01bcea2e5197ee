// Mandarin tone sandhi over a run of syllables: 不 and 一 before other tones, then runs of third tones.
#pragma once

#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <vector>

namespace solvane::MandarinToneSandhi {

// bu4 before a fourth tone becomes bu2; yi1 becomes yi4 before tones 1 to 3 and yi2 before tone 4; in every
// run of two or more third tones all but the last become second tones.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

} // namespace solvane::MandarinToneSandhi
