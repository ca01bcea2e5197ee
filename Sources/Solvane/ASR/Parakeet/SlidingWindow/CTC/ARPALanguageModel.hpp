// A word unigram and bigram language model from a tab-separated ARPA back-off file, answering the natural-log
// probability of a word after an optional previous word (bigram, else back-off plus unigram).
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace solvane {

class ARPAError : public SolvaneError {
  public:
    enum class Kind { cannotOpen };
    static ARPAError cannotOpen(std::string path) { return ARPAError(std::move(path)); }
    Kind kind() const { return Kind::cannotOpen; }
    const std::string& path() const { return path_; }

  private:
    explicit ARPAError(std::string path)
        : SolvaneError("Cannot open ARPA file: " + path), path_(std::move(path)) {}
    std::string path_;
};

struct ARPALanguageModel {
    // Natural logarithms.
    struct Entry {
        float logProb = 0.0f;
        float backoff = 0.0f;
        bool operator==(const Entry&) const = default;
    };

    static constexpr float log10ToNat = 2.3025851f;
    static constexpr float unkLogProb = -23.026f;

    std::unordered_map<std::string, Entry> unigrams;
    // Keyed by `bigramKey(first, second)`: one flat table loads and looks up several times faster than a
    // table of tables. Words never hold a tab (it separates the file's fields), so the key is unambiguous.
    std::unordered_map<std::string, Entry> bigrams;

    static std::string bigramKey(std::string_view first, std::string_view second);
    // The bigram entry of (first, second), if any.
    const Entry* bigram(std::string_view first, std::string_view second) const;

    // Reads the "\1-grams:" and "\2-grams:" sections up to "\end\" (or the end of the file), line by line
    // in 64 KiB reads. A line whose log-probability does not read, or that is not UTF-8, is skipped with a
    // warning ("ARPALanguageModel"), as is a line over 1 MB (shown by its start); higher orders are ignored.
    // Throws ARPAError when the file cannot be opened.
    static ARPALanguageModel load(const std::filesystem::path& file);

    // Words are compared as exact strings.
    float score(std::string_view word, const std::optional<std::string>& prev) const;
};

} // namespace solvane
