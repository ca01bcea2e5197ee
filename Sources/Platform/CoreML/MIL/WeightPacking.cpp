#include "Platform/CoreML/MIL/WeightPacking.hpp"

#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/GemmBlocked.hpp"
#include "Platform/CoreML/MIL/Int8Matmul.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"
#include "Platform/CoreML/MIL/PanelArena.hpp"
#include "Platform/CoreML/MIL/Transpose16.hpp"
#include "Platform/CoreML/ThreadPool.hpp"

#include <cmath>
#include <functional>
#include <cstring>

namespace coreml::mil {

namespace {

const NodeArg* argNamed(const Node& node, std::string_view name) {
    for (const auto& a : node.args)
        if (a.name == name && !a.refs.empty()) return &a;
    return nullptr;
}

// A constant boolean or integer parameter of the node; `def` when absent, nullopt when it is not a constant.
std::optional<std::int64_t> constInt(const Node& node, std::string_view name, ConstantSource& consts, std::int64_t def) {
    const NodeArg* a = argNamed(node, name);
    if (!a) return def;
    if (!a->refs[0].isConst) return std::nullopt;
    const Tensor& t = consts.value(a->refs[0]);
    if (t.count() != 1 || isString(t.dtype)) return std::nullopt;
    return static_cast<std::int64_t>(t.number(0));
}

std::uint32_t bitsAt(const std::uint8_t* p, std::uint64_t bitPos, int bits) {
    std::uint32_t v = 0;
    for (int b = 0; b < bits; ++b) {
        const std::uint64_t bit = bitPos + static_cast<std::uint64_t>(b);
        v |= static_cast<std::uint32_t>((p[bit >> 3] >> (bit & 7)) & 1u) << b;
    }
    return v;
}

std::shared_ptr<std::vector<std::uint8_t>> ownBytes(PackedWeight& w, std::size_t size) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(size);
    w.owner = buffer;
    w.data = buffer->data();
    w.ownsData = true;
    return buffer;
}

// Codes of an [N, K] weight from a packed LSB-first stream of `bits`-bit elements: read in place when every row
// starts on a byte and the kernels read that width (8 or 4), else widened to one byte each.
void codesFromStream(PackedWeight& w, const StoredBlob& blob, int bits, bool isSigned) {
    w.isSigned = isSigned;
    if (bits == 8 || (bits == 4 && w.K % 2 == 0)) {
        w.form = bits == 8 ? PackedWeight::Form::codes8 : PackedWeight::Form::codes4;
        w.owner = blob.owner;
        w.data = blob.data;
        w.mapped = blob.mapped;
        w.rowBytes = bits == 8 ? w.K : w.K / 2;
        return;
    }
    w.form = PackedWeight::Form::codes8;
    w.rowBytes = w.K;
    auto buffer = ownBytes(w, static_cast<std::size_t>(w.N * w.K));
    for (std::int64_t i = 0; i < w.N * w.K; ++i) {
        std::uint32_t v = bitsAt(blob.data, static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits), bits);
        if (isSigned && bits < 8 && (v >> (bits - 1)) != 0) v |= ~0u << bits;
        (*buffer)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    }
    releaseMappedPages(blob);
}

// Codes from a value holding one integer per element; false when one does not fit a byte of that signedness or
// is at least `limit`.
bool codesFromValues(PackedWeight& w, const Tensor& t, bool isSigned, std::int64_t limit) {
    if (t.isFloat() || isString(t.dtype) || t.count() != w.N * w.K) return false;
    w.form = PackedWeight::Form::codes8;
    w.isSigned = isSigned;
    w.rowBytes = w.K;
    auto buffer = ownBytes(w, static_cast<std::size_t>(w.N * w.K));
    for (std::int64_t i = 0; i < w.N * w.K; ++i) {
        const std::int32_t v = t.i()[i];
        if (isSigned ? (v < -128 || v > 127) : (v < 0 || v > 255)) return false;
        if (v >= limit) return false;
        (*buffer)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    }
    return true;
}

bool isCodeType(DType t) {
    return t == DType::int8 || t == DType::uint8 || t == DType::int4 || t == DType::uint4 || t == DType::uint1 ||
           t == DType::uint2 || t == DType::uint3 || t == DType::uint6;
}
bool isSignedCode(DType t) { return t == DType::int8 || t == DType::int4; }

