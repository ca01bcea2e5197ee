// Pinyin syllables, erhua, tone sandhi (plain and word-aware) and the bopomofo tokens.
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinErhua.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinNormalizer.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinToneSandhiPOS.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace solvane {
namespace {

using MandarinPinyinNormalizer::Syllable;
using Syllables = std::vector<Syllable>;

// "bu4 shi4" -> syllables.
Syllables syllables(const std::string& text) {
    Syllables out;
    std::size_t at = 0;
    while (at < text.size()) {
        // find returns npos on the last piece, and min clamps it to the text's size.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        // Dereferences the optional, so every space-separated piece must be valid digit-form
        // pinyin, with exactly one space between pieces.
        out.push_back(*MandarinPinyinNormalizer::parseDigitForm(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}
std::vector<int> tones(const Syllables& s) {
    std::vector<int> out;
    for (const auto& syllable : s)
        out.push_back(syllable.tone);
    return out;
}

TEST(MandarinPinyinNormalizer, ToneMarksAndDigits) {
    // normalize reads tone marks, not digits. An unmarked syllable gets tone 5, so "zhong1" keeps
    // its digit in the base and gets tone 5. Both the precomposed and decomposed ü become v.
    const std::pair<const char*, Syllable> marked[] = {
        {"lǜ", {"lv", 4, false}},
        {"lu\u0308\u0300", {"lv", 4, false}}, // decomposed: the same character
        {"nü", {"nv", 5, false}},
        {"de", {"de", 5, false}},
        {"zhong1", {"zhong1", 5, false}},
        {"zhōng", {"zhong", 1, false}},
        {"hǎó", {"hao", 2, false}}, // the last mark wins
        {"ḿ", {"m", 2, false}},
    };
    for (const auto& [text, expected] : marked)
        EXPECT_EQ(MandarinPinyinNormalizer::normalize(text), expected) << text;

    // Only a final ASCII digit from 1 to 5 counts as a tone. A missing digit, 0, 6, a bare digit,
    // an empty string, a tone-marked base and a full-width ４ all give nullopt. Upper case and ü
    // are accepted.
    const std::pair<const char*, std::optional<Syllable>> digits[] = {
        {"lü3", Syllable{"lv", 3, false}},
        {"Zi4", Syllable{"zi", 4, false}},
        {"nv5", Syllable{"nv", 5, false}},
        {"zi", std::nullopt},
        {"zi6", std::nullopt},
        {"zi0", std::nullopt},
        {"4", std::nullopt},
        {"", std::nullopt},
        {"zé2", std::nullopt},
        {"zi４", std::nullopt},
    };
    for (const auto& [text, expected] : digits)
        EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(text), expected) << text;
}

TEST(MandarinErhua, MergesOnlyTheSuffixEr) {
    // Each case: syllables, which of them are written 儿, and what is left. Only the suffix 儿 folds into
    // the syllable before it; 二 (èr) after 零 or 十 stays a syllable, and so does a leading 儿.
    struct Case {
        const char* syllables;
        // suffix holds one flag per syllable: true where that syllable was written 儿.
        std::vector<bool> suffix;
        Syllables expected;
    };
    const Case cases[] = {
        {"hua1 er2", {false, true}, {{"hua", 1, true}}},
        {"hua1 er2", {false, false}, {{"hua", 1, false}, {"er", 2, false}}}, // 二 or 而, not 儿
        {"ling2 er4", {false, false}, {{"ling", 2, false}, {"er", 4, false}}},
        {"shi2 er4", {}, {{"shi", 2, false}, {"er", 4, false}}},                // no flags: nothing folds
        {"er2 zi5", {true, false}, {{"er", 2, false}, {"zi", 5, false}}},      // 儿子
        {"er2 er2", {false, true}, {{"er", 2, false}, {"er", 2, false}}},
        {"wan2 er2 hua1 er2", {false, true, false, true}, {{"wan", 2, true}, {"hua", 1, true}}},
    };
    for (const Case& c : cases) {
        Syllables s = syllables(c.syllables);
        std::vector<bool> suffix = c.suffix;
        // merge removes each folded syllable together with its flag. The next check shows the
        // flags end the same length as the syllables, even when the list starts empty.
        MandarinErhua::merge(s, suffix);
        EXPECT_EQ(s, c.expected) << c.syllables;
        EXPECT_EQ(suffix.size(), s.size()) << c.syllables;
    }
    // Both the simplified 儿 and the traditional 兒 count as the suffix.
    EXPECT_TRUE(MandarinErhua::isErhuaSuffix("儿"));
    EXPECT_TRUE(MandarinErhua::isErhuaSuffix("兒"));
    EXPECT_FALSE(MandarinErhua::isErhuaSuffix("二"));
}

TEST(MandarinToneSandhi, BuYiAndThirdTones) {
    // 不 becomes 2 before a fourth tone. 一 becomes 2 before a fourth tone and 4 before tones 1, 2
    // and 3, but stays 1 at the end. A run of three third tones becomes 2, 2, 3, while a1 breaks
    // the run, so the third tones after it are untouched.
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"bu4 shi4", {2, 4}},        {"bu4 hao3", {4, 3}},
        {"yi1 ge4", {2, 4}},         {"yi1 tian1", {4, 1}},
        {"yi1 ren2", {4, 2}},        {"hao3 yi1", {3, 1}},
        {"ni3 hao3 ma3", {2, 2, 3}}, {"ni3 hao3 a1 ni3", {2, 3, 1, 3}},
        {"yi1 wu3 wu3", {4, 2, 3}},  {"yi1", {1}},
    };
    for (const auto& [text, expected] : cases) {
        Syllables s = syllables(text);
        MandarinToneSandhi::apply(s);
        EXPECT_EQ(tones(s), expected) << text;
    }
}

TEST(MandarinToneSandhiPOS, WordsAndTags) {
    using W = MandarinToneSandhiPOS::WordRange;
    struct Case {
        const char* text;
        // Each word is a half-open [begin, end) range of syllable indices, with one tag per word.
        std::vector<W> words;
        std::vector<std::string> tags;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"shi4 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, {4, 4, 4}}, // A不A
        {"bu4 shi4", {{0, 2}}, {"v"}, {2, 4}},
        {"yi1 ge4", {{0, 1}, {1, 2}}, {"m", "q"}, {1, 4}}, // a lone numeral
        {"yi1 ge4", {{0, 2}}, {"m"}, {2, 4}},
        {"ni3 hao3 ma3", {{0, 3}}, {"l"}, {2, 2, 3}},                    // within a word
        {"wo3 hen3 hao3", {{0, 1}, {1, 3}}, {"r", "a"}, {3, 2, 3}},      // within first, then across
        {"wo3 hao3", {{0, 1}, {1, 2}}, {"r", "a"}, {2, 3}},              // across
        {"ni3 hao3", {{0, 1}, {1, 1}, {1, 2}}, {"r", "x", "a"}, {3, 3}}, // an empty word in between
        {"ni3 hao3 ma3", {}, {}, {3, 3, 3}},                             // no words
    };
    for (const Case& c : cases) {
        Syllables s = syllables(c.text);
        MandarinToneSandhiPOS::apply(s, c.words, c.tags);
        EXPECT_EQ(tones(s), c.expected) << c.text;
    }

    Syllables s = syllables("ni3 hao3");
    // Fewer tags than words, and a word that ends past the last syllable, both throw
    // std::invalid_argument, and the syllables are left as they were.
    EXPECT_THROW(MandarinToneSandhiPOS::apply(s, {{0, 2}}, {}), std::invalid_argument);
    EXPECT_THROW(MandarinToneSandhiPOS::apply(s, {{1, 3}}, {"a"}), std::invalid_argument);
    EXPECT_EQ(s, syllables("ni3 hao3"));
}

TEST(MandarinBopomofoMap, Encodings) {
    struct Case {
        const char* syllable;
        int tone;
        bool erhua;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"zhong", 1, false, "ㄓ中1"}, {"shi", 4, false, "ㄕ十4"},
        {"si", 1, false, "ㄙㄭ1"},    {"yi", 1, false, "ㄧ1"},
        {"wo", 3, false, "我3"},      {"yue", 4, false, "月4"},
        {"ju", 2, false, "ㄐㄩ2"},    {"xue", 2, false, "ㄒ月2"},
        {"quan", 2, false, "ㄑ元2"},  {"gui", 4, false, "ㄍ为4"},
        {"lun", 2, false, "ㄌ文2"},   {"liu", 2, false, "ㄌ又2"},
        {"hua", 1, true, "ㄏ穵ㄦ1"},  {"ma", 0, false, "ㄇㄚ"},
        {"er", 5, false, "ㄦ5"},      {"zhong1", 1, false, std::nullopt},
        {"", 1, false, std::nullopt}, {"zhx", 1, false, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, c.tone, c.erhua), c.expected) << c.syllable;
    // The set has 15 entries. It includes the ellipsis U+2026 but not the full-width comma.
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
    EXPECT_TRUE(MandarinBopomofoMap::allowedPunctuation().contains("\u2026"));
    EXPECT_FALSE(MandarinBopomofoMap::allowedPunctuation().contains("，"));
}

} // namespace
} // namespace solvane
