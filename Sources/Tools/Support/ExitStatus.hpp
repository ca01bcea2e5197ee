// The exit statuses every command shares, and the error that carries one up to main().
#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace tools {

// 0 the whole input was processed; 1 the work failed; 2 a bad invocation; 3 models missing, damaged or
// unloadable; 4 input unreadable or refused. A run that processed only part of its input never ends with 0.
enum class ExitStatus : int { done = 0, failed = 1, usage = 2, models = 3, input = 4 };

constexpr int code(ExitStatus status) noexcept { return static_cast<int>(status); }

// What a command ends with: its status and a message naming the file (when there is one) and what is wrong.
class ToolError : public std::runtime_error {
  public:
    ToolError(ExitStatus status, std::string message)
        : std::runtime_error(std::move(message)), status_(status) {}
    ToolError(ExitStatus status, const std::filesystem::path& file, const std::string& reason)
        : ToolError(status, file.string() + ": " + reason) {}

    ExitStatus status() const noexcept { return status_; }
    int exitCode() const noexcept { return code(status_); }

  private:
    ExitStatus status_;
};

// `read()` of a file the user gave besides the audio (a vocabulary, a language model, speakers): any failure
// but a ToolError is refused input, its message naming the file.
template <typename Read> auto readInputFile(const std::filesystem::path& file, Read&& read) -> decltype(read()) {
    try {
        return std::forward<Read>(read)();
    } catch (const ToolError&) {
        throw;
    } catch (const std::exception& e) {
        const std::string what = e.what();
        if (what.find(file.string()) != std::string::npos) throw ToolError(ExitStatus::input, what);
        throw ToolError(ExitStatus::input, file, what);
    }
}

} // namespace tools
