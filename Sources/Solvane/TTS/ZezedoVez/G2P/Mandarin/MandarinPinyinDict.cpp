/*
 * Parses the two pinyin files into maps from code point and from phrase key to readings, with
 * every length checked against the bytes left. Both record formats end in the same list of
 * readings, read by one helper that moves the caller's cursor past them. The constructor records
 * the grapheme count of the longest phrase. load reads singles first, then phrases, each capped at
 * the byte limit its file name gets.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"

#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinTextKey.hpp"


namespace solvane {

namespace {

// Readings of one record starting at `q`; `where` prefixes the places ("singles", "phrases"). Every length is
// compared with the bytes left, so no sum can overflow.
std::vector<std::string> readings(std::span<const std::uint8_t> bytes, std::size_t& q, unsigned count,
                                  const std::string& where) {
    std::vector<std::string> out;
    out.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        // The record promised more readings than the file holds.
        if (q >= bytes.size()) throw MandarinPinyinDict::LoadError(where + " pinyin");
        const std::size_t length = bytes[q];
        // q is below the size here, so the subtraction cannot wrap.
        if (bytes.size() - q - 1 < length) throw MandarinPinyinDict::LoadError(where + " pinyin payload");
        std::string text(reinterpret_cast<const char*>(bytes.data() + q + 1), length);
        if (!foundation::text::isValidUtf8(text)) throw MandarinPinyinDict::LoadError(where + " pinyin utf8");
        out.push_back(std::move(text));
        q += 1 + length;
    }
    return out;
}

} // namespace

MandarinPinyinDict::MandarinPinyinDict(Phrases phrasesIn, Singles singlesIn)
    : phrases(std::move(phrasesIn)), singles(std::move(singlesIn)) {
    // The count only grows from its default of 1, so an empty phrase map leaves it at 1.
    for (const auto& [phrase, _] : phrases) {
        maxPhraseCharCount =
            std::max(maxPhraseCharCount, static_cast<int>(foundation::text::graphemeCount(phrase)));
    }
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::span<const std::uint8_t> bytes) {
    Singles singles;
    std::size_t p = 0;
    while (p < bytes.size()) {
        // 5 bytes = the 4-byte code point + the count byte; the code point itself is not checked.
        if (bytes.size() - p < 5) throw LoadError("singles");
        // Little-endian: bytes 01 02 00 00 give 0x0201.
        const std::uint32_t codePoint =
            static_cast<std::uint32_t>(bytes[p]) | static_cast<std::uint32_t>(bytes[p + 1]) << 8 |
            static_cast<std::uint32_t>(bytes[p + 2]) << 16 | static_cast<std::uint32_t>(bytes[p + 3]) << 24;
        const unsigned count = bytes[p + 4];
        std::size_t q = p + 5;
        // A repeated code point replaces the earlier readings.
        singles[codePoint] = readings(bytes, q, count, "singles");
        p = q;
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::span<const std::uint8_t> bytes) {
    Phrases phrases;
    std::size_t p = 0;
    while (p < bytes.size()) {
        // 3 bytes = the 2-byte length + the count byte, the least an empty phrase needs.
        if (bytes.size() - p < 3) throw LoadError("phrases");
        const std::size_t length = static_cast<std::size_t>(bytes[p]) | static_cast<std::size_t>(bytes[p + 1])
                                                                            << 8;
        // The phrase and the count byte after it.
        if (bytes.size() - p - 2 < length + 1) throw LoadError("phrases payload");
        const std::string phrase(reinterpret_cast<const char*>(bytes.data() + p + 2), length);
        if (!foundation::text::isValidUtf8(phrase)) throw LoadError("phrases utf8");
        const unsigned count = bytes[p + 2 + length];
        std::size_t q = p + 3 + length;
        // Phrases are stored under their text key, so two spellings with the same key merge, and
        // the later one wins.
        phrases[mandarinTextKey(phrase)] = readings(bytes, q, count, "phrases");
        p = q;
    }
    return phrases;
}

std::uint64_t mandarinAssetMaxBytes(std::string_view fileName) {
    namespace K = ZezedoVezConstants;
    using namespace foundation;
    // Names are compared exactly; any name not listed gets the default cap below.
    if (fileName == K::g2pPinyinPhrasesFile) return 64_MiB;
    if (fileName == K::g2pPinyinSingleFile || fileName == K::jiebaHmmEmitFile) return 8_MiB;
    if (fileName == K::g2pwVocabFile || fileName == K::g2pwPolyphonicCharsFile) return 4_MiB;
    if (fileName == K::jiebaHmmStartFile) return 16;
    if (fileName == K::jiebaHmmTransFile) return 64;
    return 16_MiB;
}

std::vector<std::uint8_t> readMandarinAssetFile(const std::filesystem::path& path) {
    // The cap comes from the path's last component, so a file takes the limit of the name it is
    // stored under.
    return readMandarinAssetFile(path, path.filename().string());
}

std::vector<std::uint8_t> readMandarinAssetFile(const std::filesystem::path& path, std::string_view fileName) {
    return foundation::readFileBytes(path, mandarinAssetMaxBytes(fileName));
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    // A failure in the singles file means the phrases file is never read.
    Singles singles = parseSingles(readMandarinAssetFile(singlesURL));
    Phrases phrases = parsePhrases(readMandarinAssetFile(phrasesURL));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

} // namespace solvane
