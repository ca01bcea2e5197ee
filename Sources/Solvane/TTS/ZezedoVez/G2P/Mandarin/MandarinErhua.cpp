/*
 * Recognises the erhua suffix character and folds suffix "er" syllables into the syllable before
 * them, walking backwards so that each erase leaves the indices still to visit unchanged.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinErhua.hpp"

namespace solvane::MandarinErhua {

bool isErhuaSuffix(std::string_view character) {
    return character == "\u513F" || character == "\u5152";
}

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<bool>& suffix) {
    // Padding the missing flags with false keeps `suffix[at]` in range.
    suffix.resize(syllables.size(), false);
    if (syllables.size() < 2) return;
    for (std::ptrdiff_t a = static_cast<std::ptrdiff_t>(syllables.size()) - 1; a >= 1;) {
        const auto at = static_cast<std::size_t>(a);
        auto& before = syllables[at - 1];
        if (suffix[at] && syllables[at].base == "er" && !before.base.empty() && before.base != "er") {
            before.erhua = true;
            syllables.erase(syllables.begin() + a);
            suffix.erase(suffix.begin() + a);
            // This skips the syllable that just took the erhua, since its base is not "er" and it
            // could not merge anyway.
            a -= 2;
        } else {
            a -= 1;
        }
    }
}

} // namespace solvane::MandarinErhua
