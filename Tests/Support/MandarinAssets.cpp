/*
 * Builds the Mandarin front end's test assets on disk: two pinyin dictionaries laid out byte by
 * byte, the three HMM tables encoded by MandarinJiebaHmmTables, and a tiny compiled polyphone
 * model with its vocabulary and catalogue text. writeMandarinAssets is the entry point. It puts
 * the dictionaries and tables under the g2p subfolder and calls writeG2pwFixture for the g2pw
 * subfolder. writeMandarinAssetsCommand reads the two model flags and then calls it. Every file
 * goes through writeBytes, which creates the parent folders first, so callers never need to
 * prepare the folder tree.
 */
#include "Support/MandarinAssets.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinJiebaHmmTables.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"

#include <cstdio>

#include <fstream>
#include <stdexcept>

namespace ondrel::test {

namespace {

// Appends a one-byte reading count, then each reading as a one-byte UTF-8 length followed by its
// bytes. For example, {"yè"} becomes 01 03 79 C3 A8.
void appendReadings(Bytes& out, const std::vector<std::string>& readings) {
    out.push_back(static_cast<std::uint8_t>(readings.size()));
    for (const std::string& reading : readings) {
        out.push_back(static_cast<std::uint8_t>(reading.size()));
        out.insert(out.end(), reading.begin(), reading.end());
    }
}

} // namespace

Bytes pinyinSinglesBytes(const std::vector<std::pair<std::uint32_t, std::vector<std::string>>>& entries) {
    Bytes out;
    for (const auto& [codePoint, readings] : entries) {
        // The code point is stored as four little-endian bytes, so 0x884C becomes 4C 88 00 00.
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(codePoint >> shift));
        appendReadings(out, readings);
    }
    return out;
}

Bytes pinyinPhrasesBytes(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
    Bytes out;
    for (const auto& [phrase, readings] : entries) {
        // The length is the phrase's UTF-8 byte count, stored as 16 bits with the low byte first:
        // "你好" is six bytes, so 06 00.
        out.push_back(static_cast<std::uint8_t>(phrase.size()));
        out.push_back(static_cast<std::uint8_t>(phrase.size() >> 8));
        out.insert(out.end(), phrase.begin(), phrase.end());
        appendReadings(out, readings);
    }
    return out;
}

