// The key under which the Mandarin front end files and finds text: its NFC form, so canonically equivalent
// texts match. Most lookups hit text that cannot change under NFC (ASCII and Latin-1 letters, CJK ideographs
// and punctuation, full-width forms: none decomposes, none composes with what follows it), which is returned
// as it is without a trip through the normaliser.
#pragma once

#include "Platform/Foundation/Text.hpp"

#include <string>
#include <string_view>

namespace solvane {

inline std::string mandarinTextKey(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const char32_t c = foundation::text::nextScalar(text, offset);
        const bool stable = c < 0x300 || (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) ||
                            (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFFEF) ||
                            (c >= 0x20000 && c <= 0x2A6DF);
        if (!stable) return foundation::text::nfc(text);
    }
    return std::string(text);
}

} // namespace solvane
