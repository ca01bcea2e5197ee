// The tensor table of a safetensors file: an 8-byte little-endian header length, a JSON header naming each
// tensor's dtype, shape and data span, then the data. Every recorded span lies inside the file.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace solvane {

struct PocketTtsSafetensorsTensor {
    std::string dtype; // as written in the header, e.g. "F32"
    std::vector<std::int64_t> shape;
    std::size_t byteOffset = 0; // absolute position of the first data byte in the file
    std::size_t byteCount = 0;
};

// Parses the header of a whole file. `fileLabel` (the voice name) starts every message. Entries named
// "__metadata__" and keys whose value is not an object are skipped. Throws PocketTtsLoadError.
std::map<std::string, PocketTtsSafetensorsTensor> parsePocketTtsSafetensors(std::span<const std::uint8_t> file,
                                                                            const std::string& fileLabel);

// "[2, 1, 250, 16, 64]"
std::string formatPocketTtsShape(const std::vector<std::int64_t>& shape);

} // namespace solvane
