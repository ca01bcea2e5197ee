// Strict RFC 4648 base64 (standard alphabet, '=' padding required).
// Decoding rejects whitespace, characters outside the alphabet, missing or misplaced padding and
// non-zero pad bits, so that a byte string has exactly one accepted encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Returns no value when the text is not canonical base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// The lenient form for files that wrap or decorate their base64 (line breaks, blanks, quotes): every
// character outside the alphabet and '=' is skipped first. What remains must still be base64 in groups of
// four with '=' only at the end; unused bits of the last group may be set. No value otherwise.
std::optional<std::vector<std::uint8_t>> decodeIgnoringUnknownCharacters(std::string_view text);

} // namespace foundation::base64
