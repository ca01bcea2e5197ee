#include "Tools/Support/Command.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Solvane/Shared/Download/FileError.hpp"
#include "Solvane/Shared/FiniteValues.hpp"
#include "Tools/Support/ExitStatus.hpp"
#include "Tools/Support/Interrupt.hpp"
#include "Tools/Support/ModelFolder.hpp"
#include "Tools/Support/OutputFile.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace tools {
namespace {

// Prints the exception being handled as modelError has it; returns its status.
int reportModelError(const std::string& command) {
    const ToolError error = modelError(std::current_exception());
    std::fprintf(stderr, "%s: %s\n", command.c_str(), error.what());
    return error.exitCode();
}

} // namespace

int runCommand(std::string_view name, const std::function<int()>& body) {
    const std::string command(name);
    handleInterrupts(command);
    try {
        const int status = body();
        // Results that never reached standard output are a failed run, whichever path printed them.
        if (status == 0) finishStandardOutput();
        return status;
    } catch (const ToolError& e) {
        std::fprintf(stderr, "%s: %s\n", command.c_str(), e.what());
        return e.exitCode();
    } catch (const coreml::MLModelError& e) {
        // A model loaded late (on first use) that turns out damaged is still the models' fault.
        std::fprintf(stderr, "%s: %s\n", command.c_str(), e.what());
        return code(e.isMalformedModel() ? ExitStatus::models : ExitStatus::failed);
    } catch (const solvane::FileError& e) {
        std::fprintf(stderr, "%s: %s\n", command.c_str(), e.what());
        return code(ExitStatus::models);
    } catch (const solvane::NonFiniteValueError& e) {
        // A number read from a model folder or produced by a model that is not finite.
        std::fprintf(stderr, "%s: %s\n", command.c_str(), e.what());
        return code(ExitStatus::models);
    } catch (const std::exception& e) {
        // A model or asset fetched on first use that could not be had: the models' fault, named as a fetch.
        if (isFetchFailure(std::current_exception())) return reportModelError(command);
        std::fprintf(stderr, "%s: %s\n", command.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: failed\n", command.c_str());
    }
    return code(ExitStatus::failed);
}

} // namespace tools
