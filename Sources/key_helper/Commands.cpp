/*
 * Parses the command lines that arrive on the input descriptor and acts on them. readCommands runs
 * on a reader thread. It cuts the byte stream at newlines, trims each line with trimCommandLine
 * and posts it to the main loop, where handleCommand matches it against fixed command words.
 * Trimming walks whole UTF-8 sequences from both ends. The decoder rejects overlong forms,
 * surrogates and values past U+10FFFF. Lines beyond the size bound are cut down so that only a
 * paste's identifier survives, which lets the host still get an answer.
 */
#include "key_helper/Commands.hpp"

#include "Platform/Foundation/Base64.hpp"
#include "key_helper/EventOutput.hpp"
#include "key_helper/MainLoop.hpp"
#include "key_helper/Recognizer.hpp"

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace holdkey {

namespace {

// Decodes one UTF-8 sequence at `p`; returns its length, or 0 when invalid.
std::size_t decodeUTF8(std::string_view s, std::size_t p, char32_t& cp) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(p);
    std::size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        // Each lead-byte pattern sets the sequence length and the smallest code point that needs
        // that length, so C0 80, which decodes to 0 (below 0x80), is refused as overlong.
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        // A continuation byte (10xxxxxx) or a byte from F8 to FF cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the string is invalid; no byte past the end is read.
    if (p + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(p + i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds 6 bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b(p + i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Tab and the Unicode space separators (general category Zs).
bool isTrimmedSpace(char32_t cp) {
    return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the UTF-8 sequence ending at `end` (exclusive), or 0 when none is valid there.
std::size_t sequenceBefore(std::string_view s, std::size_t end, char32_t& cp) {
    // Steps back over at most three continuation bytes looking for a lead byte; the first byte
    // that is not a continuation is the candidate start.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const std::size_t start = end - len;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
        // The decoded sequence must end exactly at `end`; a stray continuation byte after a
        // complete sequence gives a different length, and trimming stops there.
        return decodeUTF8(s, start, cp) == len ? len : 0;
    }
    return 0;
}

} // namespace

bool isValidUTF8(std::string_view bytes) {
    char32_t cp;
    for (std::size_t p = 0; p < bytes.size();) {
        const std::size_t len = decodeUTF8(bytes, p, cp);
        if (len == 0) return false;
        p += len;
    }
    return true;
}

std::string trimCommandLine(std::string_view line) {
    // Only one trailing carriage return is removed, before any space trimming, so a CRLF line
    // loses its CR.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    char32_t cp;
    std::size_t begin = 0;
    while (begin < line.size()) {
        const std::size_t len = decodeUTF8(line, begin, cp);
        // Trimming also stops at an invalid byte, so invalid bytes stay in the line unchanged.
        if (len == 0 || !isTrimmedSpace(cp)) break;
        begin += len;
    }
    std::size_t end = line.size();
    while (end > begin) {
        const std::size_t len = sequenceBefore(line, end, cp);
        // The `end - len < begin` test keeps the backward scan from taking a sequence that starts
        // before the point where the forward scan stopped.
        if (len == 0 || end - len < begin || !isTrimmedSpace(cp)) break;
        end -= len;
    }
    return std::string(line.substr(begin, end - begin));
}

std::vector<std::string> splitAtSpaces(std::string_view text, std::size_t maxPieces) {
    std::vector<std::string> pieces;
    if (maxPieces == 0) return pieces;
    std::size_t start = 0;
    // Once maxPieces - 1 pieces exist the scan stops, and the rest, spaces included, becomes the
    // last piece: "paste a b c" with 3 gives "paste", "a", "b c". Only ASCII space separates
    // pieces here.
    for (std::size_t i = 0; i < text.size() && pieces.size() + 1 < maxPieces; ++i) {
        if (text[i] != ' ') continue;
        if (i > start) pieces.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    // Trailing spaces add no empty piece, and empty text gives no pieces.
    if (start < text.size()) pieces.emplace_back(text.substr(start));
    return pieces;
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        // Only ASCII digits may follow the single sign, so "+-3" or " 3" are refused before
        // from_chars runs.
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign so that the lowest value fits. Appended, not "-" + string: GCC 12 sees a false
    // overlap (-Wrestrict) in that insert at 0.
    std::string digits = negative ? std::string("-").append(text) : std::string(text);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Values outside the signed 64-bit range, such as 9223372036854775808, fail with out-of-range.
    // -9223372036854775808 fits only because the sign is parsed together with the digits.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

void handleCommand(Recognizer& recognizer, EventOutput& output, const std::string& line) {
    const std::string_view view(line);
    // Only exact matches act. "continuous" with any other argument, and any unknown word, are
    // ignored without an answer.
    if (view == "continuous 1") {
        recognizer.setContinuousEnabled(true);
    } else if (view == "continuous 0") {
        recognizer.setContinuousEnabled(false);
    } else if (view.starts_with("trigger ")) {
        // With two pieces, "trigger 5 6" keeps "5 6" as the number, which fails to parse, so extra
        // tokens make the command ignored.
        const auto pieces = splitAtSpaces(view, 2);
        if (pieces.size() == 2) {
            if (auto k = parseDecimalInteger(pieces[1])) recognizer.setTriggerKeycode(*k);
        }
    } else if (view == "reset") {
        recognizer.reset();
    } else if (view == "latch") {
        recognizer.latch();
    } else if (view.starts_with("paste ")) {
        // The pieces are the word, the identifier and the base64 text; the text is everything
        // after the second space.
        const auto pieces = splitAtSpaces(view, 3);
        if (pieces.size() == 3) {
            if (auto bytes = foundation::base64::decode(pieces[2])) {
                std::string text(bytes->begin(), bytes->end());
                if (isValidUTF8(text)) {
                    recognizer.paste(pieces[1], text);
                    return;
                }
            }
        }
        // Missing text, bad base64 and invalid UTF-8 all produce this failure event. The id is
        // empty when the line held only the word.
        output.emitJSON({{"e", "paste"},
                         {"id", pieces.size() > 1 ? pieces[1] : std::string()},
                         {"ok", false},
                         {"error", "invalid_request"}});
    }
}

namespace {

// What is kept of a command line longer than maxCommandLineBytes: of a paste, its word and identifier (a paste
// without its text, which is answered as malformed); of anything else, nothing.
std::optional<std::string> overLongCommand(std::string_view start) {
    // The bound is measured on the raw line, and trimming applies only to what is kept.
    const std::string line = trimCommandLine(start);
    if (line.rfind("paste ", 0) != 0) return std::nullopt;
    const auto pieces = splitAtSpaces(line, 3);
    // The result is rebuilt as "paste ID" with no text, so handleCommand finds two pieces and
    // answers invalid_request for that ID.
    return "paste " + (pieces.size() > 1 ? pieces[1] : std::string());
}

} // namespace

void readCommands(int fd, MainLoop& loop, std::function<void(const std::string&)> handler,
                  std::function<void()> atEnd) {
    // take runs on the reader thread. The posted task holds its own copy of the command, because
    // `pending` changes after take returns.
    const auto take = [&](std::string_view line) {
        std::optional<std::string> command =
            line.size() > maxCommandLineBytes ? overLongCommand(line) : trimCommandLine(line);
        if (command) loop.post([handler, line = std::move(*command)] { handler(line); });
    };
    std::string pending;
    bool skipping = false; // dropping the rest of an over-long line up to its line ending
    // The stack buffer caps one read at 64 KiB, so `pending` can exceed the bound by at most that
    // much before the check below.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried. End of input or any other error ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // While skipping, everything up to and including the next newline is discarded. A chunk
        // without a newline is dropped whole, which keeps memory bounded.
        if (skipping) {
            start = pending.find('\n');
            if (start == std::string::npos) {
                pending.clear();
                continue;
            }
            ++start;
            skipping = false;
        }
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            take(std::string_view(pending).substr(start, nl - start));
        // Only the unfinished tail of the last line remains.
        pending.erase(0, start);
        if (pending.size() > maxCommandLineBytes) {
            // The over-long tail is handed on at once through overLongCommand, and the rest of its
            // line is skipped.
            take(pending);
            pending.clear();
            skipping = true;
        }
    }
    // A last line without a line ending still counts.
    if (!pending.empty() && !skipping) take(pending);
    // atEnd is posted after every command task, so the loop handles all commands before it runs.
    loop.post(std::move(atEnd));
}

} // namespace holdkey
