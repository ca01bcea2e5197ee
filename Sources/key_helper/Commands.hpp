// The text commands on standard input: the reader, the line grammar and what each command does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holdkey {

class EventOutput;
class MainLoop;
class Recognizer;

// Removes a trailing carriage return, then leading and trailing tabs and Unicode space separators.
std::string trimCommandLine(std::string_view line);

// Splits at spaces into at most `maxPieces` pieces; runs of spaces make no empty pieces, and the last
// piece is everything after the space that ended the piece before it.
std::vector<std::string> splitAtSpaces(std::string_view text, std::size_t maxPieces);

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

bool isValidUTF8(std::string_view bytes);

// Handles one trimmed command line (main thread).
void handleCommand(Recognizer& recognizer, EventOutput& output, const std::string& line);

// Far above any command a host sends (a paste of a long dictation is a few hundred kilobytes of base64).
inline constexpr std::size_t maxCommandLineBytes = 16 * 1024 * 1024;

// Reads lines from `fd` until end of input or a read error, posting each trimmed line to the main loop
// with `handler`, and at the end posts `atEnd`. Runs on its own thread. A line longer than
// maxCommandLineBytes is not kept: the rest of it is read and dropped, and only a paste's identifier is
// handed on (as a paste without text, answered as malformed), so an endless line costs no more memory than
// the bound.
void readCommands(int fd, MainLoop& loop, std::function<void(const std::string&)> handler,
                  std::function<void()> atEnd);

} // namespace holdkey