// Codes of the [N, K] constant `ref` whose elements are integers of a code type.
bool codesOf(PackedWeight& w, ConstantSource& consts, Ref ref, std::int64_t limit) {
    const Shape s = consts.shape(ref);
    std::int64_t columns = 1;
    for (std::size_t d = 1; d < s.size(); ++d) columns *= s[d];
    if (s.size() < 2 || s[0] != w.N || columns != w.K) return false;
    if (const StoredBlob* s = consts.stored(ref)) {
        if (!isCodeType(s->dtype)) return false;
        const int bits = bitWidth(s->dtype);
        if ((std::int64_t{1} << bits) > limit) return false; // a code could miss its table
        codesFromStream(w, *s, bits, isSignedCode(s->dtype));
        return true;
    }
    const Tensor& t = consts.value(ref);
    return isCodeType(t.dtype) && codesFromValues(w, t, isSignedCode(t.dtype), limit);
}

std::vector<float> floats(const Tensor& t) {
    if (isString(t.dtype)) return {};
    return t.toFloats();
}

std::shared_ptr<PackedWeight> emptyWeight(std::int64_t N, std::int64_t K) {
    auto w = std::make_shared<PackedWeight>();
    w->N = N;
    w->K = K;
    w->blockN = std::max<std::int64_t>(N, 1);
    w->blockK = std::max<std::int64_t>(K, 1);
    return w;
}

// A float constant: fp32 and fp16 rows in place, or transposed once into an owned copy of the same width.
std::shared_ptr<PackedWeight> floatWeight(ConstantSource& consts, Ref ref, std::int64_t N, std::int64_t K, bool transposed) {
    auto w = emptyWeight(N, K);
    const StoredBlob* s = consts.stored(ref);
    if (s && s->dtype != DType::fp32 && s->dtype != DType::fp16) s = nullptr;
    const std::uint8_t* src = nullptr;
    std::size_t width = 4;
    if (s) {
        w->form = s->dtype == DType::fp16 ? PackedWeight::Form::fp16 : PackedWeight::Form::fp32;
        width = s->dtype == DType::fp16 ? 2 : 4;
        w->owner = s->owner;
        src = s->data;
    } else {
        const Tensor& t = consts.value(ref);
        if (!t.isFloat() || !t.data) return nullptr;
        w->owner = t.data;
        src = static_cast<const std::uint8_t*>(t.data.get());
    }
    w->rowBytes = K * static_cast<std::int64_t>(width);
    if (!transposed) {
        w->data = src;
        w->mapped = s && s->mapped;
        return w;
    }
    auto buffer = ownBytes(*w, static_cast<std::size_t>(N * K) * width);
    for (std::int64_t k = 0; k < K; ++k)
        for (std::int64_t n = 0; n < N; ++n)
            std::memcpy(buffer->data() + (n * K + k) * static_cast<std::int64_t>(width),
                        src + (k * N + n) * static_cast<std::int64_t>(width), width);
    if (s) releaseMappedPages(*s);
    return w;
}

// The number of blocks along the columns of a side table of `table` blocks on the weight's axes 1.. (the
// columns of a matrix; of a conv weight, only the whole row: 1): 0 when the table does not fit that.
std::int64_t columnBlocks(const Shape& table, std::size_t rank) {
    if (table.size() < rank || rank < 2) return 0;
    if (rank == 2) return table[1];
    for (std::size_t d = 1; d < rank; ++d)
        if (table[d] != 1) return 0;
    return 1;
}

// A weight of `rank` axes: a matrix (2) or a conv weight [Co, C, k...] whose rows are its output channels.
std::shared_ptr<PackedWeight> affineWeight(const Node& p, ConstantSource& consts, std::int64_t N, std::int64_t K, int rank) {
    const NodeArg* q = argNamed(p, "quantized_data");
    const NodeArg* zp = argNamed(p, "zero_point");
    const NodeArg* sc = argNamed(p, "scale");
    const auto axis = constInt(p, "axis", consts, 0);
    if (!q || !zp || !sc || !axis || *axis < -rank || *axis >= rank) return nullptr;
    const bool rows = *axis == 0 || *axis == -rank;
    if (!rows && rank != 2) return nullptr; // scales along a conv weight's channels or kernel positions
    const std::vector<float> scale = floats(consts.value(sc->refs[0])), zero = floats(consts.value(zp->refs[0]));
    const std::size_t per = static_cast<std::size_t>(rows ? N : K);
    for (const auto* v : {&scale, &zero})
        if (v->size() != 1 && v->size() != per) return nullptr;
    auto w = emptyWeight(N, K);
    w->map = PackedWeight::Map::affine;
    if (rows) w->blockN = 1, w->blocksK = 1;
    else w->blockK = 1, w->blocksK = K;
    w->scale.assign(per, 0.0f);
    w->offset.assign(per, 0.0f);
    for (std::size_t i = 0; i < per; ++i) {
        w->scale[i] = scale.size() == 1 ? scale[0] : scale[i];
        w->offset[i] = zero.size() == 1 ? zero[0] : zero[i];
    }
    if (!codesOf(*w, consts, q->refs[0], 256)) return nullptr;
    return w;
}

