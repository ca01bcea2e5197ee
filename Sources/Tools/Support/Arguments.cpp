/*
 * Builds the usage errors for refused command lines; each one passes through usageError, which
 * sets the usage status and appends the --help pointer.
 */
#include "Tools/Support/Arguments.hpp"

namespace tools {

ToolError usageError(std::string_view message) {
    return ToolError(ExitStatus::usage, std::string(message) + " (see --help)");
}

ToolError unknownArgument(std::string_view argument) {
    // A lone "-" is reported as an unexpected argument, not as an option.
    const bool option = argument.size() > 1 && argument.front() == '-';
    return usageError(std::string(option ? "unknown option \"" : "unexpected argument \"") + std::string(argument) +
                      "\"");
}

ToolError missingValue(std::string_view option) { return usageError(std::string(option) + " needs a value"); }

} // namespace tools
