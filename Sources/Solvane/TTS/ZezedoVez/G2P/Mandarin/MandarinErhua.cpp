#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinErhua.hpp"

namespace solvane::MandarinErhua {

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    for (std::ptrdiff_t a = static_cast<std::ptrdiff_t>(syllables.size()) - 1; a >= 1;) {
        auto& before = syllables[static_cast<std::size_t>(a - 1)];
        if (syllables[static_cast<std::size_t>(a)].base == "er" && !before.base.empty() &&
            before.base != "er") {
            before.erhua = true;
            syllables.erase(syllables.begin() + a);
            a -= 2;
        } else {
            a -= 1;
        }
    }
}

} // namespace solvane::MandarinErhua
