/*
 * Decodes single elements of a prepared weight as the scalar reference path. code unpacks one
 * 8-bit or 4-bit code from row n. at turns any form into fp32: a plain copy, a binary16
 * conversion, a panel offset, or the lut or affine map of the element's block. rowReference
 * repeats at over a run of columns, and bytes totals what the weight keeps in memory, including
 * side tables and any integer-matmul copy.
 */
#include "Platform/CoreML/MIL/PackedWeight.hpp"

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MIL/Int8Matmul.hpp"

#include <cstring>

namespace coreml::mil {

// For 4-bit codes, element k sits in byte k >> 1, in the low nibble when k is even. For example, k
// = 5 reads the high nibble of byte 2. A signed nibble of 8 or more is shifted down by 16, so 0xE
// becomes -2.
std::int32_t PackedWeight::code(std::int64_t n, std::int64_t k) const {
    const std::uint8_t* row = data + n * rowBytes;
    if (form == Form::codes8) return isSigned ? static_cast<std::int8_t>(row[k]) : row[k];
    const std::int32_t nibble = (row[k >> 1] >> ((k & 1) * 4)) & 0xF;
    return isSigned && nibble >= 8 ? nibble - 16 : nibble;
}

float PackedWeight::at(std::int64_t n, std::int64_t k) const {
    // Panel forms locate elements through panelAt from data itself, so the row offset is only
    // applied to row forms.
    const std::uint8_t* row = data + (columnPanels() ? 0 : n * rowBytes);
    switch (form) {
    case Form::fp32: {
        float v;
        // memcpy reads the bytes without requiring the mapped data to be aligned for float.
        std::memcpy(&v, row + 4 * k, 4);
        return v;
    }
    case Form::fp16: {
        std::uint16_t h;
        std::memcpy(&h, row + 2 * k, 2);
        return halfToFloat(h);
    }
    case Form::fp32Panels: {
        float v;
        std::memcpy(&v, data + 4 * panelAt(n, k), 4);
        return v;
    }
    case Form::fp16Panels: {
        std::uint16_t h;
        std::memcpy(&h, data + 2 * panelAt(n, k), 2);
        return halfToFloat(h);
    }
    default: break;
    }
    // Only the code forms reach here.
    const std::int32_t c = code(n, k);
    const std::int64_t b = block(n, k);
    // For example, with 16 entries, block 2 and code 5, the value is table[37].
    if (map == Map::lut) return table[static_cast<std::size_t>(b * entries + c)];
    // An empty offset table means offset 0.
    const float off = offset.empty() ? 0.0f : offset[static_cast<std::size_t>(b)];
    return scale[static_cast<std::size_t>(b)] * (static_cast<float>(c) - off);
}

// Same values as at, one column at a time, with no fast path.
void PackedWeight::rowReference(std::int64_t n, std::int64_t k0, std::int64_t count, float* out) const {
    for (std::int64_t k = 0; k < count; ++k) out[k] = at(n, k0 + k);
}

std::size_t PackedWeight::bytes() const {
    // Side tables are all held as fp32.
    const std::size_t sides = (scale.size() + offset.size() + table.size() + rowPanels.size()) * sizeof(float);
    const std::size_t stored =
        static_cast<std::size_t>(columnPanels() ? (N + 15) / 16 * 16 * K * (form == Form::fp16Panels ? 2 : 4) : N * rowBytes);
    if (!int8Matmul) return stored + sides;
    // With an integer matmul, the reordered copy is counted, and the stored codes only when they
    // are not a file mapping, plus the per-row code sums.
    return int8Matmul->bytes() + (mapped ? 0 : stored) + sides + codeSums.size() * sizeof(std::int32_t);
}

} // namespace coreml::mil
