/*
 * Splits text into chunks of at most maxLen grapheme clusters, going down a level only when a
 * piece is too long: paragraphs, then sentences, then comma-separated clauses, then words. Each
 * level hands its short pieces to a Packer, which greedily joins them while they fit and pushes
 * finished chunks to the shared output vector. An over-long piece first flushes the Packer and
 * then goes to the next level, which appends to the same vector, so the chunks keep the text's
 * order. The regexes are compiled once, on first use.
 */
#include "Solvane/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace solvane::Supertonic3TextChunker {

namespace text = foundation::text;

namespace {

// A sentence end preceded by one of these is not cut; the test is a case-sensitive suffix match on
// the text before the break.
constexpr std::array<std::string_view, 21> abbreviations{
    "Dr.",   "Mr.",  "Mrs.", "Ms.", "Prof.", "Sr.",  "Jr.", "St.",  "Ave.", "Rd.",  "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

// Compiled once; none when the pattern cannot be built, and the step then keeps its text whole.
const text::Regex* compiled(std::string_view pattern) {
    try {
        return new text::Regex(pattern);
    } catch (const text::RegexError&) {
        return nullptr;
    }
}

const text::Regex* paragraphBreak() {
    // A static local is initialised once, even when threads race, and the pointer is kept for the
    // program's life.
    static const text::Regex* regex = compiled("\\n\\s*\\n");
    return regex;
}

const text::Regex* sentenceEnd() {
    static const text::Regex* regex = compiled("([.!?])\\s+");
    return regex;
}

std::string trimmed(std::string_view s) {
    return text::trimmingWhitespace(s);
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> splitParagraphs(std::string_view s) {
    const text::Regex* regex = paragraphBreak();
    if (regex == nullptr) return {std::string(s)};
    std::vector<std::string> pieces;
    std::size_t cut = 0;
    for (const auto& match : regex->allMatches(s)) {
        // This is the text between the previous break and this one; the break itself (the blank
        // lines and their spaces) is dropped.
        pieces.emplace_back(s.substr(cut, match.range.begin - cut));
        cut = match.range.end;
    }
    // Text after the last break is kept and an empty tail is not, but a text that yields no piece
    // at all still comes back as itself.
    if (cut < s.size()) {
        pieces.emplace_back(s.substr(cut));
    } else if (pieces.empty()) {
        pieces.emplace_back(s);
    }
    return pieces;
}

std::vector<std::string> splitSentences(std::string_view s) {
    const text::Regex* regex = sentenceEnd();
    if (regex == nullptr) return {std::string(s)};
    const auto matches = regex->allMatches(s);
    if (matches.empty()) return {std::string(s)};
    std::vector<std::string> pieces;
    std::size_t cut = 0;
    for (const auto& match : matches) {
        // The punctuation mark captured by the pattern is put back after the preceding text so
        // that the candidate can be tested against abbreviations such as "Dr.".
        const auto mark = match.group(s, 1).value_or("");
        const std::string candidate =
            text::trimmingHorizontalWhitespace(s.substr(cut, match.range.begin - cut)) + std::string(mark);
        bool abbreviation = false;
        for (const auto a : abbreviations)
            abbreviation = abbreviation || endsWith(candidate, a);
        // Skipping leaves cut where it was, so the next accepted piece runs from the same start:
        // "Dr. Smith came. He left." gives "Dr. Smith came. " and "He left.".
        if (abbreviation) continue;
        pieces.emplace_back(s.substr(cut, match.range.end - cut));
        cut = match.range.end;
    }
    if (cut < s.size()) {
        pieces.emplace_back(s.substr(cut));
    } else if (pieces.empty()) {
        pieces.emplace_back(s);
    }
    return pieces;
}

// The greedy packing shared by the three levels: a current chunk with its length in characters.
class Packer {
  public:
    Packer(int maxLen, std::string_view joiner, int joinCost, std::vector<std::string>& chunks)
        : maxLen_(maxLen), joiner_(joiner), joinCost_(joinCost), chunks_(chunks) {}

    // Appends the piece, first handing the current chunk over when the piece would not fit.
    void add(const std::string& piece, std::size_t pieceLength) {
        // The sum is compared in a signed 64-bit type against the int limit. With maxLen 10, a
        // current "hello" (5) and the piece "world" (5) cost 5 + 5 + 1 = 11, so "hello" is handed
        // over and "world" starts the next chunk.
        if (!current_.empty() && static_cast<long long>(currentLength_ + pieceLength) + joinCost_ > maxLen_) {
            chunks_.push_back(std::move(current_));
            current_ = piece;
            currentLength_ = pieceLength;
            return;
        }
        if (!current_.empty()) {
            current_ += joiner_;
            // The joiner's cost is counted as given rather than measured, so lengths stay in
            // grapheme clusters.
            currentLength_ += static_cast<std::size_t>(joinCost_);
        }
        current_ += piece;
        currentLength_ += pieceLength;
    }

    // Appends the trimmed current chunk, if anything is left of it, and starts an empty one.
    void flush() {
        // Chunks handed over by add are pushed as they stand; only the chunk left at a flush is
        // trimmed.
        std::string rest = trimmed(current_);
        if (!rest.empty()) chunks_.push_back(std::move(rest));
        current_.clear();
        currentLength_ = 0;
    }

  private:
    int maxLen_;
    std::string_view joiner_;
    int joinCost_;
    std::vector<std::string>& chunks_;
    std::string current_;
    std::size_t currentLength_ = 0;
};

bool tooLong(std::size_t length, int maxLen) {
    return static_cast<long long>(length) > maxLen;
}

void packWords(std::string_view s, int maxLen, std::vector<std::string>& chunks) {
    Packer packer(maxLen, " ", 1, chunks);
    std::size_t offset = 0, wordStart = 0;
    auto take = [&](std::size_t end) {
        if (end <= wordStart) return;
        const std::string word(s.substr(wordStart, end - wordStart));
        const std::size_t length = text::graphemeCount(word);
        if (!tooLong(length, maxLen)) {
            packer.add(word, length);
            return;
        }
        // A word longer than a chunk: pieces of the limit, each a chunk of its own.
        packer.flush();
        const std::vector<std::string> characters = text::graphemeClusters(word);
        // With maxLen 4, a word of 10 clusters gives pieces of 4, 4 and 2, each flushed as a chunk
        // of its own.
        for (std::size_t at = 0; at < characters.size(); at += static_cast<std::size_t>(maxLen)) {
            std::string piece;
            for (std::size_t i = at; i < std::min(characters.size(), at + static_cast<std::size_t>(maxLen)); ++i)
                piece += characters[i];
            packer.add(piece, text::graphemeCount(piece));
            packer.flush();
        }
    };
    while (offset < s.size()) {
        const std::size_t before = offset;
        const char32_t scalar = text::nextScalar(s, offset);
        // A word ends at the first byte of the white space and the next one starts after it; runs
        // of white space give empty words, which take ignores.
        if (text::isWhitespace(scalar)) {
            take(before);
            wordStart = offset;
        }
    }
    take(s.size());
    packer.flush();
}

void packCommas(std::string_view s, int maxLen, std::vector<std::string>& chunks) {
    Packer packer(maxLen, ", ", 2, chunks);
    std::size_t start = 0;
    // The loop runs once more after the last comma, so the text past it is taken too; an empty
    // piece, as after a trailing comma, is skipped.
    while (start <= s.size()) {
        const std::size_t comma = s.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? s.size() : comma;
        const std::string piece = trimmed(s.substr(start, end - start));
        if (!piece.empty()) {
            const std::size_t length = text::graphemeCount(piece);
            if (tooLong(length, maxLen)) {
                packer.flush();
                // The Packer is flushed first so that its chunk comes before the word chunks,
                // which packWords appends directly.
                packWords(piece, maxLen, chunks);
            } else {
                packer.add(piece, length);
            }
        }
        if (comma == std::string_view::npos) break;
        // The comma itself is dropped; pieces that end up in one chunk are rejoined with ", ",
        // counted as two characters.
        start = comma + 1;
    }
    packer.flush();
}

void packSentences(std::string_view s, int maxLen, std::vector<std::string>& chunks) {
    Packer packer(maxLen, " ", 1, chunks);
    // Sentences that fit are packed back together, joined by one space.
    for (const std::string& sentence : splitSentences(s)) {
        const std::string piece = trimmed(sentence);
        if (piece.empty()) continue;
        const std::size_t length = text::graphemeCount(piece);
        if (tooLong(length, maxLen)) {
            packer.flush();
            packCommas(piece, maxLen, chunks);
        } else {
            packer.add(piece, length);
        }
    }
    packer.flush();
}

} // namespace

std::vector<std::string> chunk(std::string_view input, int maxLen) {
    const std::string whole = trimmed(input);
    std::vector<std::string> chunks;
    // Blank or all-white-space input gives no chunks.
    if (whole.empty()) return chunks;
    for (const std::string& paragraph : splitParagraphs(whole)) {
        std::string piece = trimmed(paragraph);
        if (piece.empty()) continue;
        if (tooLong(text::graphemeCount(piece), maxLen)) {
            packSentences(piece, maxLen, chunks);
        } else {
            chunks.push_back(std::move(piece));
        }
    }
    return chunks;
}

} // namespace solvane::Supertonic3TextChunker
