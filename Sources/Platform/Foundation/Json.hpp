// JSON for the whole code base: nlohmann::json under a short name, and the one way to parse JSON that comes
// from a file or the network. Parsing is iterative and refuses nesting deeper than a limit, so hostile input
// ends with an error naming its source instead of exhausting the stack in whatever walks the value later.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace foundation {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

// Arrays and objects inside one another, counting the outermost as 1.
inline constexpr std::size_t kDefaultMaxDepth = 512;

// Text that is not JSON, or JSON nested deeper than the limit. what() is "<source>: <reason>".
class ParseError : public std::runtime_error {
public:
    ParseError(std::string source, std::string reason);
    const std::string& source() const { return source_; }
    const std::string& reason() const { return reason_; }

private:
    std::string source_;
    std::string reason_;
};

// `sourceName` names the text in errors (a file name, "listing of <repo>", ...). Throws ParseError.
Json parse(std::string_view text, std::string_view sourceName, std::size_t maxDepth = kDefaultMaxDepth);
Json parse(std::span<const std::uint8_t> bytes, std::string_view sourceName, std::size_t maxDepth = kDefaultMaxDepth);
// The whole file, named by its path in errors. Throws std::system_error (naming the path) when the file cannot
// be read, ParseError when its content is not JSON.
Json parseFile(const std::filesystem::path& path, std::size_t maxDepth = kDefaultMaxDepth);

} // namespace json
} // namespace foundation
