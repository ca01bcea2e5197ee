// Tiny real grapheme-to-phoneme models with the exact interfaces of the English and the multilingual G2P
// models, whose hand-built graphs make every output known.
//
// Letter copy (English): graphemes "a" to "z" have the ids 10 to 35; phoneme id k (10 to 35) is the token
// `letterCopyPhoneme(letter)`. "G2PEncoder.mlmodelc" turns "input_ids" [1, N] into one-hot rows [1, N, 40];
// "G2PDecoder.mlmodelc" takes, for decoder position i, the encoder row "position_ids"[i] - 1 (clamped to the
// last row) and maps it through a constant table to "logits" [1, L, 40]: a letter to its phoneme, the unknown
// id to itself, the end id to the end id (so decoding stops at the encoder's end row), anything else to 0.
// "causal_mask" and "decoder_input_ids" are accepted and change nothing.
//
// Byte echo (multilingual): "MultilingualG2PEncoder.mlmodelc" passes one-hot rows [1, n, 259] of
// "input_ids"; the decoder's row t - 1 answers input id t - 1, and past the input the end id 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

struct LetterCopyG2POptions {
    std::int32_t bos = 1, eos = 2, unk = 3; // the special ids the graph and the vocabulary use
    bool neverEnds = false;                 // the end row answers the phoneme of "a" instead of the end id
    bool vocabulary = true;                 // also write "g2p_vocab.json"
};

inline constexpr std::int32_t letterCopyFirstId = 10;
inline constexpr std::int64_t letterCopyVocabularySize = 40;

// The phoneme token of a lower-case ASCII letter ("c" -> "k", "a" -> "æ", "t" -> "t").
std::string letterCopyPhoneme(char letter);
// The vocabulary JSON the options describe.
std::string letterCopyVocabularyJson(const LetterCopyG2POptions& options = {});
// Writes the two models (and the vocabulary) into `folder` (the <folder of Repo::kokoro> of a models root).
void writeLetterCopyG2P(const std::filesystem::path& folder, const LetterCopyG2POptions& options = {});

enum class ByteEchoVariant {
    echo,        // answers the input ids, then the end id
    neverEnds,   // past the input answers the byte "a" instead of the end id
    endFirst,    // answers the end id at once
    invalidUtf8, // answers the byte 0xFF for every input id, then the end id
};

inline constexpr std::int64_t byteEchoVocabularySize = 259;

// Writes "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc" into `folder`.
void writeByteEchoG2P(const std::filesystem::path& folder, ByteEchoVariant variant = ByteEchoVariant::echo);

inline constexpr std::string_view letterCopyG2PCommandOptions =
    "  --never-ends     the decoder never answers the end id\n";
void writeLetterCopyG2PCommand(const std::filesystem::path& folder,
                               const std::vector<std::string>& arguments);

inline constexpr std::string_view byteEchoG2PCommandOptions =
    "  --variant NAME   echo (default), never-ends, end-first or invalid-utf8\n";
void writeByteEchoG2PCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

} // namespace ondrel::test
