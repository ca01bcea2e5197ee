// The readings of single characters and of phrases, in tone-mark pinyin, read from two compact files of the
// Mandarin model folder's "g2p" sub-folder. Immutable once built; safe to read from any thread.
//
// "pinyin_single.bin": records up to the end of the file, no header, little-endian:
//   u32 code point | u8 n | n x (u8 length L | L bytes UTF-8 reading)
// "pinyin_phrases.bin": records up to the end of the file:
//   u16 P | P bytes UTF-8 phrase | u8 n | n x (u8 length L | L bytes UTF-8 reading)
// A later record for the same key replaces the earlier one. The first problem met names the place cut short.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace solvane {

struct MandarinPinyinDict {
    class LoadError : public SolvaneError {
      public:
        enum class Kind { truncated };
        explicit LoadError(std::string place)
            : SolvaneError("Mandarin G2P dict " + place + " is truncated"), place_(std::move(place)) {}
        Kind kind() const { return Kind::truncated; }
        const std::string& place() const { return place_; }

      private:
        std::string place_;
    };

    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;   // NFC phrase -> readings
    using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>; // code point -> readings

    Phrases phrases;
    Singles singles;
    int maxPhraseCharCount = 1; // characters of the longest phrase, at least 1

    MandarinPinyinDict() = default;
    MandarinPinyinDict(Phrases phrases, Singles singles);

    // Reads and parses the singles file, then the phrases file; a read error of either passes unchanged.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL,
                                   const std::filesystem::path& phrasesURL);
    static Singles parseSingles(std::span<const std::uint8_t> bytes);
    static Phrases parsePhrases(std::span<const std::uint8_t> bytes);

    bool operator==(const MandarinPinyinDict&) const = default;
};

// The most bytes a Mandarin asset of this file name may hold: the largest real file of that name with room to
// grow ("pinyin_phrases.bin" 64 MB, "pinyin_single.bin" and the HMM emissions 8 MB, the g2pW texts 4 MB, the
// HMM start and transition tables their exact 16 and 64 bytes); 16 MB for any other name (a custom lexicon).
std::uint64_t mandarinAssetMaxBytes(std::string_view fileName);

// The whole file's bytes, at most mandarinAssetMaxBytes(its name); throws std::system_error naming the path
// when it cannot be read (foundation::FileReadError when it is not a regular file or is larger).
std::vector<std::uint8_t> readMandarinAssetFile(const std::filesystem::path& path);
std::vector<std::uint8_t> readMandarinAssetFile(const std::filesystem::path& path, std::string_view fileName);

// Throws, naming `path`, unless the file holds a Mandarin asset of the kind `fileName` names, parsed as the
// loader parses it and not empty. Used on downloads before they are kept and on cached files before use.
void checkMandarinAsset(const std::filesystem::path& path, std::string_view fileName);

} // namespace solvane