std::shared_ptr<PackedWeight> shiftScaleWeight(const Node& p, ConstantSource& consts, std::int64_t N, std::int64_t K, int rank) {
    const NodeArg* data = argNamed(p, "data");
    const NodeArg* sc = argNamed(p, "scale");
    const NodeArg* off = argNamed(p, "offset");
    if (!data || !sc) return nullptr;
    const Tensor& scale = consts.value(sc->refs[0]);
    const std::int64_t blocksK = columnBlocks(scale.shape, static_cast<std::size_t>(rank));
    if (scale.rank() != rank || scale.shape[0] <= 0 || blocksK <= 0 || N % scale.shape[0] || K % blocksK) return nullptr;
    auto w = emptyWeight(N, K);
    w->map = PackedWeight::Map::affine;
    w->blockN = N / scale.shape[0];
    w->blockK = K / blocksK;
    w->blocksK = blocksK;
    w->scale = floats(scale);
    if (off) {
        const Tensor& offset = consts.value(off->refs[0]);
        if (offset.shape != scale.shape) return nullptr;
        w->offset = floats(offset);
    }
    if (!codesOf(*w, consts, data->refs[0], 256)) return nullptr;
    return w;
}

std::shared_ptr<PackedWeight> lutWeight(const Node& p, ConstantSource& consts, std::int64_t N, std::int64_t K, const Shape& shape) {
    const NodeArg* idx = argNamed(p, "indices");
    const NodeArg* lutArg = argNamed(p, "lut");
    if (!idx || !lutArg) return nullptr;
    const Tensor& lut = consts.value(lutArg->refs[0]);
    if (!lut.isFloat()) return nullptr;
    auto w = emptyWeight(N, K);
    w->map = PackedWeight::Map::lut;
    w->table = floats(lut);
    if (const NodeArg* shapeArg = argNamed(p, "shape")) {
        // One table of 2^n entries; the indices are a packed n-bit stream in bytes.
        if (consts.value(shapeArg->refs[0]).toInts() != shape) return nullptr;
        int bits = 0;
        while ((std::int64_t{1} << bits) < lut.count()) ++bits;
        if ((std::int64_t{1} << bits) != lut.count() || bits == 0 || bits > 8) return nullptr;
        w->entries = static_cast<int>(lut.count());
        StoredBlob bytes;
        std::vector<std::uint8_t> copy;
        if (const StoredBlob* s = consts.stored(idx->refs[0])) {
            if (s->dtype != DType::uint8) return nullptr;
            bytes = *s;
        } else {
            const Tensor& t = consts.value(idx->refs[0]);
            if (t.isFloat() || isString(t.dtype)) return nullptr;
            for (std::int64_t i = 0; i < t.count(); ++i) copy.push_back(static_cast<std::uint8_t>(t.i()[i]));
            bytes.data = copy.data();
            bytes.size = copy.size();
        }
        if (static_cast<std::uint64_t>(bytes.size) * 8 < static_cast<std::uint64_t>(N * K * bits)) return nullptr;
        if (!copy.empty() && (bits == 8 || (bits == 4 && K % 2 == 0))) {
            auto own = ownBytes(*w, copy.size());
            *own = copy;
            bytes.data = own->data();
            bytes.owner = w->owner;
        }
        codesFromStream(*w, bytes, bits, false);
        if (!copy.empty() && !w->ownsData) w->ownsData = true;
        return w;
    }
    // A table of 2^n entries (vectors of 1) per block of rows and columns.
    const std::size_t rank = shape.size();
    const std::int64_t blocksK = columnBlocks(lut.shape, rank);
    if (lut.rank() != static_cast<int>(rank) + 2 || lut.shape[rank + 1] != 1 || lut.shape[0] <= 0 || blocksK <= 0 || N % lut.shape[0] ||
        K % blocksK)
        return nullptr;
    w->blockN = N / lut.shape[0];
    w->blockK = K / blocksK;
    w->blocksK = blocksK;
    w->entries = static_cast<int>(lut.shape[rank]);
    if (w->entries <= 0 || w->entries > 256 || !codesOf(*w, consts, idx->refs[0], w->entries)) return nullptr;
    if (w->isSigned) return nullptr;
    return w;
}

} // namespace

