// Command lines a command refuses: status 2 and one line that names the word at fault and points to --help,
// the same in every command (runCommand prints it after the command's name).
#pragma once

#include "Tools/Support/ExitStatus.hpp"

#include <string>
#include <string_view>

namespace tools {

// A word the command has no place for: an option it does not know ("unknown option \"--modeldir\""), or
// any other word ("unexpected argument \"b.wav\"").
ToolError unknownArgument(std::string_view argument);

// An option given last, without the value it takes.
ToolError missingValue(std::string_view option);

// Any other bad invocation, said in `message`.
ToolError usageError(std::string_view message);

} // namespace tools
