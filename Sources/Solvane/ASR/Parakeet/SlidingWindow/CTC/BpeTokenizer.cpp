/*
 * Loads a byte-pair-encoding tokenizer from a JSON file and turns text into token ids. `load`
 * checks the root, the model type and the vocab and merges, then fills `vocab_`, `merges_` and
 * `mergeRanks_` (pair to position in `merges_`), and `addedTokens_`. `encode` normalises the text
 * and splits it into grapheme clusters. It then applies the lowest-ranked merge found among
 * adjacent symbols, again and again, and maps each remaining symbol through `idOf`. The tokenizer
 * is filled only inside `load` and handed out as a pointer to const.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/Text.hpp"

#include <limits>
#include <optional>

namespace solvane {

using foundation::Json;

namespace {

constexpr std::string_view kWordBoundary = "\xE2\x96\x81"; // U+2581

// Accepts only integer JSON numbers that fit in int64. An unsigned value above INT64_MAX, for
// example 2^63, is rejected, so the later `get<std::int64_t>` only sees values it can represent.
bool isInt64(const Json& value) {
    if (!value.is_number_integer()) return false;
    return !value.is_number_unsigned() ||
           value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Only the ASCII space byte is replaced; tabs and other whitespace stay as they are. For example
// "a b" becomes "a▁b", five bytes, so the extra 8 reserved bytes are only a guess.
std::string spacesAsWordBoundaries(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == ' ')
            out += kWordBoundary;
        else
            out += c;
    }
    return out;
}

} // namespace

// Mixes the left hash into the right one with shifts, so (a, b) and (b, a) usually land in
// different buckets.
std::size_t BpeTokenizer::MergeHash::operator()(const Merge& merge) const noexcept {
    const std::size_t left = std::hash<std::string>{}(merge.first);
    return left ^
           (std::hash<std::string>{}(merge.second) + 0x9E3779B97F4A7C15ull + (left << 6) + (left >> 2));
}

// Examples: "  he llo" gives ("he", "llo"), and "a b c" gives ("a", "b c") because only the first
// space separates. "he " gives no rule, because nothing follows the space.
std::optional<BpeTokenizer::Merge> BpeTokenizer::parseMerge(std::string_view entry) {
    const std::size_t start = entry.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t space = entry.find(' ', start);
    if (space == std::string_view::npos || space + 1 == entry.size()) return std::nullopt;
    return Merge{std::string(entry.substr(start, space - start)), std::string(entry.substr(space + 1))};
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "tokenizer.json";
    std::error_code ignored;
    // The error_code overload does not throw; a failure while checking is reported as
    // fileNotFound, the same as an absent file.
    if (!std::filesystem::exists(file, ignored)) throw Error::fileNotFound(file);
    const Json root = foundation::json::parseFile(file);

    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

    auto tokenizer = std::make_shared<BpeTokenizer>();
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
    tokenizer->vocab_.reserve(vocab->size());
    for (const auto& [piece, id] : vocab->items()) {
        // A non-integer id, or one beyond int64, fails the whole load instead of skipping that
        // entry.
        if (!isInt64(id)) throw Error::missingField("model.vocab");
        tokenizer->vocab_.emplace(piece, id.get<std::int64_t>());
    }

    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");
    // Every entry is checked first, so a non-string entry fails the load before any rule is
    // recorded.
    for (const Json& entry : *merges) {
        if (!entry.is_string()) throw Error::missingField("model.merges");
    }
    for (const Json& entry : *merges) {
        auto merge = parseMerge(entry.get_ref<const std::string&>());
        if (!merge) continue;
        // A rank is the position in `merges_` and counts only accepted entries, so skipped entries
        // leave no gaps. For a repeated pair, emplace keeps the first rank, while `merges_` still
        // holds both copies.
        tokenizer->mergeRanks_.emplace(*merge, tokenizer->merges_.size());
        tokenizer->merges_.push_back(std::move(*merge));
    }

    const auto added = root.find("added_tokens");
    // Added tokens are optional. Malformed elements are skipped silently, and a later element with
    // the same content replaces the earlier id.
    if (added != root.end() && added->is_array()) {
        for (const Json& element : *added) {
            if (!element.is_object()) continue;
            const auto content = element.find("content");
            const auto id = element.find("id");
            if (content == element.end() || !content->is_string() || id == element.end() || !isInt64(*id))
                continue;
            tokenizer->addedTokens_.insert_or_assign(content->get<std::string>(), id->get<std::int64_t>());
        }
    }
    return tokenizer;
}

std::int64_t BpeTokenizer::idOf(const std::string& symbol) const {
    // An added token overrides a vocab entry with the same text.
    if (const auto it = addedTokens_.find(symbol); it != addedTokens_.end()) return it->second;
    if (const auto it = vocab_.find(symbol); it != vocab_.end()) return it->second;
    if (const auto it = addedTokens_.find("<unk>"); it != addedTokens_.end()) return it->second;
    if (const auto it = vocab_.find("<unk>"); it != vocab_.end()) return it->second;
    return 0;
}

std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                               bool prependWordBoundary) const {
    // Spaces are replaced after NFKC, so a no-break space, which NFKC maps to U+0020, also becomes
    // a marker.
    std::string normalized =
        spacesAsWordBoundaries(foundation::text::nfkc(foundation::text::lowercased(text)));
    if (prependWordBoundary) normalized.insert(0, kWordBoundary);
    // A combining sequence starts as one symbol, so merges never split it.
    std::vector<std::string> symbols = foundation::text::graphemeClusters(normalized);

    Merge probe;
    // Each pass merges every non-overlapping occurrence of one pair. The loop ends when fewer than
    // two symbols remain or no adjacent pair has a rule.
    while (symbols.size() >= 2) {
        // The lowest-ranked adjacent pair; a strict comparison keeps the leftmost of equal ranks.
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            probe.first = symbols[i];
            probe.second = symbols[i + 1];
            if (const auto it = mergeRanks_.find(probe); it != mergeRanks_.end() && it->second < bestRank)
                bestRank = it->second;
        }
        if (bestRank == std::numeric_limits<std::size_t>::max()) break;
        // The rank is also the index in `merges_`, so the chosen rule is read directly.
        const Merge& chosen = merges_[bestRank];
        std::vector<std::string> next;
        next.reserve(symbols.size());
        // The scan runs left to right without overlap: with rule (a, a), the symbols a a a become
        // "aa", "a".
        for (std::size_t i = 0; i < symbols.size();) {
            if (i + 1 < symbols.size() && symbols[i] == chosen.first && symbols[i + 1] == chosen.second) {
                next.push_back(symbols[i] + symbols[i + 1]);
                i += 2;
            } else {
                // Moving out of `symbols` is fine because it is replaced by `next` after this
                // loop.
                next.push_back(std::move(symbols[i]));
                ++i;
            }
        }
        symbols = std::move(next);
    }

    std::vector<std::int64_t> ids;
    ids.reserve(symbols.size());
    for (const std::string& symbol : symbols)
        ids.push_back(idOf(symbol));
    return ids;
}

} // namespace solvane