const NodeArg* packableWeightArg(const Node& node, ConstantSource& consts) {
    const NodeArg* w = nullptr;
    if (node.type == "conv") {
        w = argNamed(node, "weight");
        const auto groups = constInt(node, "groups", consts, 1);
        if (!w || !w->refs[0].isConst || !groups || *groups != 1) return nullptr;
        const std::size_t rank = consts.shape(w->refs[0]).size();
        return rank == 3 || rank == 4 ? w : nullptr;
    }
    if (node.type == "linear") {
        w = argNamed(node, "weight");
    } else if (node.type == "matmul") {
        const NodeArg* x = argNamed(node, "x");
        const auto tx = constInt(node, "transpose_x", consts, 0);
        if (!x || x->refs[0].isConst || !tx || *tx != 0 || !constInt(node, "transpose_y", consts, 0)) return nullptr;
        w = argNamed(node, "y");
    }
    if (!w || !w->refs[0].isConst || consts.shape(w->refs[0]).size() != 2) return nullptr;
    return w;
}

namespace {

// A conv weight's columns reordered from (c, kh, kw) to (kh, kw, c): the channels of one kernel position
// together, as the convolution's rows of input windows hold them. Codes of 4 bits are widened to a byte each.
// False when the side tables change along a row (the kernels read them by blocks of columns in order).
bool channelsInner(PackedWeight& w, std::int64_t C, std::int64_t positions) {
    if (positions == 1) return true;
    if (w.blocksK != 1 || C * positions != w.K) return false;
    const bool nibbles = w.form == PackedWeight::Form::codes4;
    const std::int64_t width = w.form == PackedWeight::Form::fp32 ? 4 : w.form == PackedWeight::Form::fp16 ? 2 : 1;
    StoredBlob old;
    old.owner = w.owner;
    old.data = w.data;
    old.size = static_cast<std::size_t>(w.N * w.rowBytes);
    old.mapped = w.mapped;
    const PackedWeight source = w;
    auto buffer = ownBytes(w, static_cast<std::size_t>(w.N * w.K * width));
    w.rowBytes = w.K * width;
    w.mapped = false;
    if (nibbles) w.form = PackedWeight::Form::codes8;
    parallelForEach(w.N, w.N * w.K >= (1 << 16), [&](std::int64_t n) {
        std::uint8_t* row = buffer->data() + n * w.rowBytes;
        const std::uint8_t* from = source.data + n * source.rowBytes;
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t p = 0; p < positions; ++p) {
                const std::int64_t k = c * positions + p, j = p * C + c;
                if (nibbles) row[j] = static_cast<std::uint8_t>(source.code(n, k));
                else std::memcpy(row + j * width, from + k * width, static_cast<std::size_t>(width));
            }
    });
    if (old.mapped) releaseMappedPages(old);
    return true;
}

// A linear's or matmul's fp32 / fp16 rows, read from the weight file or already copied, are stored again as column
// panels where the products run the AVX-512 or the AVX2 kernels (whose few-row products read panels; many rows
// pack them as they pack rows, or widen them by rows of k for oneDNN). The mapped pages are then given back: the
// weight stays resident once.
bool takesColumnPanels(const Node& node, const PackedWeight& w) {
    const bool rows = (w.form == PackedWeight::Form::fp32 && w.rowBytes == 4 * w.K) || (w.form == PackedWeight::Form::fp16 && w.rowBytes == 2 * w.K);
    const GemmKernels kernels = gemmKernels();
    return (node.type == "linear" || node.type == "matmul") && rows && (w.mapped || w.ownsData) && w.N > 0 && w.K > 0 &&
           (kernels == GemmKernels::avx512 || kernels == GemmKernels::avx2);
}

std::shared_ptr<PackedWeight> packWeight(const Node& node, const NodeArg* arg, ConstantSource& consts, PanelArena* panels) {
    if (!arg) return nullptr;
    const Ref ref = arg->refs[0];
    const bool transposed = node.type == "matmul" && *constInt(node, "transpose_y", consts, 0) == 0;
    const Shape s = consts.shape(ref);
    const int rank = static_cast<int>(s.size());
    std::int64_t N = transposed ? s[1] : s[0], K = transposed ? s[0] : s[1];
    for (int d = 2; d < rank; ++d) K *= s[static_cast<std::size_t>(d)];
    std::shared_ptr<PackedWeight> w;
    if (const Node* p = consts.producer(ref)) {
        if (transposed) return nullptr;
        if (p->type == "constexpr_affine_dequantize") w = affineWeight(*p, consts, N, K, rank);
        else if (p->type == "constexpr_blockwise_shift_scale") w = shiftScaleWeight(*p, consts, N, K, rank);
        else if (p->type == "constexpr_lut_to_dense") w = lutWeight(*p, consts, N, K, s);
        else if (p->type == "constexpr_cast") {
            const NodeArg* src = argNamed(*p, "source");
            const StoredBlob* b = src ? consts.stored(src->refs[0]) : nullptr;
            if (!b || b->dtype != DType::fp16 || b->shape != s) return nullptr;
            w = floatWeight(consts, src->refs[0], N, K, false);
        }
    } else {
        w = floatWeight(consts, ref, N, K, transposed);
    }
    if (w && takesColumnPanels(node, *w)) {
        if (panels) intoColumnPanels(w, *panels);
        else intoColumnPanels(*w);
    }
    if (w && node.type == "conv") {
        if (!channelsInner(*w, s[1], K / std::max<std::int64_t>(s[1], 1))) return nullptr;
        w->convShape = s;
        // A 2-D convolution's float rows also in the panels its blocked products read (the AVX-512 kernels').
        if (rank == 4 && w->form == PackedWeight::Form::fp32 && w->rowBytes == 4 * K && K > 0 && widestGemmKernels() == GemmKernels::avx512) {
            w->rowPanels.resize(static_cast<std::size_t>(gemm::packedInputSize(N, K)));
            gemm::packInputPanels(reinterpret_cast<const float*>(w->data), N, K, 0, (N + gemm::kInputPanelRows - 1) / gemm::kInputPanelRows,
                                  w->rowPanels.data());
        }
    }
    return w;
}

