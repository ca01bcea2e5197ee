// A constant weight matrix of a linear, matmul or conv, prepared once at load in the form its kernels read:
// y[m, n] = Σk x[m, k] · w(n, k), rows n = output channels (N), columns k = inputs (K). Values stay as stored
// (fp32, fp16, 8-bit or 4-bit codes with their scales or lookup tables), read in place from the mapped weight
// file where the stored layout is the kernel's; only side tables are widened to fp32. A conv weight
// [Co, C, kH, kW] (or [Co, C, kW]) is a matrix of Co rows whose columns run over the kernel positions, each
// position's C channels together: k = (kh * kW + kw) * C + c.
#pragma once

#include "Platform/CoreML/MIL/Tensor.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace coreml::mil {

class Int8Matmul;

struct PackedWeight {
    enum class Form : std::uint8_t {
        fp32,   // float rows
        fp16,   // binary16 rows
        codes8, // one byte per element (int8 or uint8), mapped through `map`
        codes4, // two elements per byte, low nibble first (int4 or uint4), mapped through `map`
        // fp32 / binary16 columns in panels of kPanelColumns (the last one narrower, see panelWidth): panel p holds
        // columns [p · kPanelColumns, + panelWidth(p)) for every k, one k after the other, so that a few input rows
        // stream through a panel in order against the columns at once (element (n, k) at panelAt(n, k)).
        // Columns past N within the last panel are zero.
        fp32Panels,
        fp16Panels,
    };
    enum class Map : std::uint8_t {
        none,   // float forms
        affine, // w = scale[b] * (code - offset[b])
        lut,    // w = table[b * entries + code]
    };

    static constexpr std::int64_t kPanelColumns = 64;

    Form form = Form::fp32;
    Map map = Map::none;
    std::int64_t N = 0, K = 0;
    std::shared_ptr<const void> owner; // the mapping or an owned buffer behind `data`
    const std::uint8_t* data = nullptr;
    std::int64_t rowBytes = 0;         // from one row to the next (panel forms: a row's bytes, not a stride)
    bool isSigned = false;             // codes: int8 / int4 rather than uint8 / uint4
    // Block b of element (n, k) for the side tables: (n / blockN) * blocksK + k / blockK.
    std::int64_t blockN = 1, blockK = 1, blocksK = 1;
    std::vector<float> scale, offset; // affine, one per block (offset empty = 0)
    std::vector<float> table;         // lut, `entries` per block
    int entries = 0;
    bool ownsData = false; // data is a buffer made at load rather than the stored bytes
    bool mapped = false;   // data lies in a file mapping
    // Set when products run in integers (signed 8-bit codes, one scale and offset per row, and the model allows
    // it): the sum of each row's codes, and the codes reordered for oneDNN's integer matmul (null when it has
    // none here). The mapped rows are then given back: only the reference reads them.
    std::vector<std::int32_t> codeSums;
    std::shared_ptr<const Int8Matmul> int8Matmul;
    Shape convShape; // a conv weight's shape as the model gives it; empty for a matrix
    // A 2-D conv's fp32 rows as the blocked kernel's input panels (gemm::packInputPanels), made at load where the
    // CPU runs the AVX-512 kernels; empty otherwise.
    std::vector<float> rowPanels;

    std::int64_t block(std::int64_t n, std::int64_t k) const { return (n / blockN) * blocksK + k / blockK; }
    bool columnPanels() const { return form == Form::fp32Panels || form == Form::fp16Panels; }
    // Columns panel p of a weight of N columns holds: kPanelColumns, the last one N's remainder rounded up to 16.
    static std::int64_t panelWidth(std::int64_t N, std::int64_t p) {
        const std::int64_t left = N - p * kPanelColumns;
        return left >= kPanelColumns ? kPanelColumns : (left + 15) / 16 * 16;
    }
    std::int64_t panelWidth(std::int64_t p) const { return panelWidth(N, p); }
    std::int64_t panels() const { return (N + kPanelColumns - 1) / kPanelColumns; }
    // Panel forms: the bytes of panel p, and the element index of (n, k) from data.
    const std::uint8_t* panel(std::int64_t p) const {
        return data + p * kPanelColumns * K * (form == Form::fp16Panels ? 2 : 4);
    }
    std::int64_t panelAt(std::int64_t n, std::int64_t k) const {
        const std::int64_t p = n / kPanelColumns;
        return p * kPanelColumns * K + k * panelWidth(p) + n % kPanelColumns;
    }
    std::int32_t code(std::int64_t n, std::int64_t k) const;
    // The reference value of element (n, k), as the dense constant holds it.
    float at(std::int64_t n, std::int64_t k) const;
    // Elements [k0, k0 + count) of row n as fp32 (scalar reference).
    void rowReference(std::int64_t n, std::int64_t k0, std::int64_t count, float* out) const;
    // Bytes this weight holds in memory (stored elements or their reordered copy, plus side tables).
    std::size_t bytes() const;
    bool int8Arithmetic() const { return !codeSums.empty(); }
};

} // namespace coreml::mil
