// The polyphone list of the polyphone model ("POLYPHONIC_CHARS.txt"): which characters have several readings,
// the label list (every distinct reading, sorted by code point; a label is the model's class index) and each
// character's candidate labels. Immutable once loaded; safe from any thread.
//
// File: one "<hanzi><space or tab><bopomofo reading>" per line (LF, CR or CRLF; blank and "#" lines skipped);
// a character appears once per reading.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace solvane {

struct MandarinPolyphoneCatalog {
    class LoadError : public SolvaneError {
      public:
        enum class Kind { malformed };
        explicit LoadError(std::string detail)
            : SolvaneError("POLYPHONIC_CHARS.txt parse error: " + detail), detail_(std::move(detail)) {}
        Kind kind() const { return Kind::malformed; }
        const std::string& detail() const { return detail_; }

      private:
        std::string detail_;
    };

    std::vector<std::string> chars;  // NFC, in order of first appearance
    std::vector<std::string> labels; // sorted by code point
    std::unordered_map<std::string, std::vector<int>> candidatesByChar;
    std::unordered_map<std::string, int> charIndex;

    // Throws LoadError for the first malformed line.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

    // The candidate labels of a character; nothing when it is not polyphonic.
    const std::vector<int>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(int label) const;
    std::optional<std::string> bopomofoDigitForm(int label) const;

    // The trailing tone mark as a digit (ˊ 2, ˇ 3, ˋ 4, ˙ 5), else "1" appended; the empty text stays empty.
    static std::string toneDigitForm(std::string_view reading);
};

} // namespace solvane