// GCC 12 takes the deliberately undefined operand of the shuffle intrinsics (_mm512_undefined_ps) for an
// uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
ONDREL_KERNEL_TARGET_BEGIN("avx512f,avx512bw,avx512vl")

// Rows [k0, k1) of a panel of `cols` columns (`pw` wide, a multiple of 16) from its first stored row `rows`, into
// the panel at `panel`: blocks of 16 rows by 16 k transposed in registers, 64 k of the panel (16 KiB) at a time.
// Each stored row is requested 256 bytes ahead of its reads (64 rows in flight at once are more streams than the
// hardware follows), and the panel is written past the caches where its rows are whole lines: it is read next by
// a product, long after; through the caches each line would first be read from memory.
void panelRowsAvx512(const std::uint32_t* rows, std::int64_t K, std::int64_t cols, std::int64_t pw, std::int64_t k0,
                     std::int64_t k1, std::uint32_t* panel) {
    const bool stream = reinterpret_cast<std::uintptr_t>(panel) % 64 == 0; // pw * 4 is a multiple of 64
    for (std::int64_t kb = k0; kb < k1; kb += 64) {
        const std::int64_t ke = std::min(k1, kb + 64);
        for (std::int64_t j0 = 0; j0 < pw; j0 += 16) {
            const std::int64_t valid = std::min<std::int64_t>(16, cols - j0);
            for (std::int64_t k = kb; k < ke; k += 16) {
                const std::int64_t w = std::min<std::int64_t>(16, ke - k);
                const auto m = static_cast<__mmask16>(w == 16 ? 0xffff : (1u << w) - 1);
                __m512 r[16];
                for (std::int64_t i = 0; i < 16; ++i) {
                    const std::uint32_t* from = rows + (j0 + i) * K + k;
                    r[i] = i < valid ? _mm512_maskz_loadu_ps(m, from) : _mm512_setzero_ps();
                    if (i < valid) _mm_prefetch(reinterpret_cast<const char*>(from + 64), _MM_HINT_T0);
                }
                gemm::transpose16(r);
                for (std::int64_t i = 0; i < w; ++i) {
                    std::uint32_t* to = panel + (k + i) * pw + j0;
                    if (stream) _mm512_stream_ps(reinterpret_cast<float*>(to), r[i]);
                    else _mm512_storeu_ps(to, r[i]);
                }
            }
        }
    }
    _mm_sfence();
}

// The same for 16-bit elements: 32 rows by 32 k at a time, the rows interleaved in pairs (each pair a 32-bit
// element) and those transposed as above, half of the k (per 128-bit lane: 4 of each 8) at a time. A panel
// narrower than 64 has rows of part lines: written through the caches.
void panelRowsAvx512(const std::uint16_t* rows, std::int64_t K, std::int64_t cols, std::int64_t pw, std::int64_t k0,
                     std::int64_t k1, std::uint16_t* panel) {
    const bool stream = reinterpret_cast<std::uintptr_t>(panel) % 64 == 0 && pw % 32 == 0;
    for (std::int64_t kb = k0; kb < k1; kb += 64) {
        const std::int64_t ke = std::min(k1, kb + 64);
        for (std::int64_t j0 = 0; j0 < pw; j0 += 32) {
            const std::int64_t valid = std::min<std::int64_t>(32, cols - j0);
            const bool narrow = pw - j0 < 32; // the last 16 columns of a panel 48 or 16 wide
            for (std::int64_t k = kb; k < ke; k += 32) {
                const std::int64_t w = std::min<std::int64_t>(32, ke - k);
                const auto m = static_cast<__mmask32>(w == 32 ? 0xffffffffu : (1u << w) - 1);
                const auto load = [&](std::int64_t i) {
                    return i < valid ? _mm512_maskz_loadu_epi16(m, rows + (j0 + i) * K + k) : _mm512_setzero_si512();
                };
                for (std::int64_t i = 0; i < valid; ++i) _mm_prefetch(reinterpret_cast<const char*>(rows + (j0 + i) * K + k + 128), _MM_HINT_T0);
                for (int high = 0; high < 2; ++high) {
                    __m512 r[16];
                    for (std::int64_t i = 0; i < 16; ++i) {
                        const __m512i a = load(2 * i), b = load(2 * i + 1);
                        r[i] = _mm512_castsi512_ps(high ? _mm512_unpackhi_epi16(a, b) : _mm512_unpacklo_epi16(a, b));
                    }
                    gemm::transpose16(r);
                    for (std::int64_t d = 0; d < 16; ++d) {
                        // 32-bit element d of a lane-wise unpack came from k + 8 (d / 4) + 4 high + d % 4.
                        const std::int64_t c = 8 * (d / 4) + 4 * high + d % 4;
                        if (c >= w) continue;
                        std::uint16_t* to = panel + (k + c) * pw + j0;
                        if (narrow) _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm512_castsi512_si256(_mm512_castps_si512(r[d])));
                        else if (stream) _mm512_stream_ps(reinterpret_cast<float*>(to), r[d]);
                        else _mm512_storeu_ps(to, r[d]);
                    }
                }
            }
        }
    }
    _mm_sfence();
}

