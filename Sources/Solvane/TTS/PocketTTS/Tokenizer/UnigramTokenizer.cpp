/*
 * The constructor builds a byte trie over every piece. edges_ maps a (node, byte) pair to a child
 * node, and terminalId_ gives, for each node, the id of the piece ending there or -1. encode
 * replaces spaces with U+2581, adds one more marker at the front, and splits the result into
 * Unicode scalars. viterbiDecode then picks the segmentation with the highest total piece score.
 * When no segmentation covers the whole text, fallbackEncode looks up each scalar alone and drops
 * any scalar that has no piece.
 */
#include "Solvane/TTS/PocketTTS/Tokenizer/UnigramTokenizer.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace solvane {

namespace {

// This is the UTF-8 byte sequence of U+2581.
constexpr std::string_view wordMarker = "\xE2\x96\x81"; // U+2581

std::uint64_t edgeKey(std::int32_t node, std::uint8_t byte) {
    // The node takes the high bits and the byte the low 8 bits, so each pair gets its own key. For
    // example, node 3 with byte 0x61 gives 0x361.
    return (static_cast<std::uint64_t>(node) << 8) | byte;
}

} // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    // Node 0 is the root, and a node's index in terminalId_ is its id.
    terminalId_.push_back(-1); // the root
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        const std::string& text = pieces_[id].piece;
        std::int32_t node = 0;
        for (const char c : text) {
            const auto key = edgeKey(node, static_cast<std::uint8_t>(c));
            const auto found = edges_.find(key);
            if (found != edges_.end()) {
                node = found->second;
            } else {
                // The new node's id is the current size, so push_back places its entry at that
                // index.
                const auto next = static_cast<std::int32_t>(terminalId_.size());
                terminalId_.push_back(-1);
                edges_.emplace(key, next);
                node = next;
            }
        }
        // The empty piece ends at the root, which no candidate of one scalar or more reaches.
        terminalId_[static_cast<std::size_t>(node)] = static_cast<std::int32_t>(id); // a later repeat wins
        // The length is counted in scalars, not bytes. It bounds how far the search looks ahead
        // from each position.
        const auto length = static_cast<int>(foundation::text::scalars(text).size());
        maxPieceLength_ = std::max(maxPieceLength_, length);
    }
}

std::int32_t SentencePieceTokenizer::child(std::int32_t node, std::uint8_t byte) const {
    const auto found = edges_.find(edgeKey(node, byte));
    return found == edges_.end() ? -1 : found->second;
}

int SentencePieceTokenizer::pieceToId(std::string_view piece) const {
    // This is checked first, because an empty piece would otherwise return the id stored at the
    // root.
    if (piece.empty()) return -1;
    std::int32_t node = 0;
    for (const char c : piece)
        if ((node = child(node, static_cast<std::uint8_t>(c))) < 0) return -1;
    return terminalId_[static_cast<std::size_t>(node)];
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    // Empty text gives no ids, not even a word marker.
    if (text.empty()) return {};
    Segmented marked;
    marked.bytes.reserve(text.size() + text.size() / 2 + 3);
    // The leading marker makes the first word look like every later one: "hi there" becomes
    // "▁hi▁there". Only the space character is replaced; tabs and other whitespace stay as they
    // are.
    marked.bytes += wordMarker;
    for (const char c : text) {
        if (c == ' ')
            marked.bytes += wordMarker;
        else
            marked.bytes += c;
    }
    // Malformed input bytes read as U+FFFD, which is re-encoded so that offsets stay on scalar boundaries.
    if (!foundation::text::isValidUtf8(marked.bytes))
        marked.bytes = foundation::text::utf8(foundation::text::scalars(marked.bytes));
    // offsets holds the start of each scalar, followed by the total length, so scalar i is
    // [offsets[i], offsets[i+1]).
    for (std::size_t offset = 0; offset < marked.bytes.size();) {
        marked.offsets.push_back(offset);
        (void)foundation::text::nextScalar(marked.bytes, offset);
    }
    marked.offsets.push_back(marked.bytes.size());
    return viterbiDecode(marked);
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(const Segmented& text) const {
    // n is the number of scalars. encode always supplies at least the marker, and the zero case
    // guards any other caller.
    const std::size_t n = text.offsets.size() - 1;
    if (n == 0) return {};
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    // best[i] is the highest score of any segmentation of the first i scalars. back[i] records the
    // last piece of that segmentation and where it starts.
    std::vector<float> best(n + 1, minusInfinity);
    struct Back {
        std::int32_t id = 0;
        std::size_t start = 0;
    };
    std::vector<Back> back(n + 1);
    best[0] = 0.0f;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.bytes.data());
    for (std::size_t s = 0; s < n; ++s) {
        // Positions that no segmentation reaches, and NaN totals, start no candidates.
        if (best[s] == minusInfinity || std::isnan(best[s])) continue;
        const std::size_t longest = std::min<std::size_t>(static_cast<std::size_t>(maxPieceLength_), n - s);
        std::int32_t node = 0;
        std::size_t at = text.offsets[s];
        // Lengths in ascending order; the walk ends where no piece continues the text.
        for (std::size_t k = 1; k <= longest && node >= 0; ++k) {
            const std::size_t e = s + k;
            // The trie walk continues from the node reached for the previous length, so each byte
            // is read once per start position.
            for (; at < text.offsets[e] && node >= 0; ++at) node = child(node, bytes[at]);
            if (node < 0) break;
            const std::int32_t id = terminalId_[static_cast<std::size_t>(node)];
            if (id < 0) continue;
            const float score = pieces_[static_cast<std::size_t>(id)].score + best[s];
            // Starts are tried in ascending order and only a strictly higher score replaces the
            // stored one. On a tie, the earliest start wins, which means the longer final piece.
            if (score > best[e]) {
                best[e] = score;
                back[e] = {id, s};
            }
        }
    }
    // No chain of pieces covers all n scalars.
    if (best[n] == minusInfinity || std::isnan(best[n])) return fallbackEncode(text);
    std::vector<int> ids;
    // The back links are followed from n down to 0, which collects the pieces last to first.
    for (std::size_t pos = n; pos > 0; pos = back[pos].start) ids.push_back(back[pos].id);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<int> SentencePieceTokenizer::fallbackEncode(const Segmented& text) const {
    std::vector<int> ids;
    // Each scalar is looked up on its own in the trie.
    for (std::size_t i = 0; i + 1 < text.offsets.size(); ++i) {
        const std::string_view scalar(text.bytes.data() + text.offsets[i], text.offsets[i + 1] - text.offsets[i]);
        if (const int id = pieceToId(scalar); id >= 0) ids.push_back(id);
    }
    return ids;
}

} // namespace solvane
