/*
 * Builds the letter-copy and byte-echo G2P fixtures as small MIL graphs, plus the two command
 * entry points make-tone-bundle calls for them. In both, the encoder is a one-hot of the input
 * ids, and the decoder picks encoder rows by position and, where needed, maps them through a
 * constant 0/1 table with a matmul, so each logit row holds a single 1 at the chosen id. The
 * letter-copy vocabulary JSON names the same ids and phonemes as the decoder table. The command
 * functions read their options with FixtureArguments and call finish() before anything is written,
 * then print what they wrote.
 */
#include "Support/G2PToneModels.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Platform/Foundation/Json.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace ondrel::test {
namespace {

namespace fs = std::filesystem;
using Var = MILModelBuilder::Var;

// One phoneme per letter, indexed by letter - 'a'; some letters share one, such as c, k and q,
// which all give "k".
constexpr std::array<const char*, 26> kPhonemes{"æ", "b", "k", "d", "ɛ", "f",  "ɡ", "h", "ɪ",
                                                "ʤ", "k", "l", "m", "n", "ɑ",  "p", "k", "ɹ",
                                                "s", "t", "ʌ", "v", "w", "ks", "j", "z"};

// A [1, -1] int32 input, as the real exports declare their token inputs.
Var tokenInput(MILModelBuilder& b, const std::string& name) {
    // Batch fixed at 1; length flexible from 1 (upper bound -1), with a default shape of [1, 1].
    return b.flexibleInput(name, "int32", {1, -1}, {{1, 1}, {1, -1}}, {1, 1});
}

void writeText(const fs::path& file, const std::string& text) {
    ondrel::test::writeFixtureFile(file, text);
}

} // namespace

std::string letterCopyPhoneme(char letter) {
    // Only 'a' to 'z' index kPhonemes; anything else throws instead of reading outside the array.
    if (letter < 'a' || letter > 'z') throw std::invalid_argument("not a lower-case letter");
    return kPhonemes[static_cast<std::size_t>(letter - 'a')];
}

std::string letterCopyVocabularyJson(const LetterCopyG2POptions& options) {
    foundation::OrderedJson graphemes = foundation::OrderedJson::object();
    foundation::OrderedJson phonemes = foundation::OrderedJson::object();
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        // Letter 'c' gets id 12, written as grapheme "c": 12 and phoneme "12": "k".
        const int id = letterCopyFirstId + (letter - 'a');
        graphemes[std::string(1, letter)] = id;
        phonemes[std::to_string(id)] = letterCopyPhoneme(letter);
    }
    foundation::OrderedJson json{{"grapheme_to_id", graphemes}, {"id_to_phoneme", phonemes}};
    // Special ids are written only when they differ from 1, 2 and 3, so the default options give a
    // file with just the two maps.
    if (options.bos != 1) json["bos_token_id"] = options.bos;
    if (options.eos != 2) json["eos_token_id"] = options.eos;
    if (options.unk != 3) json["unk_token_id"] = options.unk;
    return json.dump(2);
}

