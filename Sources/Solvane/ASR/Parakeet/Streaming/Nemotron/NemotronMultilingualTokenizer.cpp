/*
 * Turns token ids from the multilingual model into text and a detected language. The language-tag
 * ids given at construction are left out of the text, and the first one with a piece names the
 * language. The remaining pieces are joined, word marks become spaces, horizontal white space is
 * trimmed from both ends and runs of spaces shrink to one.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include <string_view>

namespace solvane {
namespace {

// U+2581, the mark the vocabulary's pieces use for a word boundary; decode turns each one into a
// space.
constexpr std::string_view kWordMark = "\u2581";

// The horizontal white space the platform trims (not line breaks): ASCII space and tab, and the Unicode
// space separators, as UTF-8.
const std::string_view kHorizontalSpaces[] = {
    " ", "\t", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000",
};

std::size_t spaceAt(std::string_view s, std::size_t pos) {
    for (std::string_view sp : kHorizontalSpaces) {
        if (s.substr(pos, sp.size()) == sp) return sp.size();
    }
    return 0;
}

std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
    for (std::string_view sp : kHorizontalSpaces) {
        if (end >= sp.size() && s.substr(end - sp.size(), sp.size()) == sp) return sp.size();
    }
    return 0;
}

std::string trimmed(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        const std::size_t n = spaceAt(s, begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        // Passes the prefix that ends at end, so each candidate space is matched just before the
        // current end.
        const std::size_t n = spaceEndingAt(s.substr(0, end), end);
        if (n == 0) break;
        end -= n;
    }
    return std::string(s.substr(begin, end - begin));
}

} // namespace

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

std::string NemotronMultilingualTokenizer::languageOfTagPiece(const std::string& piece) {
    // Strips one pair of angle brackets: "<en>" gives "en", "<>" gives an empty string, and
    // anything else comes back unchanged.
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') return piece.substr(1, piece.size() - 2);
    return piece;
}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(const std::vector<std::int64_t>& ids) const {
    NemotronMultilingualDecoded result;
    std::string joined;
    for (const std::int64_t id : ids) {
        if (langTagTokenIds_.count(id)) {
            if (!result.detectedLanguage) {
                if (auto piece = base_.piece(id)) result.detectedLanguage = languageOfTagPiece(*piece);
            }
            continue;
        }
        // Ids without a piece are dropped without a message.
        if (auto piece = base_.piece(id)) joined += *piece;
    }
    std::string spaced;
    spaced.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        if (std::string_view(joined).substr(i, kWordMark.size()) == kWordMark) {
            spaced += ' ';
            i += kWordMark.size();
        } else {
            spaced += joined[i++];
        }
    }
    const std::string trim = trimmed(spaced);
    result.text.reserve(trim.size());
    for (std::size_t i = 0; i < trim.size(); ++i) {
        // Only ASCII spaces collapse. The pieces "▁Hello", "▁" and "▁world" give " Hello  world",
        // which is trimmed to "Hello  world" and then becomes "Hello world".
        if (trim[i] == ' ' && i > 0 && trim[i - 1] == ' ') continue;
        result.text += trim[i];
    }
    return result;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(const std::string& forLanguage) const {
    const std::string target = "<" + forLanguage + ">";
    // The set iterates in ascending id order, so the lowest id whose piece is "<language>" wins.
    for (const std::int64_t id : langTagTokenIds_) {
        const auto piece = base_.piece(id);
        if (piece && *piece == target) return id;
    }
    return std::nullopt;
}

} // namespace solvane