ONDREL_KERNEL_TARGET_END
#pragma GCC diagnostic pop

ONDREL_KERNEL_TARGET_BEGIN("avx2")

// One 8 x 8 block of 32-bit elements: rows `from` (K apart, the first `valid` of them real, the rest zero) written
// as columns into `to` (pw apart); `prefetch` asks for the rows' bytes 256 ahead.
inline void transposeBlockAvx2(const std::uint32_t* from, std::int64_t K, std::int64_t valid, bool prefetch,
                               std::uint32_t* to, std::int64_t pw) {
    __m256 r[8];
    for (std::int64_t i = 0; i < 8; ++i) {
        r[i] = i < valid ? _mm256_loadu_ps(reinterpret_cast<const float*>(from + i * K)) : _mm256_setzero_ps();
        if (i < valid && prefetch) _mm_prefetch(reinterpret_cast<const char*>(from + i * K + 64), _MM_HINT_T0);
    }
    __m256 t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int h = 0; h < 2; ++h) {
        u[4 * h] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0x44);
        u[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0xEE);
        u[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
        u[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xEE);
    }
    for (int c = 0; c < 4; ++c) {
        _mm256_storeu_ps(reinterpret_cast<float*>(to + c * pw), _mm256_permute2f128_ps(u[c], u[4 + c], 0x20));
        _mm256_storeu_ps(reinterpret_cast<float*>(to + (4 + c) * pw), _mm256_permute2f128_ps(u[c], u[4 + c], 0x31));
    }
}

// The same for 16-bit elements.
inline void transposeBlockAvx2(const std::uint16_t* from, std::int64_t K, std::int64_t valid, bool prefetch,
                               std::uint16_t* to, std::int64_t pw) {
    __m128i r[8];
    for (std::int64_t i = 0; i < 8; ++i) {
        r[i] = i < valid ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i * K)) : _mm_setzero_si128();
        if (i < valid && prefetch) _mm_prefetch(reinterpret_cast<const char*>(from + i * K + 128), _MM_HINT_T0);
    }
    __m128i a[8], b[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    for (int h = 0; h < 2; ++h) {
        b[4 * h] = _mm_unpacklo_epi32(a[4 * h], a[4 * h + 2]);
        b[4 * h + 1] = _mm_unpackhi_epi32(a[4 * h], a[4 * h + 2]);
        b[4 * h + 2] = _mm_unpacklo_epi32(a[4 * h + 1], a[4 * h + 3]);
        b[4 * h + 3] = _mm_unpackhi_epi32(a[4 * h + 1], a[4 * h + 3]);
    }
    // b[c] (c < 4) holds columns 2c and 2c + 1 of rows 0-3, b[4 + c] of rows 4-7.
    for (int c = 0; c < 4; ++c) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * c * pw), _mm_unpacklo_epi64(b[c], b[4 + c]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (2 * c + 1) * pw), _mm_unpackhi_epi64(b[c], b[4 + c]));
    }
}

