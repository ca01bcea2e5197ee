/*
 * Reads the tensor table of a safetensors file held whole in memory. The first eight bytes give
 * the header length, the JSON header after them is parsed with nlohmann::json, and each tensor
 * entry becomes an absolute byte span that is checked to lie inside the file. integerValue folds
 * the JSON's signed, unsigned and floating numbers into one signed 64-bit value or rejects them,
 * so dimensions and offsets share one range rule. Every failure is a PocketTtsLoadError whose
 * message starts with the file label, and nothing is kept between calls.
 */
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsSafetensors.hpp"

#include "Solvane/TTS/PocketTTS/Assets/PocketTtsLoadError.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace solvane {

namespace {

// Upper bound for every header length, dimension and offset; a larger value is rejected, never
// narrowed.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// The integer value of a JSON number; none for other values and for numbers outside the signed 64-bit
// range (a fraction is cut towards zero).
std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
    // is_number_integer is also true for unsigned numbers, so those are left to the range-checked
    // branch below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Example: 9223372036854775808 (2^63) is read as unsigned and is one above int64Max, so it
        // has no value.
        if (u > static_cast<std::uint64_t>(int64Max)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        // Truncation comes before the range check, so 3.9 gives 3 and -3.9 gives -3.
        const double d = std::trunc(value.get<double>());
        // 2^63 is exact in a double; every finite double below it converts without overflow.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    // Strings, booleans, null, arrays and objects have no integer value.
    return std::nullopt;
}

} // namespace

// An empty shape gives "[]"; the separator goes before every element except the first.
std::string formatPocketTtsShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::map<std::string, PocketTtsSafetensorsTensor> parsePocketTtsSafetensors(std::span<const std::uint8_t> file,
                                                                            const std::string& fileLabel) {
    // Prefixes every error message, e.g. fileLabel "voice" gives "voice.safetensors: ".
    const std::string label = fileLabel + ".safetensors: ";
    const std::size_t size = file.size();
    const auto sizeValue = static_cast<std::int64_t>(size);
    // The header-length prefix alone needs eight bytes.
    if (size < 8) throw PocketTtsLoadError::invalidSize(label + "too small", 8, sizeValue);
    std::uint64_t headerLength = 0;
    // Little-endian: byte 7 is shifted in first and ends up most significant, so bytes 08 00 00 00
    // 00 00 00 00 give 8.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | file[static_cast<std::size_t>(i)];
    if (headerLength > static_cast<std::uint64_t>(int64Max))
        throw PocketTtsLoadError::invalidSize(
            label + "header length " + std::to_string(headerLength) + " exceeds Int.max", int64Max, sizeValue);
    // size is at least 8 here, so size - 8 cannot wrap. Example: a 100-byte file allows a header
    // of at most 92 bytes.
    if (size - 8 < headerLength)
        throw PocketTtsLoadError::invalidSize(label + "header overflow", sizeValue,
                                              static_cast<std::int64_t>(headerLength));
    const auto* header = reinterpret_cast<const char*>(file.data() + 8);
    nlohmann::json json;
    try {
        // Only the header's bytes are parsed; the tensor data after them is not read here.
        json = nlohmann::json::parse(header, header + headerLength);
    } catch (const nlohmann::json::exception& error) {
        throw PocketTtsLoadError::malformed(label + "header JSON parse failed: " + error.what());
    }
    // A top-level array or scalar names no tensors.
    if (!json.is_object()) throw PocketTtsLoadError::malformed(label + "header is not a JSON object");

    // Header offsets count from the first byte after the header, so they are shifted by this to
    // become file positions.
    const std::size_t dataStart = 8 + static_cast<std::size_t>(headerLength);
    std::map<std::string, PocketTtsSafetensorsTensor> tensors;
    for (const auto& [key, entry] : json.items()) {
        if (key == "__metadata__" || !entry.is_object()) continue;
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        // A tensor entry needs a string dtype, an array shape and exactly two offsets; an entry
        // that lacks one throws instead of being skipped.
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
            throw PocketTtsLoadError::malformed(label + "malformed entry '" + key + "'");
        PocketTtsSafetensorsTensor tensor;
        tensor.dtype = dtype->get<std::string>();
        // Each dimension goes through integerValue, so 250.0 is taken as 250 and a string throws.
        for (const auto& dimension : *shape) {
            const auto value = integerValue(dimension);
            if (!value) throw PocketTtsLoadError::malformed(label + "bad shape for '" + key + "'");
            tensor.shape.push_back(*value);
        }
        const auto start = integerValue((*offsets)[0]);
        const auto end = integerValue((*offsets)[1]);
        if (!start || !end) throw PocketTtsLoadError::malformed(label + "bad offsets for '" + key + "'");
        // The order check comes before the sign check, so offsets [10, 4] report a size error.
        if (*end < *start) throw PocketTtsLoadError::invalidSize(label + "negative span for '" + key + "'", *start, *end);
        // With end at least start, a non-negative start makes both offsets non-negative.
        if (*start < 0) throw PocketTtsLoadError::malformed(label + "negative offset for '" + key + "'");
        // Both offsets are at most 2^63 - 1 here and dataStart is at most the file size, so the sums
        // cannot wrap an unsigned 64-bit value; an end beyond the signed range is reported on its own.
        const std::uint64_t absoluteStart = dataStart + static_cast<std::uint64_t>(*start);
        // Example: dataStart 200 and offsets [0, 400] give absoluteStart 200 and absoluteEnd 600.
        const std::uint64_t absoluteEnd = absoluteStart + static_cast<std::uint64_t>(*end - *start);
        if (absoluteEnd > static_cast<std::uint64_t>(int64Max))
            throw PocketTtsLoadError::malformed(label + "offsets out of range for '" + key + "'");
        // Continuing the example, a 500-byte file throws here because absoluteEnd 600 exceeds it.
        if (absoluteEnd > size)
            throw PocketTtsLoadError::invalidSize(label + "tensor '" + key + "' overflows file", sizeValue,
                                                  static_cast<std::int64_t>(absoluteEnd));
        tensor.byteOffset = static_cast<std::size_t>(absoluteStart);
        tensor.byteCount = static_cast<std::size_t>(absoluteEnd - absoluteStart);
        tensors[key] = std::move(tensor);
    }
    return tensors;
}

} // namespace solvane
