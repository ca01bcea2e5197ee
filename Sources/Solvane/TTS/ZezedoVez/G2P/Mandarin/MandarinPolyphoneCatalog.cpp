/*
 * Parses the polyphone list into three linked tables: the characters in order of first appearance
 * with their index, the labels (every distinct reading, ordered by code point), and each
 * character's candidate label indices. Parsing takes two passes, because a label's index is known
 * only once every reading has been collected and sorted. Lines are first kept as character and
 * reading pairs, then mapped to labels. Characters are keyed through mandarinTextKey, so a lookup
 * with an NFC-equivalent spelling finds the same entry. Labels convert back to bopomofo, either as
 * they stand or in a tone-digit form.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinTextKey.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace solvane {

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    // The set drops duplicate readings and fixes label order: a label is its reading's position in
    // this order.
    std::set<std::u32string> readings;                      // ordered by code point
    std::vector<std::pair<std::string, std::string>> pairs; // character, reading
    std::size_t at = 0;
    while (at < text.size()) {
        // On a last line with no line break, find_first_of gives npos, clamped to the text size. A
        // CRLF pair leaves an empty line between CR and LF, which the empty check below skips.
        const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        const std::string line = foundation::text::trimmingHorizontalWhitespace(text.substr(at, end - at));
        // After the last line this may pass text.size() by one, which ends the loop.
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const std::size_t separator = line.find_first_of(" \t");
        if (separator == std::string::npos)
            throw LoadError("expected '<hanzi><sep><bopomofo>', got '" + line + "'");
        const std::string column = line.substr(0, separator);
        if (foundation::text::graphemeCount(column) != 1) {
            throw LoadError("expected single hanzi in column 1, got '" + column + "'");
        }
        // The NFC key, so the indexes built here match lookups through candidates().
        const std::string character = mandarinTextKey(column);
        const std::string reading =
            foundation::text::trimmingHorizontalWhitespace(line.substr(separator + 1));
        if (reading.empty()) throw LoadError("empty bopomofo for '" + column + "'");
        // A character listed on several lines keeps the index of its first appearance.
        if (!charIndex.contains(character)) {
            charIndex[character] = static_cast<int>(chars.size());
            chars.push_back(character);
        }
        readings.insert(foundation::text::scalars(reading));
        pairs.emplace_back(character, reading);
    }
    std::unordered_map<std::string, int> labelOf;
    for (const std::u32string& reading : readings) {
        labelOf[foundation::text::utf8(reading)] = static_cast<int>(labels.size());
        labels.push_back(foundation::text::utf8(reading));
    }
    for (const auto& [character, reading] : pairs) {
        auto& list = candidatesByChar[character];
        // Cannot miss, since every reading in pairs went into the readings set.
        const int label = labelOf.at(reading);
        // A repeated line with the same character and reading adds its label once. Candidates
        // follow the file's line order, not label order.
        if (std::find(list.begin(), list.end(), label) == list.end()) list.push_back(label);
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    const auto bytes = readMandarinAssetFile(fileURL);
    const std::string text(bytes.begin(), bytes.end());
    if (!foundation::text::isValidUtf8(text)) {
        throw std::runtime_error("POLYPHONIC_CHARS.txt at " + fileURL.string() + " is not valid UTF-8");
    }
    return MandarinPolyphoneCatalog(text);
}

const std::vector<int>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar.find(mandarinTextKey(character));
    return found == candidatesByChar.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int label) const {
    // Negative or too large labels give nothing instead of indexing out of range.
    if (label < 0 || label >= static_cast<int>(labels.size())) return std::nullopt;
    return labels[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int label) const {
    const auto reading = bopomofo(label);
    if (!reading) return std::nullopt;
    return toneDigitForm(*reading);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view reading) {
    if (reading.empty()) return std::string(reading);
    // Works on the last grapheme cluster: "ㄓㄨㄥˋ" gives "ㄓㄨㄥ4", while "ㄓㄨㄥ" has no mark and gives
    // "ㄓㄨㄥ1".
    const auto characters = foundation::text::graphemeClusters(reading);
    const std::string& last = characters.back();
    // The head is the bytes before that last cluster, so the mark is replaced rather than kept.
    const std::string head(reading.substr(0, reading.size() - last.size()));
    if (last == "\u02CA") return head + "2";
    if (last == "\u02C7") return head + "3";
    if (last == "\u02CB") return head + "4";
    if (last == "\u02D9") return head + "5";
    return std::string(reading) + "1";
}

} // namespace solvane
