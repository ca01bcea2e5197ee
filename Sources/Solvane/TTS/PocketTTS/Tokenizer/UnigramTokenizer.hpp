// Unigram SentencePiece encoder: marks word boundaries with "▁" and picks, by a Viterbi search over Unicode
// scalars, the segmentation with the highest sum of piece scores. No other normalisation, no unknown id and
// no byte fallback: when no segmentation covers the text, each scalar that is a piece of its own is kept and
// every other scalar is dropped. Piece strings are compared byte for byte (no canonical equivalence).
// Immutable after construction; any number of threads may encode at once.
#pragma once

#include "Solvane/TTS/PocketTTS/Tokenizer/UnigramModelProto.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace solvane {

class SentencePieceTokenizer {
  public:
    // Parses a tokenizer.model file's bytes; throws SentencePieceProto::ParseError.
    explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData);

    // The ids of the text's pieces; an empty text gives none. Never fails.
    std::vector<int> encode(std::string_view text) const;

    // Pieces in file order; a piece's id is its index.
    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    // The id of a piece string (the last occurrence when it repeats), or -1.
    int pieceToId(std::string_view piece) const;
    // The largest number of scalars in a piece; 0 without pieces.
    int maxPieceLength() const { return maxPieceLength_; }

  private:
    // The segmentation is looked up in a byte trie of the piece strings, so no candidate string is built:
    // from each start scalar the walk follows the text's bytes and reports the piece ending at each scalar.
    struct Segmented {
        std::string bytes;                // the marked text, UTF-8
        std::vector<std::size_t> offsets; // byte offset of every scalar, plus the end
    };
    std::vector<int> viterbiDecode(const Segmented& text) const;
    std::vector<int> fallbackEncode(const Segmented& text) const;
    // The child of `node` along `byte`, or -1.
    std::int32_t child(std::int32_t node, std::uint8_t byte) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    int maxPieceLength_ = 0;
    std::unordered_map<std::uint64_t, std::int32_t> edges_; // (node << 8 | byte) -> child node
    std::vector<std::int32_t> terminalId_;                  // per node: the piece id ending there, or -1
};

} // namespace solvane
