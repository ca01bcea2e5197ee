// The English pronunciation lexicon of the Kokoro asset folder ("us_lexicon_cache.json"), loaded once and
// filtered to the phoneme tokens a synthesizer knows. One lock: operations run one at a time from any
// thread.
//
// File layout: a JSON object with two required members, "lower" (lower-case word -> array of phoneme
// tokens) and "caseSensitive" (word exactly as written -> tokens); other members are ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace solvane {

class LexiconAssetCache {
  public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;
    struct Lexicons {
        Table word;          // lower-case word -> tokens
        Table caseSensitive; // word in its exact case -> tokens
    };

    static constexpr const char* fileName = "us_lexicon_cache.json";
    // The real file is a few MB; the limit leaves room for it to grow.
    static constexpr std::uint64_t maxFileBytes = 64ULL * 1024 * 1024;

    // Throws, naming `path`, unless it holds a lexicon of the layout above with a non-empty "lower" table.
    // Used on a download before it is kept and on a cached file before use.
    static void checkFile(const std::filesystem::path& path);

    LexiconAssetCache();

    // Loads the file from `kokoroDirectory`, keeping of each word's tokens (in order, with repetitions) only
    // those in `allowedTokens`; a word with none left stays with an empty list. Does nothing once a load has
    // succeeded with a non-empty case-sensitive table, whatever `allowedTokens` is. Throws
    // TTSError::processingFailed:
    //  - the file is missing: the tables stay as they were;
    //  - "lower" is empty: the tables stay as they were;
    //  - the file cannot be read or decoded: both tables are emptied and the cache counts as not loaded.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory,
                      const std::unordered_set<std::string>& allowedTokens);

    // The tables as they stand (empty before a successful load). A snapshot: a later load replaces it
    // without changing what a caller holds.
    std::shared_ptr<const Lexicons> lexicons() const;

    bool isLoaded() const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Lexicons> tables_;
    bool isLoaded_ = false;
};

} // namespace solvane
