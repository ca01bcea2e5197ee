/*
 * Holds the segmentation HMM's start, transition and emission log-probabilities, built from caller
 * vectors, from the three files' raw bytes, or from a directory via load. The byte parser checks
 * exact sizes for start and trans and 20-byte records for emit, reads little-endian floats, and
 * widens them to double. Each emission row is keyed by the text key of its code point's UTF-8
 * form. encoded runs the other way and narrows each value back to a float, with emissions sorted
 * by code point.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinTextKey.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace solvane {

namespace {

// Values are copied straight from the bytes with memcpy, so the byte order on disk must match the
// machine's.
static_assert(std::endian::native == std::endian::little, "the HMM tables are stored little-endian");

// The caller has already checked that offset + 4 lies inside the span.
double floatAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    float value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Narrows to single precision, so a parse of this output equals the original only for values a
// float holds exactly.
void appendFloat(std::vector<std::uint8_t>& out, double value) {
    const auto single = static_cast<float>(value);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &single, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

// Lowercase hex without a prefix, used only in an error message; 16 bytes hold any 32-bit value's
// 8 digits and the terminator.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

} // namespace

// A truncated error ignores expected and actual, which its factory passes as 0.
MandarinJiebaHmmTables::LoadError::LoadError(Kind kind, std::string name, long long expected,
                                             long long actual)
    : SolvaneError(kind == Kind::truncated
                       ? "Jieba HMM table " + name + " is truncated"
                       : "Jieba HMM table " + name + " has size " + std::to_string(actual) +
                             " bytes, expected " + std::to_string(expected)),
      kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(
    const std::vector<double>& startIn, const std::vector<std::vector<double>>& transIn,
    const std::unordered_map<std::string, std::vector<double>>& emitIn) {
    // The sizes are checked before the copies, which write into fixed arrays of 4.
    if (startIn.size() != 4) throw std::invalid_argument("MandarinJiebaHmmTables: start needs 4 values");
    if (transIn.size() != 4) throw std::invalid_argument("MandarinJiebaHmmTables: trans needs 4 rows");
    std::copy(startIn.begin(), startIn.end(), start.begin());
    for (std::size_t from = 0; from < 4; ++from) {
        if (transIn[from].size() != 4)
            throw std::invalid_argument("MandarinJiebaHmmTables: a trans row needs 4 values");
        std::copy(transIn[from].begin(), transIn[from].end(), trans[from].begin());
    }
    // Characters that map to the same key share one row, and each later write overwrites the
    // earlier one.
    for (const auto& [character, values] : emitIn) {
        if (values.size() != 4) {
            throw std::invalid_argument("MandarinJiebaHmmTables: the emission of \"" + character +
                                        "\" needs 4 values");
        }
        std::copy(values.begin(), values.end(), emit[mandarinTextKey(character)].begin());
    }
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::span<const std::uint8_t> startData,
                                               std::span<const std::uint8_t> transData,
                                               std::span<const std::uint8_t> emitData) {
    // 16 bytes = 4 floats, one per state in B, M, E, S order.
    if (startData.size() != 16)
        throw LoadError::wrongSize("start", 16, static_cast<long long>(startData.size()));
    for (std::size_t s = 0; s < 4; ++s)
        start[s] = floatAt(startData, s * 4);
    if (transData.size() != 64)
        throw LoadError::wrongSize("trans", 64, static_cast<long long>(transData.size()));
    // Row-major order: i = 6 fills trans[1][2], the middle-to-end transition.
    for (std::size_t i = 0; i < 16; ++i)
        trans[i / 4][i % 4] = floatAt(transData, i * 4);
    // Each record is a 4-byte code point plus 4 floats of 4 bytes; an empty file is accepted and
    // gives no emissions.
    if (emitData.size() % 20 != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
    for (std::size_t offset = 0; offset < emitData.size(); offset += 20) {
        std::uint32_t codePoint;
        std::memcpy(&codePoint, emitData.data() + offset, 4);
        // Only Unicode scalar values can be encoded as UTF-8, so values above U+10FFFF and
        // surrogates are rejected, reported as the truncated kind.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            throw LoadError::truncated("emit codepoint U+" + hex(codePoint));
        }
        // A repeated code point rewrites the same row, so its last record wins.
        Row& row = emit[mandarinTextKey(foundation::text::utf8(static_cast<char32_t>(codePoint)))];
        for (std::size_t s = 0; s < 4; ++s)
            row[s] = floatAt(emitData, offset + 4 + s * 4);
    }
}

// Each file is read with the size cap its file name gets, and a read error stops the load before
// any parsing.
MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    namespace K = ZezedoVezConstants;
    const auto startData = readMandarinAssetFile(directory / std::string(K::jiebaHmmStartFile));
    const auto transData = readMandarinAssetFile(directory / std::string(K::jiebaHmmTransFile));
    const auto emitData = readMandarinAssetFile(directory / std::string(K::jiebaHmmEmitFile));
    return MandarinJiebaHmmTables(std::span(startData), std::span(transData), std::span(emitData));
}

// Start and trans are written in index order, each value as 4 bytes.
MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
    Encoded out;
    for (const double v : start)
        appendFloat(out.start, v);
    for (const Row& row : trans) {
        for (const double v : row)
            appendFloat(out.trans, v);
    }
    std::vector<std::pair<char32_t, const Row*>> entries;
    for (const auto& [character, row] : emit) {
        const std::u32string scalars = foundation::text::scalars(character);
        // Only the key's first scalar is written, and an empty key becomes code point 0.
        entries.emplace_back(scalars.empty() ? U'\0' : scalars.front(), &row);
    }
    // Map iteration order is unspecified, so sorting makes the emission bytes depend only on the
    // code points.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [codePoint, row] : entries) {
        const auto value = static_cast<std::uint32_t>(codePoint);
        std::uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);
        out.emit.insert(out.emit.end(), bytes, bytes + 4);
        for (const double v : *row)
            appendFloat(out.emit, v);
    }
    return out;
}

} // namespace solvane
