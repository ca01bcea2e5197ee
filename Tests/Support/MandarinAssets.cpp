#include "Support/MandarinAssets.hpp"

#include "Support/MILModelBuilder.hpp"

#include <fstream>
#include <stdexcept>

namespace ondrel::test {

namespace {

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
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(codePoint >> shift));
        appendReadings(out, readings);
    }
    return out;
}

Bytes pinyinPhrasesBytes(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
    Bytes out;
    for (const auto& [phrase, readings] : entries) {
        out.push_back(static_cast<std::uint8_t>(phrase.size()));
        out.push_back(static_cast<std::uint8_t>(phrase.size() >> 8));
        out.insert(out.end(), phrase.begin(), phrase.end());
        appendReadings(out, readings);
    }
    return out;
}

void writeBytes(const std::filesystem::path& file, const Bytes& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeG2pwFixture(const std::filesystem::path& folder, const G2pwFixtureOptions& options) {
    constexpr std::int64_t kLength = 512, kVocab = 10, kLabels = 4;
    // Rows by token id: the target's own row, and the row of the character after it.
    std::vector<float> own(kVocab * kLabels, 0.0f), next(kVocab * kLabels, 0.0f);
    const auto set = [](std::vector<float>& table, int id, std::vector<float> row) {
        std::copy(row.begin(), row.end(), table.begin() + id * kLabels);
    };
    set(own, 4, {0, 0, 1, 1});  // 行: ㄏㄤˊ or ㄒㄧㄥˊ
    set(own, 7, {1, 1, 0, 0});  // 了: ㄌㄜ˙ or ㄌㄧㄠˇ
    set(next, 5, {0, 0, 0, 2}); // before 走: ㄒㄧㄥˊ
    set(next, 6, {0, 0, 2, 0}); // before 业: ㄏㄤˊ
    set(next, 8, {0, 2, 0, 0}); // before 解: ㄌㄧㄠˇ
    for (int id : {0, 1, 2, 3, 4, 7, 9})
        set(next, id, {0.5f, 0, 0, 0}); // else ㄌㄜ˙ wins for 了

    MILModelBuilder b;
    const auto ids = b.input("input_ids", "int32", {1, kLength});
    b.input("attention_mask", "int32", {1, kLength});
    b.input("token_type_ids", "int32", {1, kLength});
    const auto position = b.input("target_position", "int32", {1});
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
    text("vocab.txt", g2pwFixtureVocab);
    text("POLYPHONIC_CHARS.txt", g2pwFixtureCatalog);
}

} // namespace ondrel::test
