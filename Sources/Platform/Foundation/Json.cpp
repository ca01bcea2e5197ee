/*
 * Parses JSON with nlohmann's callback parser. Its callback throws a private TooDeep as soon as a
 * new container would pass maxDepth. parseRange turns that, and any library exception, into a
 * ParseError prefixed with the source name. The text, byte and file entry points all go through
 * parseRange. The file ones first read the whole file through readFile, which applies a byte
 * limit.
 */
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/JsonFile.hpp"


namespace foundation::json {
namespace {

// Thrown out of the parser callback to stop at the first container past the limit.
struct TooDeep {
    // The depth the refused container would have had, counting the outermost as 1.
    std::size_t depth;
};

// "[json.exception.parse_error.101] parse error at ..." without the library's bracketed tag.
std::string withoutTag(const char* what) {
    std::string_view text(what);
    if (!text.empty() && text.front() == '[') {
        // For "[json.exception.parse_error.101] parse error at ..." everything up to and including
        // "] " is dropped, leaving "parse error at ..."; text without the tag is kept whole.
        const auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

template <class Iterator>
Json parseRange(Iterator first, Iterator last, std::string_view sourceName, std::size_t maxDepth) {
    // The callback sees the number of containers already open around the one that starts.
    const Json::parser_callback_t limit = [maxDepth](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= maxDepth)
            throw TooDeep{static_cast<std::size_t>(depth) + 1};
        // Returning true keeps every parsed value in the result; the callback only limits depth
        // and never filters.
        return true;
    };
    try {
        return Json::parse(first, last, limit);
    } catch (const TooDeep&) {
        throw ParseError(std::string(sourceName),
                         "JSON nested deeper than " + std::to_string(maxDepth) + " levels");
    } catch (const Json::exception& e) {
        throw ParseError(std::string(sourceName), "not valid JSON: " + withoutTag(e.what()));
    }
}

} // namespace

ParseError::ParseError(std::string source, std::string reason)
    : std::runtime_error(source + ": " + reason), source_(std::move(source)), reason_(std::move(reason)) {}

Json parse(std::string_view text, std::string_view sourceName, std::size_t maxDepth) {
    return parseRange(text.begin(), text.end(), sourceName, maxDepth);
}

Json parse(std::span<const std::uint8_t> bytes, std::string_view sourceName, std::size_t maxDepth) {
    return parseRange(bytes.begin(), bytes.end(), sourceName, maxDepth);
}

Json parseFile(const std::filesystem::path& path, std::size_t maxDepth) {
    return parseBoundedFile(path, kDefaultMaxFileBytes, maxDepth);
}

Json parseBoundedFile(const std::filesystem::path& path, std::uint64_t maxBytes, std::size_t maxDepth) {
    return parse(readFile(path, maxBytes), path.string(), maxDepth);
}

} // namespace foundation::json
