/*
 * Reads a voice pack's raw bytes, checks that the file has the exact size, and builds the pack
 * through the constructor, which checks the element count again. slice then picks one row by
 * phoneme-text length and returns its two halves. The file's bytes become native floats by a plain
 * copy, which is why the build requires a little-endian host.
 */
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezVoicePack.hpp"

#include "Platform/Foundation/BoundedFile.hpp"

#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Solvane/Shared/FiniteValues.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

namespace solvane {

// The bytes are copied straight into floats with no byte swapping, so a big-endian host fails to
// build instead of reading scrambled values.
static_assert(std::endian::native == std::endian::little, "voice packs are stored little-endian");

ZezedoVezVoicePack::ZezedoVezVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    // Every pack, whether loaded or built in memory, passes this check, so slice can index any row
    // from 0 to 509 without a bounds test.
    if (storage_.size() != elementCount) {
        throw ZezedoVezError::invalidVoicePack("expected " + std::to_string(elementCount) +
                                               " fp32 elements, got " + std::to_string(storage_.size()));
    }
}

ZezedoVezVoicePack ZezedoVezVoicePack::load(const std::filesystem::path& from) {
    std::error_code error;
    if (!std::filesystem::exists(from, error)) throw ZezedoVezError::voicePackMissing(from);
    // byteCount is passed as the read bound; a short file gets through the read and is caught by
    // the size check below.
    const std::vector<std::uint8_t> bytes = foundation::readFileBytes(from, byteCount);
    if (bytes.size() != byteCount) {
        throw ZezedoVezError::invalidVoicePack(from.string() + " holds " + std::to_string(bytes.size()) +
                                               " bytes, not the " + std::to_string(byteCount) + " of " +
                                               std::to_string(elementCount) + " fp32 elements");
    }
    // byteCount is a multiple of sizeof(float), so the division leaves no remainder.
    std::vector<float> floats(bytes.size() / sizeof(float));
    if (!bytes.empty()) std::memcpy(floats.data(), bytes.data(), bytes.size());
    requireFinite(floats, from);
    return ZezedoVezVoicePack(std::move(floats));
}

ZezedoVezVoicePack::Slice ZezedoVezVoicePack::slice(long long characters) const {
    constexpr long long cols = ZezedoVezConstants::voicePackCols;
    constexpr long long lastRow = ZezedoVezConstants::voicePackRows - 1;
    // Examples: 0 or 1 characters give row 0, 12 characters give row 11, and 600 characters give
    // row 509.
    const long long row = characters <= 1 ? 0 : std::min(characters - 1, lastRow);
    const auto base = storage_.begin() + row * cols;
    // The first vector (styleS) is columns 128-255 and the second is columns 0-127, in the order
    // the Slice fields are declared.
    return {std::vector<float>(base + cols / 2, base + cols), std::vector<float>(base, base + cols / 2)};
}

} // namespace solvane
