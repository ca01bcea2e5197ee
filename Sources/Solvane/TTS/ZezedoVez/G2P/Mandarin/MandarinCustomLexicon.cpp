/*
 * Builds the user's Mandarin word list. Each word maps to tokens that are either pinyin with a
 * tone digit or raw bopomofo text marked with '@', and every token is checked when it is built.
 * The constructor keys words through mandarinTextKey and records the longest key in clusters.
 * longestMatch uses that length to try the longest candidate first at a position. merged lets
 * another lexicon override entries with the same key.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinTextKey.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

#include <unordered_set>

namespace solvane {

namespace {

// Every message carries the class prefix and is thrown as inputProcessingFailed.
ZezedoVezError failed(const std::string& message) {
    return ZezedoVezError::inputProcessingFailed("MandarinCustomLexicon: " + message);
}

// Every character a raw token may hold: the letters of the bopomofo tables, the tone digits, the punctuation.
const std::unordered_set<std::string>& allowedBopomofoCharSet() {
    // An immediately invoked lambda fills the set once. Each literal is split into clusters, so
    // each bopomofo letter and each tone digit becomes its own member.
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> s;
        for (const char* text :
             {"ㄅㄆㄇㄈㄉㄊㄋㄌㄍㄎㄏㄐㄑㄒㄓㄔㄕㄖㄗㄘㄙ",
              "ㄚㄛㄜㄝㄞㄟㄠㄡㄢㄣㄤㄥㄦㄧㄨㄩㄭ十月压言阳要阴应用又中穵外万王为文瓮我元云", "12345"}) {
            for (const std::string& character : foundation::text::graphemeClusters(text))
                s.insert(character);
        }
        for (const std::string& mark : MandarinBopomofoMap::allowedPunctuation())
            s.insert(mark);
        return s;
    }();
    return set;
}

MandarinCustomLexicon::Token token(const std::string& word, const std::string& text) {
    // The prefix opens a quote that each message closes, as in "'word' has an empty token".
    const std::string prefix = "'" + word;
    if (text.empty()) throw failed(prefix + "' has an empty token");
    // A leading '@' marks raw bopomofo, kept as written once every cluster is in the allowed set.
    // Anything else must parse as pinyin with a tone digit.
    if (text[0] == '@') {
        const std::string raw = text.substr(1);
        if (raw.empty()) throw failed(prefix + "' has a bare '@' token");
        for (const std::string& character : foundation::text::graphemeClusters(raw)) {
            if (!allowedBopomofoCharSet().contains(mandarinTextKey(character))) {
                throw failed(prefix + "' bopomofo token contains char '" + character +
                             "' that is not in the v1.1-zh vocab");
            }
        }
        return MandarinCustomLexicon::Bopomofo{raw};
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(text);
    if (!syllable) {
        throw failed(prefix + "' has invalid pinyin token '" + text +
                     "' (expected base+tone-digit, e.g. 'zi4')");
    }
    // The pinyin is also trial-encoded with erhua off, so a syllable the table cannot spell fails
    // at load and not at speech time.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
        throw failed(prefix + "' token '" + text + "' parsed but MandarinBopomofoMap can't encode it");
    }
    return *syllable;
}

} // namespace

// A later word whose key collides replaces the earlier one. maxKeyCharCount_ only grows, so it is
// the cluster length of the longest key.
MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) {
    for (auto& [word, tokens] : entries) {
        const std::string key = mandarinTextKey(word);
        maxKeyCharCount_ = std::max(maxKeyCharCount_, static_cast<int>(foundation::text::graphemeCount(key)));
        entries_[key] = std::move(tokens);
    }
}

MandarinCustomLexicon
MandarinCustomLexicon::fromTokenTexts(const std::map<std::string, std::vector<std::string>>& entries) {
    Entries converted;
    for (const auto& [word, texts] : entries) {
        if (word.empty()) throw failed("empty word");
        if (texts.empty()) throw failed("'" + word + "' has no tokens");
        std::vector<Token> tokens;
        for (const std::string& text : texts)
            tokens.push_back(token(word, text));
        converted[word] = std::move(tokens);
    }
    return MandarinCustomLexicon(std::move(converted));
}

// Splits on '\n' and numbers lines from 1. Each line is trimmed, and blank lines and '#' lines are
// skipped. Fields split on any whitespace scalar: "中国 zhong1 guo2" gives word "中国" and tokens
// "zhong1" and "guo2".
MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::vector<std::pair<std::string, std::vector<std::string>>> lines; // file order
    std::map<std::string, std::size_t> seen;
    std::size_t number = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        ++number;
        const std::string line = foundation::text::trimmingHorizontalWhitespace(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::string field;
        std::size_t offset = 0;
        while (offset < line.size()) {
            const std::size_t start = offset;
            const char32_t c = foundation::text::nextScalar(line, offset);
            if (foundation::text::isWhitespace(c)) {
                if (!field.empty()) fields.push_back(std::move(field));
                field.clear();
            } else {
                // The scalar's raw UTF-8 bytes are copied into the field unchanged.
                field.append(line, start, offset - start);
            }
        }
        if (!field.empty()) fields.push_back(std::move(field));
        if (fields.size() < 2) {
            throw failed("line " + std::to_string(number) + " has no tokens: '" + line + "'");
        }
        const std::string word = mandarinTextKey(fields[0]);
        // Duplicates are compared by keyed form, so two spellings that normalize alike count as
        // the same word.
        if (seen.contains(word)) {
            throw failed("duplicate word '" + fields[0] + "' on line " + std::to_string(number));
        }
        seen[word] = lines.size();
        lines.emplace_back(fields[0], std::vector<std::string>(fields.begin() + 1, fields.end()));
    }
    // Tokens are checked only once every line is read, in file order.
    Entries entries;
    // Token errors name the word as written in the file, and the first bad token in file order is
    // reported.
    for (const auto& [word, texts] : lines) {
        std::vector<Token> tokens;
        for (const std::string& text : texts)
            tokens.push_back(token(word, text));
        entries[word] = std::move(tokens);
    }
    return MandarinCustomLexicon(std::move(entries));
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& from) {
    const auto bytes = readMandarinAssetFile(from);
    const std::string text(bytes.begin(), bytes.end());
    // Invalid UTF-8 is rejected before parsing, with the path in the message.
    if (!foundation::text::isValidUtf8(text)) throw failed("file is not valid UTF-8 at " + from.string());
    return parse(text);
}

// A shared lexicon with no entries; longestMatch on it returns nothing at once.
const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon instance;
    return instance;
}

std::optional<MandarinCustomLexicon::Match>
MandarinCustomLexicon::longestMatch(const std::vector<std::string>& characters, std::size_t from) const {
    if (entries_.empty() || from >= characters.size()) return std::nullopt;
    // Example: 10 characters, from 8 and a longest key of 4 give at most 2.
    const std::size_t longest =
        std::min(characters.size() - from, static_cast<std::size_t>(maxKeyCharCount_));
    // The longest candidate is tried first, so a two-character entry beats a one-character entry
    // at the same start.
    for (std::size_t length = longest; length >= 1; --length) {
        std::string word;
        for (std::size_t i = from; i < from + length; ++i)
            word += characters[i];
        // The joined clusters are keyed the same way as the stored words before lookup.
        const auto found = entries_.find(mandarinTextKey(word));
        if (found != entries_.end()) return Match{length, found->second};
    }
    return std::nullopt;
}

// Copies this lexicon's entries, lets the other's entries replace matching keys, and rebuilds
// through the constructor, which recomputes the longest key length.
MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    Entries entries = entries_;
    for (const auto& [word, tokens] : other.entries_)
        entries[word] = tokens;
    return MandarinCustomLexicon(std::move(entries));
}

} // namespace solvane
