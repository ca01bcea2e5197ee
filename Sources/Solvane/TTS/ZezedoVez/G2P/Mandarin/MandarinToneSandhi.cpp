/*
 * Rewrites tones in place in two passes: first 不 and 一, left to right, each judged by its right
 * neighbour's tone, which that pass has not yet changed. Then every maximal run of third tones.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace solvane::MandarinToneSandhi {

void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    for (std::size_t j = 0; j + 1 < syllables.size(); ++j) {
        auto& x = syllables[j];
        const int next = syllables[j + 1].tone;
        if (x.base == "bu" && x.tone == 4 && next == 4) {
            x.tone = 2;
        } else if (x.base == "yi" && x.tone == 1) {
            if (next >= 1 && next <= 3)
                x.tone = 4;
            else if (next == 4)
                x.tone = 2;
        }
    }
    for (std::size_t start = 0; start < syllables.size();) {
        if (syllables[start].tone != 3) {
            ++start;
            continue;
        }
        std::size_t end = start;
        // The run ends at the first non-third tone or at the end; tones 3 3 3 become 2 2 3, and a
        // lone 3 stays.
        while (end < syllables.size() && syllables[end].tone == 3)
            ++end;
        for (std::size_t i = start; i + 1 < end; ++i)
            syllables[i].tone = 2;
        start = end;
    }
}

} // namespace solvane::MandarinToneSandhi
