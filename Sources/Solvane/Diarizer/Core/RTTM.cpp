/*
 * Reads and writes speaker segments as RTTM text. parse splits the text into lines and each line
 * into white-space-separated words. It keeps only lines whose first word is exactly SPEAKER, and
 * takes the start from word 4, the duration from word 5 and the speaker from word 8. read adds a
 * size-capped file read and prefixes errors with the path. format rounds both ends to whole
 * milliseconds and prints them compactly. write builds the whole text before opening the file, so
 * a rejected segment never truncates the target.
 */
#include "Solvane/Diarizer/Core/RTTM.hpp"
#include "Platform/Foundation/BoundedFile.hpp"

#include "Solvane/Shared/NumberFormat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace solvane::RTTM {

namespace {

// Runs of any white space, tabs included, separate words, and leading or trailing white space
// yields no empty word.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
            ++at;
        std::size_t end = at;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])))
            ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

[[noreturn]] void malformed(std::size_t lineNumber, const std::string& why) {
    throw RTTMError("line " + std::to_string(lineNumber) + ": " + why);
}

double seconds(std::string_view text, std::size_t lineNumber, const char* what) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars ignores the locale and must consume the whole word, so "1.5s" is refused; "inf"
    // and "nan" parse but fail the finiteness test.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        malformed(lineNumber, std::string(what) + " \"" + std::string(text) + "\" is not a number");
    return value;
}

// Milliseconds, trailing zeros dropped ("11.76", "2.0"): times to the millisecond, as every output gives them.
std::string rttmSeconds(long long milliseconds) {
    char text[64];
    // Prints the sign, whole seconds and three millisecond digits from the absolute value, so
    // -1500 becomes "-1.500".
    std::snprintf(text, sizeof text, "%s%lld.%03lld", milliseconds < 0 ? "-" : "", std::llabs(milliseconds) / 1000,
                  std::llabs(milliseconds) % 1000);
    std::string s(text);
    // Drops trailing zeros but keeps one digit after the point: "11.760" becomes "11.76" and
    // "2.000" becomes "2.0".
    while (s.size() > 2 && s.back() == '0' && s[s.size() - 2] != '.')
        s.pop_back();
    return s;
}

bool isToken(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

std::vector<DERSpeakerSegment> parse(std::string_view text) {
    std::vector<DERSpeakerSegment> segments;
    std::size_t lineNumber = 0, at = 0;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        const std::string_view line =
            text.substr(at, newline == std::string_view::npos ? text.npos : newline - at);
        at = newline == std::string_view::npos ? text.size() : newline + 1;
        ++lineNumber;
        // A last line without a newline is still read, and a trailing carriage return counts as
        // white space, so CRLF files parse the same way.
        const auto f = fields(line);
        if (f.empty() || f[0] != "SPEAKER") continue; // blank, comment or another record type
        if (f.size() < 8)
            malformed(lineNumber,
                      "a SPEAKER line needs at least 8 fields, found " + std::to_string(f.size()));
        const double start = seconds(f[3], lineNumber, "start");
        const double duration = seconds(f[4], lineNumber, "duration");
        if (duration < 0.0) malformed(lineNumber, "negative duration " + std::string(f[4]));
        // The end is start plus duration, so a zero duration gives an empty segment rather than an
        // error.
        segments.push_back({std::string(f[7]), start, start + duration});
    }
    return segments;
}

std::vector<DERSpeakerSegment> read(const std::filesystem::path& path) {
    std::string text;
    try {
        // The cap limits how much is read into memory; a read failure keeps its message but
        // becomes an RTTMError.
        text = foundation::readFile(path, 256 * 1024 * 1024); // a day of short turns is a few MB
    } catch (const foundation::FileReadError& e) {
        throw RTTMError(e.what());
    }
    try {
        return parse(text);
    } catch (const RTTMError& e) {
        throw RTTMError(path.string() + ": " + e.what());
    }
}

std::string token(std::string_view text) {
    std::string word(text.empty() ? std::string_view("_") : text);
    for (char& c : word)
        if (std::isspace(static_cast<unsigned char>(c))) c = '_';
    return word;
}

std::string format(const std::vector<DERSpeakerSegment>& segments, const std::string& fileId) {
    if (!isToken(fileId)) throw RTTMError("the RTTM file id \"" + fileId + "\" must be one word");
    std::string out;
    for (const auto& s : segments) {
        if (!isToken(s.speaker)) throw RTTMError("the speaker \"" + s.speaker + "\" must be one word");
        // The 1e12-second bound keeps the millisecond values, at most 1e15, well inside long long
        // for llround.
        if (!std::isfinite(s.start) || !std::isfinite(s.end) || s.end < s.start || std::abs(s.start) > 1e12 ||
            std::abs(s.end) > 1e12)
            throw RTTMError("the segment of " + s.speaker + " from " + formatNumber(s.start) + " to " +
                            formatNumber(s.end) + " has no RTTM form");
        // Both ends to the millisecond, the duration their difference: the file's end is the segment's.
        const long long start = std::llround(s.start * 1000.0), end = std::llround(s.end * 1000.0);
        // Example: 1.2344 to 2.0006 rounds to 1234 and 2001 ms, printed as start 1.234 and
        // duration 0.767.
        out += "SPEAKER " + fileId + " 1 " + rttmSeconds(start) + " " + rttmSeconds(end - start) +
               " <NA> <NA> " + s.speaker + " <NA> <NA>\n";
    }
    return out;
}

void write(const std::filesystem::path& path, const std::vector<DERSpeakerSegment>& segments,
           const std::string& fileId) {
    const std::string text = format(segments, fileId);
    // Binary mode writes each newline unchanged, and trunc replaces any earlier contents.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Checked after close, so a failed open, write or final flush all show up here.
    if (!out) throw RTTMError("cannot write " + path.string());
}

} // namespace solvane::RTTM