void writeBytes(const std::filesystem::path& file, const Bytes& bytes) {
    // The parent folders are created before writing, so nested targets such as g2p/… and g2pw/…
    // work on an empty model folder.
    std::filesystem::create_directories(file.parent_path());
    ondrel::test::writeFixtureFile(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void writeG2pwFixture(const std::filesystem::path& folder, const G2pwFixtureOptions& options) {
    constexpr std::int64_t kLength = 512, kVocab = 10, kLabels = 4;
    // Rows by token id: the target's own row, and the row of the character after it.
    std::vector<float> own(kVocab * kLabels, 0.0f), next(kVocab * kLabels, 0.0f);
    // Copies a kLabels-wide row into the table at row `id`, starting at element id * kLabels.
    const auto set = [](std::vector<float>& table, int id, std::vector<float> row) {
        std::copy(row.begin(), row.end(), table.begin() + id * kLabels);
    };
    set(own, 4, {0, 0, 1, 1});  // 行: ㄏㄤˊ or ㄒㄧㄥˊ
    set(own, 7, {1, 1, 0, 0});  // 了: ㄌㄜ˙ or ㄌㄧㄠˇ
    set(next, 5, {0, 0, 0, 2}); // before 走: ㄒㄧㄥˊ
    set(next, 6, {0, 0, 2, 0}); // before 业: ㄏㄤˊ
    set(next, 8, {0, 2, 0, 0}); // before 解: ㄌㄧㄠˇ
    // Label 0 gets 0.5 when the next character is any of ids 0–4, 7 or 9. So 了 before [SEP] (3)
    // scores {1.5, 1, 0, 0} and ㄌㄜ˙ wins. For 行, label 0 is not one of its readings, so its own
    // two labels stay tied.
    for (int id : {0, 1, 2, 3, 4, 7, 9})
        set(next, id, {0.5f, 0, 0, 0}); // else ㄌㄜ˙ wins for 了

    // The graph computes logits = own[target id] + next[id at target + 1]. For example, 行 (4)
    // before 走 (5) gives {0,0,1,1} + {0,0,0,2} = {0,0,1,3}, so label 3 wins. 了 (7) before 解 (8)
    // gives {1,3,0,0}, so label 1 wins.
    MILModelBuilder b;
    const auto ids = b.input("input_ids", "int32", {1, kLength});
    b.input("attention_mask", "int32", {1, kLength});
    b.input("token_type_ids", "int32", {1, kLength});
    const auto position = b.input("target_position", "int32", {1});
    // input_ids is flattened to [512] so that gather on axis 0 picks single token ids by position.
    const auto flat =
        b.op("reshape", "flat_ids", {{"x", ids}, {"shape", b.ints({kLength})}}, "int32", {kLength});
    const auto after = b.op("add", "next_position", {{"x", position}, {"y", b.i(1)}}, "int32", {1});
    const auto target =
        b.op("gather", "target_id", {{"x", flat}, {"indices", position}, {"axis", b.i(0)}}, "int32", {1});
    const auto following =
        b.op("gather", "next_id", {{"x", flat}, {"indices", after}, {"axis", b.i(0)}}, "int32", {1});
    const auto ownTable = b.constant("own_rows", "fp32", {kVocab, kLabels}, own);
    const auto nextTable = b.constant("next_rows", "fp32", {kVocab, kLabels}, next);
    const auto ownRow = b.op("gather", "own_row", {{"x", ownTable}, {"indices", target}, {"axis", b.i(0)}},
                             "fp32", {1, kLabels});
    const auto nextRow =
        b.op("gather", "next_row", {{"x", nextTable}, {"indices", following}, {"axis", b.i(0)}}, "fp32",
             {1, kLabels});
    const std::string name = options.noLogits ? "scores" : "logits";
    // With fp16 the addition still runs in fp32 and a cast carries the output name. The scores are
    // the same; only the declared output type changes.
    if (options.fp16Logits) {
        const auto sum = b.op("add", "sum", {{"x", ownRow}, {"y", nextRow}}, "fp32", {1, kLabels});
        b.output(b.op("cast", name, {{"x", sum}, {"dtype", b.s("fp16")}}, "fp16", {1, kLabels}));
    } else {
        b.output(b.op("add", name, {{"x", ownRow}, {"y", nextRow}}, "fp32", {1, kLabels}));
    }
    b.write(folder / "g2pw.mlmodelc");
    const auto text = [&](const char* name, const char* content) {
        const std::string s(content);
        writeBytes(folder / name, Bytes(s.begin(), s.end()));
    };
    // The two text files are written byte for byte from the header's literals, so the model's
    // token ids and labels line up with them.
    text("vocab.txt", g2pwFixtureVocab);
    text("POLYPHONIC_CHARS.txt", g2pwFixtureCatalog);
}

void writeMandarinAssets(const std::filesystem::path& modelFolder, const G2pwFixtureOptions& options) {
    namespace K = solvane::ZezedoVezConstants;
    // File and folder names come from ZezedoVezConstants, so they are the same names the front end
    // reads.
    const std::filesystem::path g2p = modelFolder / std::string(K::g2pSubdir);
    const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> singles{
        {0x884C, {"xíng", "háng"}}, {0x4E1A, {"yè"}},  {0x6211, {"wǒ"}},   {0x5F88, {"hěn"}},
        {0x597D, {"hǎo"}},          {0x4F60, {"nǐ"}},  {0x513F, {"ér"}},   {0x4E8C, {"èr"}},
        {0x96F6, {"líng"}},         {0x56DB, {"sì"}},  {0x5E74, {"nián"}}, {0x4E09, {"sān"}},
        {0x6708, {"yuè"}},          {0x4E94, {"wǔ"}},  {0x65E5, {"rì"}},   {0x4E86, {"le", "liǎo"}},
        {0x89E3, {"jiě"}},          {0x8D70, {"zǒu"}}, {0x94F6, {"yín"}},  {0x5341, {"shí"}},
        {0x5B50, {"zi"}},           {0x82B1, {"huā"}}, {0x800C, {"ér"}},
    };
    writeBytes(g2p / std::string(K::g2pPinyinSingleFile), pinyinSinglesBytes(singles));
    writeBytes(g2p / std::string(K::g2pPinyinPhrasesFile),
               pinyinPhrasesBytes({{"你好", {"nǐ", "hǎo"}},
                                   {"银行", {"yín", "háng"}},
                                   {"十二", {"shí", "èr"}},
                                   {"儿子", {"ér", "zi"}},
                                   {"花儿", {"huā", "ér"}}}));
    // Begin and end favoured for 银 and 行, single for the rest.
    const solvane::MandarinJiebaHmmTables tables(
        {-0.7, -1e9, -1e9, -0.7}, std::vector<std::vector<double>>(4, {-0.7, -0.7, -0.7, -0.7}),
        {{"银", {-0.1, -5, -5, -3}}, {"行", {-5, -5, -0.1, -3}}, {"我", {-5, -5, -5, -0.1}}});
    const auto files = tables.encoded();
    writeBytes(g2p / std::string(K::jiebaHmmStartFile), files.start);
    writeBytes(g2p / std::string(K::jiebaHmmTransFile), files.trans);
    writeBytes(g2p / std::string(K::jiebaHmmEmitFile), files.emit);
    // The polyphone model goes into its own sibling subfolder and receives the same options.
    writeG2pwFixture(modelFolder / std::string(K::g2pwSubdir), options);
}

void writeMandarinAssetsCommand(const std::filesystem::path& folder,
                                const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    G2pwFixtureOptions options;
    options.fp16Logits = read.flag("--fp16-logits");
    options.noLogits = read.flag("--no-logits");
    // finish() runs after every flag has been read and before anything is written.
    read.finish();
    writeMandarinAssets(folder, options);
    std::printf(
        "Wrote the Mandarin assets (g2p/: pinyin dictionaries and HMM tables; g2pw/: polyphone model, "
        "vocab.txt, POLYPHONIC_CHARS.txt) to %s\n",
        folder.c_str());
}

} // namespace ondrel::test
