// foundation::text::Regex over ICU's regular expressions.
#include "Platform/Foundation/Text.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <cstdint>

namespace foundation::text {

namespace {

// Owns the compiled ICU pattern. `source` keeps the pattern text as given and is used only in
// error messages.
struct CompiledPattern {
    std::unique_ptr<icu::RegexPattern> pattern;
    std::string source;
};

// Builds messages of the form: what "pattern": ICU status name.
std::string describe(std::string_view what, std::string_view pattern, UErrorCode status) {
    return std::string(what) + " \"" + std::string(pattern) + "\": " + u_errorName(status);
}

// A matcher searching the caller's UTF-8 bytes (or UTF-16 units) in place, so that match positions are
// offsets in the caller's encoding.
class Search {
  public:
    // The caller's UTF-8 bytes are wrapped without conversion, so the positions ICU reports are
    // byte offsets. The text must outlive the Search.
    Search(const CompiledPattern& compiled, std::string_view text) : compiled_(compiled) {
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&text_, text.data(), static_cast<std::int64_t>(text.size()), &status);
        start(status);
    }
    Search(const CompiledPattern& compiled, std::u16string_view text) : compiled_(compiled) {
        UErrorCode status = U_ZERO_ERROR;
        utext_openUChars(&text_, text.data(), static_cast<std::int64_t>(text.size()), &status);
        start(status);
    }
    // The matcher is released before the UText it was reset to is closed.
    ~Search() {
        matcher_.reset();
        utext_close(&text_);
    }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    icu::RegexMatcher& matcher() { return *matcher_; }

    // Reads the current match. ICU reports -1 as the start of a group that took no part, and that
    // becomes an empty optional: for "(a)|(b)" matching "b", groups holds no range, then [0, 1).
    Regex::Match current() {
        UErrorCode status = U_ZERO_ERROR;
        Regex::Match match;
        match.range = {static_cast<std::size_t>(matcher_->start64(status)),
                       static_cast<std::size_t>(matcher_->end64(status))};
        const std::int32_t groups = matcher_->groupCount();
        for (std::int32_t g = 1; g <= groups; ++g) {
            const std::int64_t begin = matcher_->start64(g, status);
            const std::int64_t end = matcher_->end64(g, status);
            if (begin < 0) {
                match.groups.emplace_back();
            } else {
                match.groups.push_back(
                    Regex::Range{static_cast<std::size_t>(begin), static_cast<std::size_t>(end)});
            }
        }
        return match;
    }

    // Converts the replacement from UTF-8, lets ICU substitute it, and converts the UTF-16 result
    // back to UTF-8. A failing status, for example from a bad group reference, is thrown as
    // RegexError naming both the replacement and the pattern.
    std::string replace(std::string_view replacement, bool all) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString with = icu::UnicodeString::fromUTF8(
            icu::StringPiece(replacement.data(), static_cast<std::int32_t>(replacement.size())));
        const icu::UnicodeString result =
            all ? matcher_->replaceAll(with, status) : matcher_->replaceFirst(with, status);
        if (U_FAILURE(status)) {
            throw RegexError(
                describe("invalid replacement \"" + std::string(replacement) + "\" for regular expression",
                         compiled_.source, status));
        }
        std::string out;
        result.toUTF8String(out);
        return out;
    }

  private:
    // Both constructors end here. A throw from a constructor means the destructor never runs, so
    // the UText is closed here before throwing. The pattern itself already compiled, so this
    // failure is a runtime_error rather than a RegexError.
    void start(UErrorCode status) {
        if (U_SUCCESS(status)) matcher_.reset(compiled_.pattern->matcher(status));
        if (U_FAILURE(status)) {
            utext_close(&text_);
            throw std::runtime_error(
                describe("cannot search with regular expression", compiled_.source, status));
        }
        matcher_->reset(&text_);
    }

