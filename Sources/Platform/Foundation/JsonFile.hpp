// A JSON file read through the bounded reader (BoundedFile.hpp) with the limit of its kind: a link to a device
// or a file larger than any real one of its kind ends in an error naming the file before it is read.
// (json::parseFile applies kDefaultMaxFileBytes.)
#pragma once

#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/Json.hpp"

namespace foundation::json {

// Throws FileReadError (a std::system_error naming the path) when the file is not a regular file of at most
// `maxBytes` bytes or cannot be read, ParseError when its content is not JSON.
Json parseBoundedFile(const std::filesystem::path& path, std::uint64_t maxBytes,
                      std::size_t maxDepth = kDefaultMaxDepth);

} // namespace foundation::json
