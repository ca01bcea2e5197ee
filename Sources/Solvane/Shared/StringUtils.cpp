#include "Solvane/Shared/StringUtils.hpp"

#include "Platform/Foundation/Text.hpp"

namespace solvane::StringUtils {

int levenshteinDistance(std::string_view first, std::string_view second) {
    // Characters in composed form compare equal exactly when they are canonically equivalent.
    namespace text = foundation::text;
    return levenshteinDistance(text::graphemeClusters(text::nfc(first)),
                               text::graphemeClusters(text::nfc(second)));
}

std::string trimmingHorizontalWhitespace(std::string_view text) {
    return foundation::text::trimmingHorizontalWhitespace(text);
}

} // namespace solvane::StringUtils
