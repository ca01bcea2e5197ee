// model.mil text: the parser must either build a program or throw MLModelError, never crash or hang.
#include "Platform/CoreML/MIL/Program.hpp"
#include "Platform/CoreML/MLModelError.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto program = coreml::mil::parseProgram(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)program;
    } catch (const coreml::MLModelError&) {
    }
    return 0;
}