// panelRowsAvx512 for CPUs with AVX2 alone: blocks of 8 rows by 8 k transposed in registers, through the caches,
// each row's bytes 256 ahead asked for once a cache line read.
template <class T>
void panelRowsAvx2(const T* rows, std::int64_t K, std::int64_t cols, std::int64_t pw, std::int64_t k0, std::int64_t k1,
                   T* panel) {
    constexpr std::int64_t prefetchEvery = 64 / sizeof(T);
    for (std::int64_t kb = k0; kb < k1; kb += 64) {
        const std::int64_t ke = std::min(k1, kb + 64);
        for (std::int64_t j0 = 0; j0 < pw; j0 += 8) {
            const std::int64_t valid = std::min<std::int64_t>(8, cols - j0);
            std::int64_t k = kb;
            for (; k + 8 <= ke; k += 8)
                transposeBlockAvx2(rows + j0 * K + k, K, valid, (k - kb) % prefetchEvery == 0, panel + k * pw + j0, pw);
            for (; k < ke; ++k)
                for (std::int64_t i = 0; i < 8; ++i) panel[k * pw + j0 + i] = i < valid ? rows[(j0 + i) * K + k] : T{0};
        }
    }
}

ONDREL_KERNEL_TARGET_END

// Elements [lo, hi) of the column panels of an [N, K] weight whose rows `rows` holds (all the rows those elements
// come from; intoColumnPanels' layout, padding columns zero): whole rows of a panel by the transposing kernels where
// the CPU has them, a range's partial first and last rows one element at a time.
template <class T>
void fillPanels(const RowWindow& rows, std::int64_t N, std::int64_t K, T* panels, std::int64_t lo, std::int64_t hi) {
    constexpr std::int64_t P = PackedWeight::kPanelColumns, width = sizeof(T);
    const GemmKernels vectors = gemmKernels();
    const auto at = [&](std::int64_t n, std::int64_t k) { return reinterpret_cast<const T*>(rows.row(n, k * width)); };
    std::int64_t p = std::min(lo / (P * K), (N + P - 1) / P - 1);
    while (lo < hi) {
        const std::int64_t n0 = p * P, cols = std::min(P, N - n0), pw = PackedWeight::panelWidth(N, p);
        const std::int64_t base = n0 * K, a = lo - base, b = std::min(hi, base + pw * K) - base;
        T* panel = panels + base;
        // Element e of the panel is (n0 + e % pw, e / pw), or zero past N.
        const auto one = [&](std::int64_t from, std::int64_t to) {
            for (std::int64_t e = from; e < to; ++e) panel[e] = e % pw < cols ? *at(n0 + e % pw, e / pw) : T{};
        };
        const std::int64_t kA = (a + pw - 1) / pw, kB = b / pw;
        if (kA >= kB) {
            one(a, b);
        } else {
            one(a, kA * pw);
            if (vectors == GemmKernels::avx512) panelRowsAvx512(at(n0, kA), rows.stride / width, cols, pw, 0, kB - kA, panel + kA * pw);
            else if (vectors == GemmKernels::avx2) panelRowsAvx2(at(n0, kA), rows.stride / width, cols, pw, 0, kB - kA, panel + kA * pw);
            else one(kA * pw, kB * pw);
            one(kB * pw, b);
        }
        lo = base + b;
        ++p;
    }
}

// The rows of a float weight about to become column panels, and the fill of an element range of those panels.
struct PanelSource {
    StoredBlob rows; // what the rows were read from: given back once the panels are written
    std::int64_t N = 0, K = 0, width = 4;
    std::size_t bytes = 0; // the panels', the last panel's padding columns included

    explicit PanelSource(const PackedWeight& w)
        : N(w.N), K(w.K), width(w.form == PackedWeight::Form::fp16 ? 2 : 4), bytes(static_cast<std::size_t>((w.N + 15) / 16 * 16 * w.K * width)) {
        rows.owner = w.owner;
        rows.data = w.data;
        rows.size = static_cast<std::size_t>(N * w.rowBytes);
        rows.mapped = w.mapped;
    }
    std::int64_t elements() const { return static_cast<std::int64_t>(bytes) / width; }
    void fill(std::uint8_t* panels, std::int64_t lo, std::int64_t hi) const {
        constexpr std::int64_t P = PackedWeight::kPanelColumns;
        // Element e of panel p is k = e / (the panel's width) of its rows.
        const PanelRows layout{N, K * width, P, P * K, [this](std::int64_t p, std::int64_t a, std::int64_t b) {
                                   const std::int64_t pw = PackedWeight::panelWidth(N, p);
                                   return std::pair(a / pw * width, std::min(K, (b + pw - 1) / pw) * width);
                               }};
        readPanelRows(rows.mapped ? rows.owner : nullptr, rows.data, layout, lo, hi,
                      [&](const RowWindow& window, std::int64_t from, std::int64_t to) {
                          if (width == 2) fillPanels(window, N, K, reinterpret_cast<std::uint16_t*>(panels), from, to);
                          else fillPanels(window, N, K, reinterpret_cast<std::uint32_t*>(panels), from, to);
                      });
    }
    void release() {
        if (rows.mapped) releaseMappedPages(rows);
        rows = StoredBlob{};
    }
};

