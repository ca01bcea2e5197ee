// Writes the files of the generated bundles and fixtures. A write that fails (a full disk, a read-only folder)
// throws std::runtime_error "cannot write <file>: <reason>", so make-tone-bundle and the tests never go on with
// a file cut short.
#pragma once

#include <filesystem>
#include <string_view>

namespace ondrel::test {

// The whole file, created or truncated (its folder must exist).
void writeFixtureFile(const std::filesystem::path& file, std::string_view bytes);

// The error of a failed write of `file`, with the system's reason for `error` (an errno value; 0: none known).
[[noreturn]] void throwCannotWrite(const std::filesystem::path& file, int error);

} // namespace ondrel::test
