// The value of a speaker id whose whole text is a decimal integer of the signed 64-bit range: an optional
// single "+" or "-" and one or more ASCII digits, nothing else ("007" is 7, "-3" is -3; "", "+", "1a", " 7"
// and "Alice" are not numeric). Numeric ids keep the speaker manager's counters in step with callers' ids.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace solvane {

inline std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
    std::string_view digits = id;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed with its sign so that the most negative value, which has no positive counterpart, still reads.
    const std::string_view text = negative ? id : digits;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace solvane