void writeLetterCopyG2P(const fs::path& folder, const LetterCopyG2POptions& options) {
    constexpr std::int64_t G = letterCopyVocabularySize;
    fs::create_directories(folder);
    {
        MILModelBuilder b;
        const Var ids = tokenInput(b, "input_ids");
        b.output(b.op("one_hot", "encoder_hidden_states",
                      {{"indices", ids},
                       {"one_hot_vector_size", b.i(G)},
                       {"axis", b.i(-1)},
                       {"on_value", b.f(1.0f)},
                       {"off_value", b.f(0.0f)}},
                      "fp32", {1, -1, G}));
        b.write(folder / "G2PEncoder.mlmodelc");
    }
    {
        // A 40 x 40 table in which row `from` holds a single 1 in column `to`; rows that stay all
        // zero give all-zero logits, whose argmax is id 0.
        std::vector<float> table(static_cast<std::size_t>(G * G), 0.0f);
        const auto map = [&](std::int64_t from, std::int64_t to) {
            table[static_cast<std::size_t>(from * G + to)] = 1;
        };
        for (std::int64_t id = letterCopyFirstId; id < letterCopyFirstId + 26; ++id)
            map(id, id);
        // unk maps to itself, and eos maps to itself or, with neverEnds, to the first letter id
        // 10, whose phoneme is that of "a".
        map(options.unk, options.unk);
        map(options.eos, options.neverEnds ? letterCopyFirstId : options.eos);

        MILModelBuilder b;
        // decoder_input_ids and causal_mask are declared only to match the real interface; no op
        // reads them.
        tokenInput(b, "decoder_input_ids");
        const Var hidden = b.flexibleInput("encoder_hidden_states", "fp32", {1, -1, G},
                                           {{1, 1}, {1, -1}, {G, G}}, {1, 1, G});
        const Var positions = tokenInput(b, "position_ids");
        b.flexibleInput("causal_mask", "fp32", {1, -1, -1}, {{1, 1}, {1, -1}, {1, -1}}, {1, 1, 1});
        // Decoder position i reads encoder row position_ids[i] - 1, capped at the last row: with 4
        // encoder rows and positions 1 to 6, the rows read are 0, 1, 2, 3, 3, 3.
        const Var shape = b.op("shape", "hidden_shape", {{"x", hidden}}, "int32", {3});
        const Var rows =
            b.op("gather", "hidden_rows", {{"x", shape}, {"indices", b.i(1)}, {"axis", b.i(0)}}, "int32", {});
        const Var lastRow = b.op("sub", "last_row", {{"x", rows}, {"y", b.i(1)}}, "int32", {});
        const Var wanted = b.op("sub", "wanted_row", {{"x", positions}, {"y", b.i(1)}}, "int32", {1, -1});
        const Var clamped = b.op("minimum", "clamped_row", {{"x", wanted}, {"y", lastRow}}, "int32", {1, -1});
        const Var flat = b.op("squeeze", "row_index", {{"x", clamped}, {"axes", b.ints({0})}}, "int32", {-1});
        const Var picked = b.op("gather", "picked_rows", {{"x", hidden}, {"indices", flat}, {"axis", b.i(1)}},
                                "fp32", {1, -1, G});
        const Var weights = b.constant("grapheme_to_phoneme", "fp32", {G, G}, table);
        // The matmul of one-hot rows with the table turns each row's id into its mapped id.
        b.output(b.op("matmul", "logits", {{"x", picked}, {"y", weights}}, "fp32", {1, -1, G}));
        b.write(folder / "G2PDecoder.mlmodelc");
    }
    // With vocabulary false, only the two models are written.
    if (options.vocabulary) writeText(folder / "g2p_vocab.json", letterCopyVocabularyJson(options));
}

