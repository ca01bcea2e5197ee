/*
 * Parses a vocabulary text in one streaming pass into token id and piece pairs, then checks those
 * ids against a model's output count. Two shapes are accepted: a top-level array, where each
 * string's position is its id, or a top-level object whose keys Tokenizer::parseTokenId turns into
 * ids. Text that is not JSON throws ParseError, while valid JSON of another shape returns empty,
 * and loadVocabulary turns both into a FileError. checkVocabularyCoverage then throws
 * AsrModelsError when an id is out of range or fewer than half the ids have a piece.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrVocabulary.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"

namespace solvane {
namespace {

using Json = nlohmann::json;

// SAX events of one vocabulary file. A value of the wrong shape only marks the file; parsing goes on to
// the end so that text which is not JSON at all is still reported as such.
class VocabularyReader {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Reserves one entry per 12 bytes of text: a 120000-byte file reserves 10000.
    explicit VocabularyReader(std::size_t textSize) { vocabulary_.reserve(textSize / 12); }

    // Every non-string scalar, at any depth, marks the file badly shaped; in a top-level array it
    // still takes up a position.
    bool null() { return other(); }
    bool boolean(bool) { return other(); }
    bool number_integer(number_integer_t) { return other(); }
    bool number_unsigned(number_unsigned_t) { return other(); }
    bool number_float(number_float_t, const string_t&) { return other(); }
    bool binary(binary_t&) { return other(); }
    // Only strings directly inside the top container count. An object key that parseTokenId
    // rejects is skipped without marking the file.
    bool string(string_t& value) {
        if (depth_ != 1) return other();
        if (top_ == Top::array) {
            vocabulary_.emplace(nextIndex_++, std::move(value));
        } else if (const auto id = Tokenizer::parseTokenId(key_)) {
            add(*id, std::move(value));
        }
        return true;
    }
    bool start_object(std::size_t) { return open(Top::object); }
    bool start_array(std::size_t) { return open(Top::array); }
    // Keys are kept only at depth 1; deeper ones belong to a nested container, which open already
    // marked.
    bool key(string_t& key) {
        if (depth_ == 1) key_ = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Returning false makes sax_parse stop and return false, and parseVocabulary then reports the
    // stored message.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    const std::string& error() const { return error_; }
    // Empty when any value had the wrong shape or no container was opened.
    std::optional<AsrVocabulary> take() {
        if (!wellShaped_ || top_ == Top::none) return std::nullopt;
        return std::move(vocabulary_);
    }

  private:
    enum class Top { none, array, object };

    bool other() {
        wellShaped_ = false;
        if (depth_ == 1 && top_ == Top::array) ++nextIndex_;
        return true;
    }
    // Only the outermost container sets the shape; any nested container, such as the inner array
    // of [["a"]], marks the file.
    bool open(Top kind) {
        if (depth_ == 0)
            top_ = kind;
        else
            other();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    // Two different keys parsing to the same id keep the piece of the lexicographically smaller
    // key, in either order. The same key repeated keeps its later piece. try_emplace leaves piece
    // unmoved when the id already exists, so it can still be assigned.
    void add(std::int64_t id, std::string piece) {
        const auto [at, inserted] = vocabulary_.try_emplace(id, std::move(piece));
        auto [keyAt, keyInserted] = keyOf_.try_emplace(id, key_);
        if (inserted) return;
        if (key_ == keyAt->second || key_ < keyAt->second) {
            at->second = std::move(piece);
            keyAt->second = key_;
        }
    }

    AsrVocabulary vocabulary_;
    std::unordered_map<std::int64_t, std::string> keyOf_; // the key each id of an object came from
    std::string key_;
    // Position of the next top-level array element; wrong-shaped elements advance it too.
    std::int64_t nextIndex_ = 0;
    int depth_ = 0;
    Top top_ = Top::none;
    bool wellShaped_ = true;
    std::string error_;
};

// "[json.exception.parse_error.101] parse error at ..." without the library's bracketed tag.
std::string withoutTag(std::string_view text) {
    // Text not starting with '[' or lacking "] " is returned unchanged.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

} // namespace

std::optional<AsrVocabulary> parseVocabulary(std::string_view text, std::string_view sourceName) {
    VocabularyReader reader(text.size());
    // A false result means parse_error stored the library's message in reader.
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) {
        throw foundation::json::ParseError(std::string(sourceName),
                                           "not valid JSON: " + withoutTag(reader.error()));
    }
    return reader.take();
}

void checkVocabularyCoverage(const AsrVocabulary& vocabulary, std::int64_t tokenCount,
                             const std::filesystem::path& file) {
    std::int64_t known = 0;
    for (const auto& [id, piece] : vocabulary) {
        if (id < 0 || id > tokenCount)
            throw AsrModelsError::loadingFailed(file.string() + ": token id " + std::to_string(id) +
                                                " is outside the model's " + std::to_string(tokenCount + 1) +
                                                " outputs");
        if (id < tokenCount) ++known;
    }
    // At least half must be covered. With tokenCount 1024, an id of 1025 throws at once; 511 known
    // ids gives 1022 < 1024 and throws, while 512 passes. An empty vocabulary passes only when
    // tokenCount is 0.
    if (known * 2 < tokenCount)
        throw AsrModelsError::loadingFailed(file.string() + ": " + std::to_string(known) + " of the model's " +
                                            std::to_string(tokenCount) + " token ids have a piece");
}

} // namespace solvane
