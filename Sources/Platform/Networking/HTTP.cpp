/*
 * Compares header names without regard to case and finds the first header field with a given name.
 */
#include "Platform/Networking/HTTP.hpp"

#include <cctype>

namespace net {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Bytes go through unsigned char before tolower, and the current locale decides which bytes
    // fold.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    // Linear scan in arrival order, so for repeated names the earliest value wins.
    for (const auto& [n, v] : fields_)
        if (equalsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

} // namespace net
