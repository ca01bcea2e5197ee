// A compiled folder's metadata.json: read into the model's description or refused with MLModelError.
#include "Platform/CoreML/MIL/ModelMetadata.hpp"
#include "Platform/CoreML/MLModelError.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto meta = coreml::mil::parseModelMetadata(std::string(reinterpret_cast<const char*>(data), size));
        coreml::MLModelDescription description;
        coreml::mil::applyFeatureMetadata(description, meta, "");
    } catch (const coreml::MLModelError&) {
    }
    return 0;
}
