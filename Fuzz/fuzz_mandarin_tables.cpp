// The Mandarin front end's table files: the first byte picks the file (the two pinyin dictionaries, the three
// HMM tables, the polyphone model's vocabulary and catalogue), the rest is its content, checked as a download
// or a cached file is checked before use. A pinyin dictionary that passes is then built as the loader builds it.
#include "FuzzSupport.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <array>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<std::string_view, 7> names{
        "pinyin_single.bin",   "pinyin_phrases.bin", "jieba_hmm_start.bin",   "jieba_hmm_trans.bin",
        "jieba_hmm_emit.bin",  "vocab.txt",          "POLYPHONIC_CHARS.txt"};
    if (size < 1) return 0;
    const std::string_view name = names[data[0] % names.size()];
    const auto path = fuzz::workFolder() / std::string(name);
    fuzz::writeFile(path, data + 1, size - 1);
    try {
        solvane::checkMandarinAsset(path, name);
        if (data[0] % names.size() < 2) {
            const std::span<const std::uint8_t> bytes(data + 1, size - 1);
            solvane::MandarinPinyinDict::Phrases phrases;
            solvane::MandarinPinyinDict::Singles singles;
            if (data[0] % names.size() == 0) singles = solvane::MandarinPinyinDict::parseSingles(bytes);
            else phrases = solvane::MandarinPinyinDict::parsePhrases(bytes);
            (void)solvane::MandarinPinyinDict(std::move(phrases), std::move(singles));
        }
    } catch (const std::exception&) {
    }
    return 0;
}
