/*
 * Reads the lexicon JSON through a size-bounded parser and turns its "lower" and "caseSensitive"
 * members into word-to-token tables, dropping tokens that are not in a caller's set. checkFile
 * only validates the shape and prefixes decoding errors with the path. ensureLoaded builds the
 * tables under the mutex and publishes them as one immutable shared snapshot, which lexicons()
 * hands out. Shape errors are raised internally as DecodingError; ensureLoaded reports every
 * failure as TTSError::processingFailed.
 */
#include "Solvane/TTS/Shared/LexiconAssetCache.hpp"

#include "Platform/Foundation/JsonFile.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/Shared/TTSError.hpp"

#include <stdexcept>

namespace solvane {

namespace {

// Built on first use and shared by every later call.
const AppLogger& logger() {
    static const AppLogger instance("LexiconAssetCache");
    return instance;
}

// A decoding failure of the file's content, reported inside "Failed to load lexicon cache: ...".
class DecodingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Walks one member and requires an object whose every value is an array of strings; a bad entry
// throws before any table is returned. Tokens keep their order and repeats: ["a","b","a"] with
// allowed {"a"} becomes ["a","a"].
LexiconAssetCache::Table filteredTable(const foundation::Json& payload, const char* key,
                                       const std::unordered_set<std::string>& allowedTokens) {
    const auto member = payload.find(key);
    if (member == payload.end()) {
        throw DecodingError(std::string(LexiconAssetCache::fileName) + ": missing member \"" + key + "\"");
    }
    if (!member->is_object()) {
        throw DecodingError(std::string(LexiconAssetCache::fileName) + ": \"" + key + "\" is not an object");
    }
    LexiconAssetCache::Table table;
    table.reserve(member->size());
    for (const auto& [word, tokens] : member->items()) {
        if (!tokens.is_array()) {
            throw DecodingError(std::string(LexiconAssetCache::fileName) + ": \"" + key + "\" entry \"" +
                                word + "\" is not an array of strings");
        }
        std::vector<std::string> kept;
        for (const auto& token : tokens) {
            if (!token.is_string()) {
                throw DecodingError(std::string(LexiconAssetCache::fileName) + ": \"" + key + "\" entry \"" +
                                    word + "\" is not an array of strings");
            }
            const auto& value = token.get_ref<const std::string&>();
            if (allowedTokens.contains(value)) kept.push_back(value);
        }
        table.emplace(word, std::move(kept));
    }
    return table;
}

} // namespace

void LexiconAssetCache::checkFile(const std::filesystem::path& path) {
    const auto payload = foundation::json::parseBoundedFile(path, maxFileBytes);
    // The bounded parse sits outside the try, so its errors pass up unchanged; only a
    // DecodingError gains the path prefix.
    try {
        if (!payload.is_object()) throw DecodingError(std::string(fileName) + ": not a JSON object");
        // With no token allowed the tables keep their words and drop every token: a check of the shape alone.
        if (filteredTable(payload, "lower", {}).empty()) throw DecodingError(std::string(fileName) + ": \"lower\" is empty");
        // An empty "caseSensitive" passes; only its shape is checked.
        filteredTable(payload, "caseSensitive", {});
    } catch (const DecodingError& fault) {
        throw DecodingError(path.string() + ": " + fault.what());
    }
}

LexiconAssetCache::LexiconAssetCache() : tables_(std::make_shared<const Lexicons>()) {}

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::unordered_set<std::string>& allowedTokens) {
    // The lock covers the whole read and parse, so overlapping first calls load the file once.
    const std::lock_guard lock(mutex_);
    // A load whose case-sensitive table came out empty is repeated on the next call.
    if (isLoaded_ && !tables_->caseSensitive.empty()) return;

    const auto path = kokoroDirectory / fileName;
    std::error_code error;
    // exists also reports false on an error, so an unreadable directory counts as a missing file;
    // the tables are left untouched.
    if (!std::filesystem::exists(path, error)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }

    Lexicons loaded;
    try {
        const auto payload = foundation::json::parseBoundedFile(path, maxFileBytes);
        if (!payload.is_object()) throw DecodingError(std::string(fileName) + ": not a JSON object");
        loaded.word = filteredTable(payload, "lower", allowedTokens);
        loaded.caseSensitive = filteredTable(payload, "caseSensitive", allowedTokens);
    } catch (const std::exception& failure) {
        tables_ = std::make_shared<const Lexicons>();
        isLoaded_ = false;
        throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + failure.what());
    }
    // Nothing is published here and isLoaded_ keeps its earlier value, so a previous snapshot
    // survives.
    if (loaded.word.empty()) {
        throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
    }
    const std::size_t count = loaded.word.size();
    // Swapping the pointer publishes both tables at once; snapshots already handed out keep the
    // old tables alive.
    tables_ = std::make_shared<const Lexicons>(std::move(loaded));
    isLoaded_ = true;
    logger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
}

std::shared_ptr<const LexiconAssetCache::Lexicons> LexiconAssetCache::lexicons() const {
    const std::lock_guard lock(mutex_);
    return tables_;
}

bool LexiconAssetCache::isLoaded() const {
    const std::lock_guard lock(mutex_);
    return isLoaded_;
}

} // namespace solvane
