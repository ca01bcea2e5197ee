// The frame of every command's main(): the body's ToolError becomes "<command>: <message>" on standard error
// and its exit status; a damaged model found late (on first use), a model or asset that could not be fetched
// then (named as modelError names it) or a non-finite number from a model the status 3; any other error the
// status 1 (the work failed). A body that returns 0 has its standard output flushed and checked: output that
// could not be written is a failure (status 1) too. SIGINT and SIGTERM end the run with 130 and 143
// (Interrupt.hpp).
#pragma once

#include <functional>
#include <string_view>

namespace tools {

int runCommand(std::string_view name, const std::function<int()>& body);

} // namespace tools
