/*
 * Turns any caught error into the text sent out as an event's "error". It uses the exception's own
 * description when it has one, otherwise the demangled name of its type, with a fallback for
 * errors that are not std::exception.
 */
#include "OndrelNemotronCore/EngineError.hpp"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace ondrel_nemotron {

namespace {

// Demangles through the C++ ABI into a malloc'd buffer that the unique_ptr frees; when demangling
// fails (status not 0) the raw mangled name is returned instead.
std::string typeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

} // namespace

std::string errorMessage(const std::exception& error) {
    const char* text = error.what();
    if (text != nullptr && text[0] != '\0') return text;
    return typeName(typeid(error));
}

std::string currentErrorMessage() {
    try {
        // Rethrows the exception in flight, so this must only be called inside a catch block; with
        // no current exception, `throw;` calls std::terminate.
        throw;
    } catch (const std::exception& error) {
        return errorMessage(error);
    } catch (...) {
        auto* type = abi::__cxa_current_exception_type();
        return type != nullptr ? typeName(*type) : std::string("unknown error");
    }
}

} // namespace ondrel_nemotron