    // Borrowed: the calling Regex keeps the shared pattern alive for the whole search.
    const CompiledPattern& compiled_;
    UText text_ = UTEXT_INITIALIZER;
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

} // namespace

// Defines the header's opaque Compiled here, so ICU types stay out of the header while the helpers
// in this file work on the base type.
struct Regex::Compiled : CompiledPattern {};

namespace {
// Group 0 is the whole match. A number past the last group, or a group that took no part, gives no
// value. `searched` must be the text the match came from, because the ranges index into it.
template <typename View>
std::optional<View> groupOf(const Regex::Match& match, View searched, std::size_t number) {
    if (number == 0) return match.text(searched);
    if (number > match.groups.size() || !match.groups[number - 1]) return std::nullopt;
    const Regex::Range& range = *match.groups[number - 1];
    return searched.substr(range.begin, range.end - range.begin);
}

// Each call builds its own Search, and so its own matcher, over the shared read-only pattern; no
// matcher state is kept between calls.
template <typename View>
std::optional<Regex::Match> firstIn(const CompiledPattern& compiled, View text) {
    Search search(compiled, text);
    if (!search.matcher().find()) return std::nullopt;
    return search.current();
}

// Each find() resumes where the previous match ended, so matches arrive left to right until find()
// reports no more.
template <typename View> std::vector<Regex::Match> allIn(const CompiledPattern& compiled, View text) {
    Search search(compiled, text);
    std::vector<Regex::Match> matches;
    while (search.matcher().find())
        matches.push_back(search.current());
    return matches;
}
} // namespace

std::optional<std::string_view> Regex::Match::group(std::string_view searched, std::size_t number) const {
    return groupOf(*this, searched, number);
}

std::optional<std::u16string_view> Regex::Match::group(std::u16string_view searched,
                                                       std::size_t number) const {
    return groupOf(*this, searched, number);
}

// Maps each option to its ICU flag and converts the pattern to UTF-16 to compile it. compiled_ is
// set only after success, so a throw leaves nothing half made. The error message adds the offset
// that ICU reports.
Regex::Regex(std::string_view pattern, Options options) {
    std::uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.multiline) flags |= UREGEX_MULTILINE;
    if (options.dotMatchesAll) flags |= UREGEX_DOTALL;
    auto compiled = std::make_shared<Compiled>();
    compiled->source = std::string(pattern);
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    compiled->pattern.reset(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                       pattern.data(), static_cast<std::int32_t>(pattern.size()))),
                                   flags, where, status));
    if (U_FAILURE(status)) {
        throw RegexError(describe("invalid regular expression", pattern, status) + " at offset " +
                         std::to_string(where.offset));
    }
    compiled_ = std::move(compiled);
}

Regex::~Regex() = default;
// Copies share the one compiled pattern through the shared pointer instead of compiling again.
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;

// Unlike find(), matches() must cover the whole input. A failing status also gives false.
bool Regex::matchesWhole(std::string_view text) const {
    Search search(*compiled_, text);
    UErrorCode status = U_ZERO_ERROR;
    return search.matcher().matches(status) && U_SUCCESS(status);
}

bool Regex::contains(std::string_view text) const {
    Search search(*compiled_, text);
    return search.matcher().find();
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view text) const {
    return firstIn(*compiled_, text);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view text) const {
    return allIn(*compiled_, text);
}

std::optional<Regex::Match> Regex::firstMatch(std::u16string_view text) const {
    return firstIn(*compiled_, text);
}

std::vector<Regex::Match> Regex::allMatches(std::u16string_view text) const {
    return allIn(*compiled_, text);
}

// The temporary Search lives until replace has returned the converted string.
std::string Regex::replacingAll(std::string_view text, std::string_view replacement) const {
    return Search(*compiled_, text).replace(replacement, true);
}

std::string Regex::replacingFirst(std::string_view text, std::string_view replacement) const {
    return Search(*compiled_, text).replace(replacement, false);
}

} // namespace foundation::text