void markPanels(PackedWeight& w) {
    w.form = w.form == PackedWeight::Form::fp16 ? PackedWeight::Form::fp16Panels : PackedWeight::Form::fp32Panels;
    w.rowBytes = w.K * (w.form == PackedWeight::Form::fp16Panels ? 2 : 4);
    w.mapped = false;
    w.ownsData = true;
}

} // namespace

void intoColumnPanels(PackedWeight& w) {
    PanelSource source(w);
    // Zeroed (the last panel's padding); from 2 MiB on, in 2 MiB pages: a page faulted in 4 KiB at a time cost
    // ten times the copy (a 2.4 GB model's load went from 3 to 26 s).
    std::uint8_t* buffer = nullptr;
    if (source.bytes >= PanelArena::kBlock) {
        auto pages = PanelArena::hugePages(source.bytes);
        buffer = pages.get();
        w.owner = std::move(pages);
        w.data = buffer;
    } else
        buffer = ownBytes(w, source.bytes)->data();
    markPanels(w);
    const std::int64_t panel = PackedWeight::kPanelColumns * w.K;
    parallelForEach(w.panels(), w.N * w.K >= (1 << 16), [&](std::int64_t p) {
        source.fill(buffer, p * panel, std::min(source.elements(), (p + 1) * panel));
    });
    source.release();
}

void intoColumnPanels(std::shared_ptr<PackedWeight> w, PanelArena& arena) {
    auto source = std::make_shared<PanelSource>(*w);
    markPanels(*w);
    w->owner = nullptr;
    w->data = nullptr;
    PanelArena::Piece piece;
    piece.bytes = source->bytes;
    piece.bind = [w](std::shared_ptr<std::uint8_t> memory) {
        w->data = memory.get();
        w->owner = std::move(memory);
    };
    piece.fill = [source](std::uint8_t* memory, std::int64_t first, std::int64_t last) {
        const auto unit = static_cast<std::int64_t>(PanelArena::kUnit) / source->width;
        source->fill(memory, first * unit, std::min(last * unit, source->elements()));
    };
    piece.filled = [source] { source->release(); };
    arena.add(std::move(piece));
}

std::pair<const NodeArg*, const NodeArg*> packableRecurrentArgs(const Node& node, ConstantSource& consts) {
    if (node.type != "lstm" || argNamed(node, "weight_ih_back") || argNamed(node, "weight_hh_back")) return {nullptr, nullptr};
    const NodeArg* ih = argNamed(node, "weight_ih");
    const NodeArg* hh = argNamed(node, "weight_hh");
    const auto constantMatrix = [&](const NodeArg* a) {
        return a && a->refs.size() == 1 && a->refs[0].isConst && consts.shape(a->refs[0]).size() == 2;
    };
    if (!constantMatrix(ih) || !constantMatrix(hh)) return {nullptr, nullptr};
    return {ih, hh};
}

std::shared_ptr<const PackedWeight> packNodeWeight(const Node& node, ConstantSource& consts, bool int8Arithmetic,
                                                   PanelArena* panels, const NodeArg* arg) {
    std::shared_ptr<PackedWeight> w = packWeight(node, arg ? arg : packableWeightArg(node, consts), consts, panels);
    if (w && int8Arithmetic && w->form == PackedWeight::Form::codes8 && w->isSigned && w->map == PackedWeight::Map::affine &&
        w->blockN == 1 && w->blockK == w->K && w->N > 0) {
        w->codeSums.assign(static_cast<std::size_t>(w->N), 0);
        // The mapped rows are given back as soon as their reordered copy is made, weight by weight: a model's
        // codes are then resident about once while the arena fills, not twice.
        std::function<void()> consumed;
        if (w->mapped) {
            StoredBlob rows;
            rows.owner = w->owner;
            rows.data = w->data;
            rows.size = static_cast<std::size_t>(w->N * w->rowBytes);
            rows.mapped = true;
            consumed = [rows] { releaseMappedPages(rows); };
        }
        w->int8Matmul = Int8Matmul::make(reinterpret_cast<const std::int8_t*>(w->data), w->rowBytes, w->N, w->K,
                                         w->codeSums.data(), panels, std::move(consumed), w->mapped ? w->owner : nullptr);
        if (!w->int8Matmul)
            parallelForEach(w->N, w->N * w->K >= (1 << 16), [&](std::int64_t n) {
                const auto* row = reinterpret_cast<const std::int8_t*>(w->data + n * w->rowBytes);
                std::int32_t sum = 0;
                for (std::int64_t k = 0; k < w->K; ++k) sum += row[k];
                w->codeSums[static_cast<std::size_t>(n)] = sum;
            });
    }
    return w;
}

} // namespace coreml::mil
