#include "Solvane/Shared/NumberFormat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace solvane {

namespace {

template <typename T> std::string format(T value) {
    if (std::isnan(value)) return "nan"; // the sign of a NaN carries no meaning in a message
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Plain decimals for everyday magnitudes, an exponent only for very small or very large values.
    const T magnitude = std::abs(value);
    const bool plain = magnitude == 0 || (magnitude >= T(1e-4) && magnitude < T(1e16));
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value,
                                         plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string s(text, ec == std::errc() ? end : text);
    // Integral values get ".0", also in front of an exponent, so a float never reads as an integer.
    const auto exponent = s.find('e');
    if (s.find('.') == std::string::npos) s.insert(exponent == std::string::npos ? s.size() : exponent, ".0");
    return s;
}

} // namespace

std::string formatNumber(float value) {
    return format(value);
}
std::string formatNumber(double value) {
    return format(value);
}

double millisecondPrecision(double value) {
    if (!std::isfinite(value) || std::abs(value) >= 1e15) return value; // no finer than a millisecond already
    const double rounded = std::round(value * 1000.0) / 1000.0;
    return rounded == 0.0 ? 0.0 : rounded;
}

std::string formatSeconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", millisecondPrecision(seconds));
    return text;
}

} // namespace solvane
