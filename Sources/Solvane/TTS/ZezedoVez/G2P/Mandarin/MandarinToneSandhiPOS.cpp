/*
 * Like the plain sandhi, but guided by word ranges and tags. It checks the inputs, maps each
 * syllable to its word, applies the 不 and 一 rules with two exceptions, then changes third-tone
 * runs inside each word, then across neighbouring words. The order matters: words [3 3][3] become
 * 2 2 3, but [3][3 3] become 3 2 3, since the second word's first syllable is already 2 when the
 * boundary is checked.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinToneSandhiPOS.hpp"

#include <stdexcept>

namespace solvane::MandarinToneSandhiPOS {

using MandarinPinyinNormalizer::Syllable;

namespace {

void thirdTonesWithin(std::vector<Syllable>& syllables, std::size_t begin, std::size_t end) {
    for (std::size_t start = begin; start < end;) {
        if (syllables[start].tone != 3) {
            ++start;
            continue;
        }
        std::size_t stop = start;
        while (stop < end && syllables[stop].tone == 3)
            ++stop;
        for (std::size_t i = start; i + 1 < stop; ++i)
            syllables[i].tone = 2;
        start = stop;
    }
}

} // namespace

void apply(std::vector<Syllable>& syllables, const std::vector<WordRange>& words,
           const std::vector<std::string>& tags) {
    // Checked before the short-input return, so mismatched lengths throw even with no syllables.
    if (words.size() != tags.size()) {
        throw std::invalid_argument("MandarinToneSandhiPOS.apply: " + std::to_string(words.size()) +
                                    " words but " + std::to_string(tags.size()) + " tags");
    }
    if (syllables.size() < 2) return;
    const auto count = static_cast<std::ptrdiff_t>(syllables.size());
    for (const WordRange& word : words) {
        if (word.lowerBound < 0 || word.lowerBound > word.upperBound || word.upperBound > count) {
            throw std::invalid_argument(
                "MandarinToneSandhiPOS.apply: word range " + std::to_string(word.lowerBound) + "..<" +
                std::to_string(word.upperBound) + " outside " + std::to_string(count) + " syllables");
        }
    }

    // -1 marks syllables in no word. Where ranges overlap, the later word in the list wins.
    std::vector<std::ptrdiff_t> wordOf(syllables.size(), -1);
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::ptrdiff_t i = words[w].lowerBound; i < words[w].upperBound; ++i) {
            wordOf[static_cast<std::size_t>(i)] = static_cast<std::ptrdiff_t>(w);
        }
    }
    for (std::size_t j = 0; j + 1 < syllables.size(); ++j) {
        Syllable& x = syllables[j];
        const Syllable& y = syllables[j + 1];
        if (x.base == "bu" && x.tone == 4 && y.tone == 4) {
            // A不A: in shi4 bu4 shi4 the syllable before 不 has the same base as the one after, so 不
            // keeps tone 4. Only bases are compared, not tones.
            if (!(j > 0 && syllables[j - 1].base == y.base)) x.tone = 2;
        } else if (x.base == "yi" && x.tone == 1) {
            const std::ptrdiff_t w = wordOf[j];
            // A numeral only when 一's word is exactly one syllable long and tagged "m". A syllable
            // in no word is never one.
            const bool loneNumeral = w >= 0 &&
                                     words[static_cast<std::size_t>(w)].upperBound -
                                             words[static_cast<std::size_t>(w)].lowerBound ==
                                         1 &&
                                     tags[static_cast<std::size_t>(w)] == "m";
            if (loneNumeral) continue;
            if (y.tone >= 1 && y.tone <= 3)
                x.tone = 4;
            else if (y.tone == 4)
                x.tone = 2;
        }
    }

    for (const WordRange& word : words) {
        thirdTonesWithin(syllables, static_cast<std::size_t>(word.lowerBound),
                         static_cast<std::size_t>(word.upperBound));
    }
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        const WordRange& earlier = words[w];
        const WordRange& later = words[w + 1];
        // Empty words have no last or first syllable to compare. Only neighbours in the words list
        // are compared.
        if (earlier.lowerBound == earlier.upperBound || later.lowerBound == later.upperBound) continue;
        Syllable& last = syllables[static_cast<std::size_t>(earlier.upperBound - 1)];
        if (last.tone == 3 && syllables[static_cast<std::size_t>(later.lowerBound)].tone == 3) last.tone = 2;
    }
}

} // namespace solvane::MandarinToneSandhiPOS
