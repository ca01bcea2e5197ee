#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezVoicePack.hpp"

#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Solvane/Shared/FiniteValues.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <system_error>

namespace solvane {

static_assert(std::endian::native == std::endian::little, "voice packs are stored little-endian");

ZezedoVezVoicePack::ZezedoVezVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != elementCount) {
        throw ZezedoVezError::invalidVoicePack("expected " + std::to_string(elementCount) +
                                               " fp32 elements, got " + std::to_string(storage_.size()));
    }
}

ZezedoVezVoicePack ZezedoVezVoicePack::load(const std::filesystem::path& from) {
    std::error_code error;
    if (!std::filesystem::exists(from, error)) throw ZezedoVezError::voicePackMissing(from);
    std::ifstream in(from, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + from.string());
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + from.string());
    if (bytes.size() % sizeof(float) != 0) {
        throw ZezedoVezError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=4");
    }
    std::vector<float> floats(bytes.size() / sizeof(float));
    if (!bytes.empty()) std::memcpy(floats.data(), bytes.data(), bytes.size());
    requireFinite(floats, from);
    return ZezedoVezVoicePack(std::move(floats));
}

ZezedoVezVoicePack::Slice ZezedoVezVoicePack::slice(long long characters) const {
    constexpr long long cols = ZezedoVezConstants::voicePackCols;
    constexpr long long lastRow = ZezedoVezConstants::voicePackRows - 1;
    const long long row = characters <= 1 ? 0 : std::min(characters - 1, lastRow);
    const auto base = storage_.begin() + row * cols;
    return {std::vector<float>(base + cols / 2, base + cols), std::vector<float>(base, base + cols / 2)};
}

} // namespace solvane
