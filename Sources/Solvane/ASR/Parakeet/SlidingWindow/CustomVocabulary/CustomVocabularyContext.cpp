#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Platform/Foundation/BoundedFile.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/Text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace solvane {

namespace text = foundation::text;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The whole file, at most 16 MB (a vocabulary of many thousand terms is well under 1 MB). Errors name the path
// and carry the system's error number (a folder reads as EINVAL, a larger file as EFBIG).
std::string readFile(const std::filesystem::path& file) {
    return foundation::readFile(file, 16 * 1024 * 1024);
}

// Editors save UTF-8 with a byte-order mark; it is no part of the content in either form.
std::string_view withoutByteOrderMark(std::string_view bytes) {
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) bytes.remove_prefix(kByteOrderMark.size());
    return bytes;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

bool isAllowedScalar(char32_t c) {
    return text::isLetter(c) || text::isMark(c) || text::isHorizontalWhitespace(c) || c == U'-' || c == U'\'';
}

// A user-perceived character counts as white space by its first scalar (a CR LF pair is one character).
bool isWhitespaceCharacter(std::string_view character) {
    std::size_t offset = 0;
    return !character.empty() && text::isWhitespace(text::nextScalar(character, offset));
}

} // namespace

CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitizeVocabularyTerm(const std::string& term) {
    Sanitized result{term, {}};
    if (text::containsScalar(term, text::isControl)) {
        result.warnings.emplace_back("contains control characters");
        // Keep every character but white space, of which only the plain space stays: tabs, line breaks and
        // no-break spaces go; control characters that are not white space stay.
        std::string rebuilt;
        for (const std::string& character : text::graphemeClusters(term)) {
            if (!isWhitespaceCharacter(character) || character == " ") rebuilt += character;
        }
        result.sanitized = std::move(rebuilt);
    }
    const std::string& cleaned = result.sanitized;
    if (!text::canonicallyEqual(cleaned, text::removingDiacritics(cleaned)))
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    if (text::containsScalar(cleaned, text::isDecimalDigit)) result.warnings.emplace_back("contains numbers");
    if (text::containsScalar(cleaned, [](char32_t c) { return !isAllowedScalar(c); }))
        result.warnings.emplace_back("contains unusual characters");
    return result;
}

std::optional<std::vector<std::string>>
CustomVocabularyContext::sanitizedAliases(const std::vector<std::string>& aliases) {
    std::vector<std::string> kept;
    for (const std::string& alias : aliases) {
        std::string cleaned = sanitizeVocabularyTerm(alias).sanitized;
        if (!cleaned.empty()) kept.push_back(std::move(cleaned));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

namespace {

constexpr const char* kForms =
    "a vocabulary file is either a JSON object {\"terms\": [{\"text\": \"...\"}, ...]} or lines of "
    "\"term: alias, alias\"";

// The words of a decoding error of the JSON form: nlohmann's "[json.exception.<kind>.<id>] " and the record's
// type name go, the record's own words stay ("\"terms\" is missing", "term 2: \"text\" must be a string, ...").
std::string decodingFault(const foundation::Json::exception& e) {
    std::string words = e.what();
    if (words.rfind("[json.exception.", 0) == 0) {
        if (const auto end = words.find("] "); end != std::string::npos) words.erase(0, end + 2);
    }
    constexpr std::string_view record = "CustomVocabularyConfig: ";
    if (words.rfind(record, 0) == 0) words.erase(0, record.size());
    return words;
}

// JSON of a shape the text form would misread as one odd line: an array of terms, or a quoted term.
std::optional<std::string> otherJsonShape(std::string_view content, std::size_t first) {
    if (content[first] != '[' && content[first] != '"') return std::nullopt;
    foundation::Json document;
    try {
        document = foundation::json::parse(content, "vocabulary");
    } catch (const foundation::json::ParseError&) {
        return std::nullopt; // not JSON at all: a line of the text form
    }
    return std::string("it holds a JSON ") + document.type_name() + ", not the vocabulary's JSON object";
}

} // namespace

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& file) {
    const std::string bytes = readFile(file);
    const std::string_view content = withoutByteOrderMark(bytes);
    const std::size_t first = content.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) return loadFromSimpleFormat(file);
    if (const auto shape = otherJsonShape(content, first))
        throw VocabularyFileError(file, *shape + "; " + kForms);
    if (content[first] != '{') return loadFromSimpleFormat(file);
    try {
        return load(file);
    } catch (const foundation::json::ParseError& e) {
        throw VocabularyFileError(file, "it begins with \"{\" but cannot be read as JSON (" + e.reason() + "); " +
                                           kForms);
    } catch (const foundation::Json::exception& e) {
        throw VocabularyFileError(file, "not a vocabulary: " + decodingFault(e) + "; " + kForms);
    }
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    const AppLogger logger("CustomVocabulary");
    const std::string bytes = readFile(file);
    const CustomVocabularyConfig config =
        CustomVocabularyConfig::fromJson(foundation::json::parse(withoutByteOrderMark(bytes), file.string()));

    CustomVocabularyContext context;
    for (const CustomVocabularyTerm& term : config.terms) {
        Sanitized cleaned = sanitizeVocabularyTerm(term.text());
        if (!cleaned.warnings.empty())
            logger.warning("Term '" + term.text() + "': " + joined(cleaned.warnings, ", "));
        if (cleaned.sanitized.empty()) {
            logger.warning("Term '" + term.text() + "' is empty after sanitization, skipping");
            continue;
        }
        context.terms.emplace_back(std::move(cleaned.sanitized), term.weight(),
                                   term.aliases() ? sanitizedAliases(*term.aliases()) : std::nullopt,
                                   term.tokenIds(), term.ctcTokenIds(), term.minSimilarity());
    }
    if (config.alpha) context.alpha = *config.alpha;
    if (config.minCtcScore) context.minCtcScore = *config.minCtcScore;
    if (config.minSimilarity) context.minSimilarity = *config.minSimilarity;
    if (config.minCombinedConfidence) context.minCombinedConfidence = *config.minCombinedConfidence;
    if (config.minTermLength) context.minTermLength = *config.minTermLength;
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    const std::string bytes = readFile(file);
    const std::string_view content = withoutByteOrderMark(bytes);
    if (!text::isValidUtf8(content))
        throw std::system_error(EILSEQ, std::generic_category(),
                                "cannot read " + file.string() + " as UTF-8");

    CustomVocabularyContext context;
    for (const std::string& rawLine : text::nonEmptyLines(content)) {
        const std::string line = text::trimmingWhitespace(rawLine);
        if (line.empty() || line.front() == '#') continue;

        std::string canonical = line;
        std::vector<std::string> aliases;
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            canonical = text::trimmingHorizontalWhitespace(std::string_view(line).substr(0, colon));
            std::string_view rest = std::string_view(line).substr(colon + 1);
            for (std::size_t start = 0; start <= rest.size();) {
                const std::size_t comma = std::min(rest.find(',', start), rest.size());
                std::string piece = text::trimmingHorizontalWhitespace(rest.substr(start, comma - start));
                if (!piece.empty()) aliases.push_back(std::move(piece));
                start = comma + 1;
            }
        }
        std::string cleaned = sanitizeVocabularyTerm(canonical).sanitized;
        if (cleaned.empty()) continue;
        context.terms.emplace_back(std::move(cleaned), 10.0f, sanitizedAliases(aliases));
    }
    return context;
}

} // namespace solvane
