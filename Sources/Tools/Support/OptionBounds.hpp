// Numeric command-line options: the whole text a number, finite, within the bounds the command's --help
// states. A bad value is a `tools::ToolError` with status 2 naming the option, its range and the value given.
#pragma once

#include "Tools/Support/ExitStatus.hpp"

#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace tools {

template <typename T> std::string boundText(T value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// `text` as a T in [min, max].
template <typename T> T boundedNumber(std::string_view option, std::string_view text, T min, T max) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    bool ok = error == std::errc() && stop == end && !text.empty();
    if constexpr (std::is_floating_point_v<T>) ok = ok && std::isfinite(value);
    if (ok && value >= min && value <= max) return value;
    const char* kind = std::is_floating_point_v<T> ? "a number" : "a whole number";
    throw ToolError(ExitStatus::usage, std::string(option) + " takes " + kind + " from " + boundText(min) +
                                           " to " + boundText(max) + " (got \"" + std::string(text) + "\")");
}

} // namespace tools
