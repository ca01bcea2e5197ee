// Blob storage v2: the first 8 bytes pick a record offset, an element type and a shape; the rest is the file.
// Reading must either give a tensor of the declared shape or throw MLModelError.
#include "Platform/CoreML/MIL/BlobStorage.hpp"
#include "Platform/CoreML/MLModelError.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace coreml::mil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    static const DType types[] = {DType::fp16, DType::fp32, DType::uint8, DType::int8, DType::bf16, DType::int16,
                                  DType::uint16, DType::int4, DType::uint1, DType::uint2, DType::uint4, DType::uint3,
                                  DType::uint6, DType::int32, DType::uint32, DType::string};
    std::uint16_t offset;
    std::memcpy(&offset, data, 2);
    const DType type = types[data[2] % (sizeof types / sizeof types[0])];
    const Shape shape{data[3] % 17, data[4] % 17};
    try {
        BlobFile file(std::span<const std::uint8_t>(data + 8, size - 8), "weights/fuzz.bin");
        Tensor t = file.read(offset, type, shape);
        if (t.count() != shape[0] * shape[1]) __builtin_trap();
    } catch (const coreml::MLModelError&) {
    }
    return 0;
}
