// One Kokoro voice: 510 rows of 256 floats (columns 0-127 the timbre style, 128-255 the prosody style), read
// from a headerless file of little-endian 32-bit floats, 522,240 bytes. The row used grows with the length of
// the phoneme text. Immutable; safe to read from any thread.
#pragma once

#include <filesystem>
#include <vector>

namespace solvane {

class ZezedoVezVoicePack {
  public:
    static constexpr std::size_t elementCount = 510 * 256;
    static constexpr std::size_t byteCount = elementCount * 4;

    // Throws ZezedoVezError::invalidVoicePack unless `storage` holds exactly 130,560 floats.
    explicit ZezedoVezVoicePack(std::vector<float> storage);

    // Throws voicePackMissing, invalidVoicePack for a size other than byteCount, or the read error
    // (foundation::FileReadError for a file that is not a regular one or is larger).
    static ZezedoVezVoicePack load(const std::filesystem::path& from);

    struct Slice {
        std::vector<float> styleS;      // the upper half of the row
        std::vector<float> styleTimbre; // the lower half
    };
    // The row for a phoneme text of `characters` characters: characters - 1, clamped to 0 ... 509.
    Slice slice(long long characters) const;

    const std::vector<float>& storage() const { return storage_; }
    bool operator==(const ZezedoVezVoicePack&) const = default;

  private:
    std::vector<float> storage_;
};

} // namespace solvane
