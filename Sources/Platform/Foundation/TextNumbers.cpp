#include "Platform/Foundation/TextNumbers.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>
#include <mutex>

namespace foundation::text {

namespace {

// ICU builds some of the formatter's inner rules lazily while formatting, so the one shared instance is
// used under a lock.
std::mutex formatterLock;

const icu::RuleBasedNumberFormat* spellOutFormatter() {
    static const std::unique_ptr<icu::RuleBasedNumberFormat> formatter = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto made = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT,
                                                                 icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return formatter.get();
}

} // namespace

std::optional<std::string> spellOut(std::int64_t value) {
    const auto* formatter = spellOutFormatter();
    if (formatter == nullptr) return std::nullopt;
    icu::UnicodeString words;
    {
        const std::lock_guard lock(formatterLock);
        formatter->format(static_cast<int64_t>(value), words);
    }
    if (words.isEmpty()) return std::nullopt;
    std::string out;
    words.toUTF8String(out);
    return out;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate towards the negative side, whose range is one larger, so that the minimum parses too.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest) return std::nullopt;
        value = -value;
    }
    return value;
}

} // namespace foundation::text
