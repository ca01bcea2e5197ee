/*
 * Reads the engine's options from the argument vector. Each option value comes from its first
 * occurrence, found by optionValue. refusedArgument and helpRequested walk the vector the same
 * way, stepping over the element after any known option. The helpers trim Unicode space separators
 * by decoding UTF-8 scalars, and they lower-case ASCII letters only.
 */
#include "OndrelNemotronCore/CommandLine.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ondrel_nemotron {

namespace {

// Tab, space, no-break space and the Unicode space separators; line feed and other line breaks are
// not included, so they are never trimmed.
bool isSpaceSeparatorOrTab(std::uint32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the scalar at `at` of well-formed UTF-8; malformed bytes count as one non-space unit.
std::uint32_t scalarAt(std::string_view s, std::size_t at, std::size_t& length) {
    const auto b = static_cast<unsigned char>(s[at]);
    auto cont = [&](std::size_t i) { return at + i < s.size() && (static_cast<unsigned char>(s[at + i]) & 0xC0) == 0x80; };
    auto bits = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]) & 0x3F); };
    if (b < 0x80) return length = 1, b;
    if ((b & 0xE0) == 0xC0 && cont(1)) return length = 2, ((b & 0x1Fu) << 6) | bits(1);
    if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) return length = 3, ((b & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
    if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
        return length = 4, ((b & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    // A bad lead byte or a missing continuation byte yields U+FFFD with length 1, which is not a
    // space, so trimming keeps such bytes.
    return length = 1, 0xFFFD;
}

// Only A–Z change; bytes of multi-byte UTF-8 scalars pass through untouched.
std::string asciiLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

} // namespace

// Example: "\xC2\xA0en\t". The no-break space (2 bytes) is skipped, "e" sets begin to 2, "n" sets
// end to 4, and the tab is skipped, giving "en".
std::string trimSpaceSeparators(std::string_view text) {
    // Scan scalars; remember where the last non-space scalar ends.
    std::size_t begin = std::string_view::npos, end = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        const std::uint32_t c = scalarAt(text, at, length);
        if (!isSpaceSeparatorOrTab(c)) {
            if (begin == std::string_view::npos) begin = at;
            end = at + length;
        }
        at += length;
    }
    // Empty or all-space text gives an empty string.
    if (begin == std::string_view::npos) return {};
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> optionValue(const Arguments& arguments, std::string_view option) {
    const auto found = std::find(arguments.begin(), arguments.end(), option);
    // An option given as the last element has no value and counts as absent.
    if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
    return *(found + 1);
}

std::optional<std::string> modelDirectory(const Arguments& arguments) { return optionValue(arguments, "--model-dir"); }

ComputeUnitChoice computeUnitChoice(const Arguments& arguments) {
    // Lower-cased but not trimmed: " ane" is not "ane". Only ASCII letters can lower-case to "ane".
    const auto value = optionValue(arguments, "--compute-units");
    // "ANE" or "Ane" selects the Neural Engine; any other value, or no value, gives GPU.
    if (value && asciiLower(*value) == "ane") return {true, "ane"};
    return {false, "gpu"};
}

LanguageRequest languageRequest(const Arguments& arguments) {
    const auto value = optionValue(arguments, "--language");
    if (!value) return LanguageRequest::english();
    std::string trimmed = trimSpaceSeparators(*value);
    const std::string lowered = asciiLower(trimmed);
    // " EN " and an all-space value both mean English. A specific tag keeps its trimmed original
    // case, so " fr-CA " becomes "fr-CA".
    if (lowered.empty() || lowered == "en") return LanguageRequest::english();
    if (lowered == "auto") return LanguageRequest::automatic();
    return LanguageRequest::specific(std::move(trimmed));
}

std::set<std::string> allowedLanguageRoots(const Arguments& arguments) {
    std::set<std::string> roots;
    if (const auto value = optionValue(arguments, "--allowed-languages")) {
        std::string_view rest = *value;
        // Splits on every comma. Empty or unknown pieces are dropped, and duplicates collapse in
        // the set.
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string piece = asciiLower(trimSpaceSeparators(rest.substr(0, comma)));
            if (piece == "en" || piece == "hi") roots.insert(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // With no known root, English is the only one allowed.
    if (roots.empty()) roots.insert("en");
    return roots;
}

namespace {
constexpr std::string_view options[] = {"--model-dir", "--compute-units", "--language", "--allowed-languages"};

bool isOption(std::string_view argument) {
    return std::find(std::begin(options), std::end(options), argument) != std::end(options);
}
} // namespace

std::optional<std::string> refusedArgument(const Arguments& arguments) {
    // Index 0 is the program path and is not checked.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") continue;
        if (isOption(argument)) {
            // The value is skipped even when it looks like an option, so "--language -x" is
            // accepted.
            ++i; // its value (an option given last is absent)
            continue;
        }
        // A lone "-" counts as an unexpected argument, not an option.
        const bool option = argument.size() > 1 && argument.front() == '-';
        return std::string(option ? "unknown option \"" : "unexpected argument \"") + argument + "\"";
    }
    return std::nullopt;
}

std::vector<std::string> ignoredValues(const Arguments& arguments) {
    const auto value = optionValue(arguments, "--allowed-languages");
    if (!value) return {};
    if (languageRequest(arguments).kind != LanguageRequest::Kind::automatic)
        return {"--allowed-languages \"" + *value + "\" is ignored: it applies to --language auto only"};
    std::vector<std::string> lines;
    std::string_view rest = *value;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // The message shows the piece in its original case; an empty piece, as in "en,,hi", is
        // reported too.
        const std::string piece = trimSpaceSeparators(rest.substr(0, comma));
        const std::string root = asciiLower(piece);
        if (root != "en" && root != "hi")
            lines.push_back("--allowed-languages: \"" + piece + "\" is ignored (the known roots are en and hi)");
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return lines;
}

bool helpRequested(const Arguments& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--help" || arguments[i] == "-h") return true;
        // Skipping the value means "--language -h" does not ask for help.
        if (isOption(arguments[i])) ++i; // its value
    }
    return false;
}

} // namespace ondrel_nemotron
