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

// Reads lines from `fd` until end of input or a read error, posting each trimmed line to the main loop
// with `handler`, and at the end posts `atEnd`. Runs on its own thread.
void readCommands(int fd, MainLoop& loop, std::function<void(const std::string&)> handler,
                  std::function<void()> atEnd);

} // namespace holdkey