void writeByteEchoG2P(const fs::path& folder, ByteEchoVariant variant) {
    constexpr std::int64_t D = byteEchoVocabularySize;
    // Byte ids are offset by 3, so byte 'a' (97) is id 100 and byte 0xFF is id 258, the last of
    // the 259.
    constexpr std::int64_t byteA = 'a' + 3, byteFF = 0xFF + 3;
    fs::create_directories(folder);
    {
        MILModelBuilder b;
        const Var ids = tokenInput(b, "input_ids");
        // attention_mask, like encoder_attention_mask below, is declared for the interface and
        // never read.
        tokenInput(b, "attention_mask");
        b.output(b.op("one_hot", "last_hidden_state",
                      {{"indices", ids},
                       {"one_hot_vector_size", b.i(D)},
                       {"axis", b.i(-1)},
                       {"on_value", b.f(1.0f)},
                       {"off_value", b.f(0.0f)}},
                      "fp32", {1, -1, D}));
        b.write(folder / "MultilingualG2PEncoder.mlmodelc");
    }
    MILModelBuilder b;
    const Var decoderIds = tokenInput(b, "decoder_input_ids");
    const Var hidden =
        b.flexibleInput("encoder_hidden_states", "fp32", {1, -1, D}, {{1, 1}, {1, -1}, {D, D}}, {1, 1, D});
    tokenInput(b, "encoder_attention_mask");

    std::vector<float> endRow(static_cast<std::size_t>(D), 0.0f);
    // One extra row is appended after the input rows: the end id 1 normally, or the id of byte 'a'
    // for neverEnds.
    endRow[variant == ByteEchoVariant::neverEnds ? byteA : 1] = 1.0f;
    const Var end = b.constant("end_row", "fp32", {1, 1, D}, endRow);
    const Var extended =
        b.op("concat", "extended_rows",
             {{"values", MILModelBuilder::list({hidden, end})}, {"axis", b.i(1)}, {"interleave", b.b(false)}},
             "fp32", {1, -1, D});
    const Var hiddenShape = b.op("shape", "hidden_shape", {{"x", hidden}}, "int32", {3});
    const Var inputLength = b.op("gather", "input_length",
                                 {{"x", hiddenShape}, {"indices", b.i(1)}, {"axis", b.i(0)}}, "int32", {});
    const Var decoderShape = b.op("shape", "decoder_shape", {{"x", decoderIds}}, "int32", {2});
    const Var steps =
        b.op("gather", "steps", {{"x", decoderShape}, {"indices", b.i(1)}, {"axis", b.i(0)}}, "int32", {});
    // Decoder step t reads row min(t, n) of the extended rows, where n is the input length, so
    // every step past the input lands on the appended row: with n = 3 and 5 decoder ids, the rows
    // read are 0, 1, 2, 3, 3.
    const Var positions =
        b.op("range_1d", "positions", {{"start", b.i(0)}, {"end", steps}, {"step", b.i(1)}}, "int32", {-1});
    const Var rows = b.op("minimum", "rows", {{"x", positions}, {"y", inputLength}}, "int32", {-1});
    // endFirst and invalidUtf8 send the picked rows through a table, while echo and neverEnds
    // output them directly as the logits.
    const bool mapped = variant == ByteEchoVariant::endFirst || variant == ByteEchoVariant::invalidUtf8;
    const Var picked = b.op("gather", mapped ? "picked" : "logits",
                            {{"x", extended}, {"indices", rows}, {"axis", b.i(1)}}, "fp32", {1, -1, D});
    if (mapped) {
        std::vector<float> table(static_cast<std::size_t>(D * D), 0.0f);
        for (std::int64_t from = 0; from < D; ++from) {
            // endFirst sends every id to 1; invalidUtf8 sends each byte id (3 and up) to 258 and
            // keeps ids 0 to 2, so the appended end row still answers the end id.
            const std::int64_t to = variant == ByteEchoVariant::endFirst ? 1 : (from >= 3 ? byteFF : from);
            table[static_cast<std::size_t>(from * D + to)] = 1.0f;
        }
        const Var weights = b.constant("answer_table", "fp32", {D, D}, table);
        b.output(b.op("matmul", "logits", {{"x", picked}, {"y", weights}}, "fp32", {1, -1, D}));
    } else {
        b.output(picked);
    }
    b.write(folder / "MultilingualG2PDecoder.mlmodelc");
}

void writeLetterCopyG2PCommand(const fs::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    LetterCopyG2POptions options;
    // --never-ends is the only option accepted; finish() rejects anything else before any file is
    // written.
    options.neverEnds = read.flag("--never-ends");
    read.finish();
    writeLetterCopyG2P(folder, options);
    std::printf("Wrote the letter-copy English G2P (G2PEncoder, G2PDecoder, g2p_vocab.json) to %s\n",
                folder.c_str());
}

void writeByteEchoG2PCommand(const fs::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    // Without --variant, echo is written; an unknown name throws FixtureUsageError, like a
    // rejected option, before anything is written.
    const std::string name = read.value("--variant").value_or("echo");
    read.finish();
    ByteEchoVariant variant;
    if (name == "echo")
        variant = ByteEchoVariant::echo;
    else if (name == "never-ends")
        variant = ByteEchoVariant::neverEnds;
    else if (name == "end-first")
        variant = ByteEchoVariant::endFirst;
    else if (name == "invalid-utf8")
        variant = ByteEchoVariant::invalidUtf8;
    else
        throw FixtureUsageError("unknown --variant \"" + name + "\"");
    writeByteEchoG2P(folder, variant);
    std::printf("Wrote the byte-echo multilingual G2P (%s) to %s\n", name.c_str(), folder.c_str());
}

} // namespace ondrel::test
