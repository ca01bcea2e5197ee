// Reader of a unigram SentencePiece model file ("tokenizer.model", protocol-buffer wire format) that keeps
// only the vocabulary: each piece's string and score, in file (id) order. Every other field is skipped.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace solvane {

class SentencePieceProto {
  public:
    struct Piece {
        std::string piece; // valid UTF-8
        float score = 0.0f;
        bool operator==(const Piece&) const = default;
    };

    // A model file the reader cannot take. what() is the kind's name.
    class ParseError : public SolvaneError {
      public:
        enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };
        explicit ParseError(Kind kind);
        Kind kind() const { return kind_; }

      private:
        Kind kind_;
    };

    // The pieces of a whole model file; an empty file has none. Throws ParseError.
    static std::vector<Piece> parse(std::span<const std::uint8_t> bytes);

  private:
    // One base-128 varint starting at `offset`, reading nothing at or past `count`; advances `offset`.
    static std::uint64_t readVarint(const std::uint8_t* bytes, std::size_t count, std::size_t& offset);
    // One piece message in bytes [start, end).
    static Piece parse(const std::uint8_t* bytes, std::size_t start, std::size_t end);
};

} // namespace solvane
