#include "Platform/CoreML/MIL/Int8Matmul.hpp"

#include "Platform/CoreML/MIL/BlobStorage.hpp"
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"
#include "Platform/CoreML/MIL/PanelArena.hpp"
#include "Platform/CoreML/MIL/Transpose16.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <immintrin.h>
#include <dnnl.hpp>
#include <map>
#include <mutex>
#include <omp.h>
#include <string>
#include <tuple>
#include <vector>

namespace coreml::mil {

namespace {

using dt = dnnl::memory::data_type;

const dnnl::engine& cpuEngine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

// Whether oneDNN's integer products are exact on this CPU: its kernels multiply bytes with VNNI's dot products
// where the CPU has them, and otherwise with pairs of byte products summed into 16 bits, which saturate (255 · 127
// twice overflows them).
bool oneDnnIntegersExact() {
    static const bool exact = [] {
        switch (dnnl::get_effective_cpu_isa()) {
        case dnnl::cpu_isa::avx2_vnni:
        case dnnl::cpu_isa::avx512_core_vnni:
        case dnnl::cpu_isa::avx512_core_bf16:
        case dnnl::cpu_isa::avx512_core_amx:
            return true;
        default:
            return false;
        }
    }();
    return exact;
}

// A primitive per row count is kept; a stream of ever new counts starts the cache again past this many.
constexpr std::size_t kMostPrimitives = 16;

// Primitives take their scratch memory from us: oneDNN's own may be one buffer for the whole process, which two
// predictions on two threads would then share.
dnnl::primitive_attr userScratchpad() {
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attr;
}

// Scratch memory of the calling thread for one primitive run.
dnnl::memory scratchpad(const dnnl::memory::desc& desc) {
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < desc.get_size()) buffer.resize(desc.get_size());
    return dnnl::memory(desc, cpuEngine(), buffer.data());
}

// GCC 12 takes the deliberately undefined operand of the shuffle intrinsics (_mm512_undefined_ps) for an
// uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
ONDREL_KERNEL_TARGET_BEGIN("avx512f,avx512bw")

// A whole 4 KiB unit of the panels (State::packUnits' layout) from 64 stored rows of 64 codes at `rows`, adding each
// row's codes into sums[j]: the rows' 4-code groups are 32-bit elements, transposed 16 rows at a time in registers,
// and each transposed vector's 4-code groups summed in its 32-bit lanes (one lane a row). Each row is requested
// 256 bytes ahead (the next units of the panel read on along the same 64 rows), and the unit is written past the
// caches: a product reads it long after.
void packUnitAvx512(const std::int8_t* rows, std::int64_t rowBytes, std::int8_t* unit, std::int32_t* sums) {
    const __m512i ones8 = _mm512_set1_epi8(1), ones16 = _mm512_set1_epi16(1);
    for (std::int64_t j0 = 0; j0 < 64; j0 += 16) {
        __m512 r[16];
        for (std::int64_t i = 0; i < 16; ++i) {
            const std::int8_t* row = rows + (j0 + i) * rowBytes;
            r[i] = _mm512_castsi512_ps(_mm512_loadu_si512(row));
            _mm_prefetch(reinterpret_cast<const char*>(row + 256), _MM_HINT_T0);
        }
        gemm::transpose16(r);
        __m512i sum = _mm512_loadu_si512(sums + j0);
        for (std::int64_t q = 0; q < 16; ++q) {
            const __m512i codes = _mm512_castps_si512(r[q]);
            sum = _mm512_add_epi32(sum, _mm512_madd_epi16(_mm512_maddubs_epi16(ones8, codes), ones16));
            _mm512_stream_ps(reinterpret_cast<float*>(unit + q * 256 + j0 * 4), r[q]);
        }
        _mm512_storeu_si512(sums + j0, sum);
    }
}

ONDREL_KERNEL_TARGET_END
#pragma GCC diagnostic pop

} // namespace

struct Int8Matmul::State {
    std::int64_t N = 0, K = 0;
    dnnl::memory::desc weightsDesc;
    std::shared_ptr<std::uint8_t> buffer; // behind `weights`
    dnnl::memory weights;
    const std::int8_t* panels = nullptr;
    std::int64_t panelDepth = 0;
    mutable std::mutex lock;
    struct Primitive {
        dnnl::matmul matmul;
        dnnl::memory::desc scratchpad;
    };
    // By row count and the threads oneDNN may use (fixed when a primitive is made).
    mutable std::map<std::tuple<std::int64_t, int>, Primitive> primitives;

    dnnl::matmul::primitive_desc describe(std::int64_t M, const dnnl::memory::desc& weightsLayout, std::int64_t columns) const {
        const dnnl::memory::desc src({M, K}, dt::u8, {K, 1}), dst({M, columns}, dt::s32, {columns, 1});
        return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weightsLayout, dst), userScratchpad(), cpuEngine());
    }

    // The layout the kernel for a batch of rows wants for this weight (the few-rows kernels read it too), learned
    // once per shape: describing a product takes tens of microseconds, and a model has hundreds of weights of a few
    // shapes.
    dnnl::memory::desc batchLayout() const {
        static std::mutex knownLock;
        static std::map<std::tuple<std::int64_t, std::int64_t, int>, dnnl::memory::desc> known;
        const std::tuple<std::int64_t, std::int64_t, int> key(K, N, omp_get_max_threads());
        {
            const std::lock_guard guard(knownLock);
            if (auto it = known.find(key); it != known.end()) return it->second;
        }
        const dnnl::memory::desc layout = describe(256, dnnl::memory::desc({K, N}, dt::s8, dnnl::memory::format_tag::any), N).weights_desc();
        const std::lock_guard guard(knownLock);
        return known.emplace(key, layout).first->second;
    }

    // The product of M rows with all N columns.
    Primitive primitive(std::int64_t M) const {
        const std::tuple<std::int64_t, int> key(M, omp_get_max_threads());
        const std::lock_guard guard(lock);
        if (auto it = primitives.find(key); it != primitives.end()) return it->second;
        if (primitives.size() >= kMostPrimitives) primitives.clear();
        // The weight's layout was fixed at load; a row count whose best kernel wants another takes one that reads
        // this layout.
        dnnl::matmul::primitive_desc pd = describe(M, dnnl::memory::desc({K, N}, dt::s8, dnnl::memory::format_tag::any), N);
        if (pd.weights_desc() != weightsDesc) pd = describe(M, weightsDesc, N);
        return primitives.emplace(key, Primitive{dnnl::matmul(pd), pd.scratchpad_desc()}).first->second;
    }

    void run(const Primitive& p, const std::uint8_t* u, std::int64_t M, const dnnl::memory& weightsMem, std::int64_t columns,
             std::int32_t* out) const {
        const dnnl::memory::desc src({M, K}, dt::u8, {K, 1}), dst({M, columns}, dt::s32, {columns, 1});
        dnnl::memory srcMem(src, cpuEngine(), const_cast<std::uint8_t*>(u)), dstMem(dst, cpuEngine(), out);
        dnnl::stream stream(cpuEngine());
        p.matmul.execute(stream, {{DNNL_ARG_SRC, srcMem},
                                  {DNNL_ARG_WEIGHTS, weightsMem},
                                  {DNNL_ARG_DST, dstMem},
                                  {DNNL_ARG_SCRATCHPAD, scratchpad(p.scratchpad)}});
        stream.wait();
    }

    // Sets the panels' depth when the reordered weight [K, N] is blocked as 16 x 64 x 4 (K, N, K) inside blocks of 64
    // rows of K, the blocks of one 64-column panel together and the panels one after the other.
    void findPanels() {
        const dnnl_memory_desc_t& d = weightsDesc.data;
        if (d.ndims != 2 || d.format_kind != dnnl_blocked || d.extra.flags != 0 || d.offset0 != 0) return;
        const dnnl_blocking_desc_t& b = d.format_desc.blocking;
        const std::int64_t depth = d.padded_dims[0];
        if (b.inner_nblks != 3 || b.inner_blks[0] != 16 || b.inner_idxs[0] != 0 || b.inner_blks[1] != 64 ||
            b.inner_idxs[1] != 1 || b.inner_blks[2] != 4 || b.inner_idxs[2] != 0)
            return;
        if (depth % 64 != 0 || d.padded_dims[1] % 64 != 0 || b.strides[0] != 64 * 64 || b.strides[1] != depth * 64) return;
        panelDepth = depth;
    }

    // The panels live in `memory` (the weight's part of an arena, in 2 MiB pages: a few hundred page faults for a
    // large model instead of tens of thousands, and fewer TLB misses while the few-rows kernels stream them).
    void bind(std::shared_ptr<std::uint8_t> memory) {
        buffer = std::move(memory);
        weights = dnnl::memory(weightsDesc, cpuEngine(), buffer.get());
        panels = reinterpret_cast<const std::int8_t*>(buffer.get());
    }

    // Writes 4 KiB units [first, last) of the panels at `out` from the stored rows (codes past K and N zero) and
    // adds each row's codes into codeSums[n]; unit u holds inputs [k0, k0 + 64) of panel u / (depth / 64), k0 =
    // (u % (depth / 64)) * 64. Both sides of a unit stay in L1: 64 bytes of each of its 64 rows (a whole unit is
    // transposed in registers where the CPU has the AVX-512 kernels; units at the weight's edges go a code at a
    // time). Several threads may fill units of one panel, so the sums are added atomically, once per panel and call.
    void packUnits(const std::shared_ptr<const void>& mapping, const std::int8_t* rows, std::int64_t rowBytes,
                   std::int32_t* codeSums, std::uint8_t* memory, std::int64_t first, std::int64_t last) const {
        auto* out = reinterpret_cast<std::int8_t*>(memory);
        const std::int64_t unitsPerPanel = panelDepth / 64;
        static const bool vectors = widestGemmKernels() == GemmKernels::avx512;
        bool streamed = false;
        std::int32_t sums[64] = {};
        std::int64_t current = first / unitsPerPanel;
        auto flush = [&] {
            const std::int64_t columns = std::clamp<std::int64_t>(N - current * 64, 0, 64);
            for (std::int64_t j = 0; j < columns; ++j) {
                std::atomic_ref(codeSums[current * 64 + j]).fetch_add(sums[j], std::memory_order_relaxed);
                sums[j] = 0;
            }
        };
        // Unit u of a panel is made of bytes [64 u, 64 u + 64) of the panel's rows (fewer past K).
        const PanelRows layout{N, rowBytes, 64, unitsPerPanel, [this](std::int64_t, std::int64_t a, std::int64_t b) {
                                   return std::pair(std::min(K, a * 64), std::min(K, b * 64));
                               }};
        readPanelRows(mapping, reinterpret_cast<const std::uint8_t*>(rows), layout, first, last,
                      [&](const RowWindow& window, std::int64_t u0, std::int64_t u1) {
            for (std::int64_t u = u0; u < u1; ++u) {
                const std::int64_t p = u / unitsPerPanel, k0 = (u % unitsPerPanel) * 64;
                if (p != current) {
                    flush();
                    current = p;
                }
                const std::int64_t columns = std::clamp<std::int64_t>(N - p * 64, 0, 64);
                const std::int64_t length = std::clamp<std::int64_t>(K - k0, 0, 64);
                std::int8_t* block = out + u * 64 * 64;
                if (vectors && length == 64 && columns == 64 && reinterpret_cast<std::uintptr_t>(block) % 64 == 0) {
                    packUnitAvx512(reinterpret_cast<const std::int8_t*>(window.row(p * 64, k0)), window.stride, block, sums);
                    streamed = true;
                    continue;
                }
                if (length < 64 || columns < 64) std::memset(block, 0, 64 * 64);
                for (std::int64_t j = 0; j < columns && length > 0; ++j) {
                    const auto* row = reinterpret_cast<const std::int8_t*>(window.row(p * 64 + j, k0));
                    std::int32_t sum = 0;
                    if (length == 64) {
                        for (std::int64_t q = 0; q < 16; ++q) std::memcpy(block + q * 256 + j * 4, row + q * 4, 4);
                        for (std::int64_t k = 0; k < 64; ++k) sum += row[k];
                    } else {
                        for (std::int64_t k = 0; k < length; ++k) {
                            block[(k / 4) * 256 + j * 4 + k % 4] = row[k];
                            sum += row[k];
                        }
                    }
                    sums[j] += sum;
                }
            }
        });
        flush();
        if (streamed) _mm_sfence();
    }
};

Int8Matmul::Int8Matmul(std::unique_ptr<State> state) : state_(std::move(state)) {}
Int8Matmul::~Int8Matmul() = default;

std::shared_ptr<const Int8Matmul> Int8Matmul::make(const std::int8_t* rows, std::int64_t rowBytes, std::int64_t N,
                                                   std::int64_t K, std::int32_t* codeSums, PanelArena* arena,
                                                   std::function<void()> consumed, std::shared_ptr<const void> mapping) {
    if (N <= 0 || K <= 0) return nullptr;
    try {
        auto state = std::make_unique<State>();
        state->N = N;
        state->K = K;
        state->weightsDesc = state->batchLayout();
        state->findPanels();
        // Where oneDNN's own layout is not panels and its products would saturate, the weight goes into panels
        // anyway: every product then reads them with our kernels, which make the exact integers on every CPU.
        if (state->panelDepth == 0 && !oneDnnIntegersExact()) {
            state->weightsDesc = dnnl::memory::desc({K, N}, dt::s8, dnnl::memory::format_tag::BA16a64b4a);
            state->findPanels();
        }
        if (state->panelDepth > 0) {
            std::fill(codeSums, codeSums + N, 0);
            const std::shared_ptr<Int8Matmul> matmul(new Int8Matmul(std::move(state)));
            // The arena keeps the product alive until it is filled.
            PanelArena own;
            PanelArena& into = arena ? *arena : own;
            into.add({matmul->bytes(), [matmul](std::shared_ptr<std::uint8_t> memory) { matmul->state_->bind(std::move(memory)); },
                      [matmul, mapping, rows, rowBytes, codeSums](std::uint8_t* memory, std::int64_t first, std::int64_t last) {
                          matmul->state_->packUnits(mapping, rows, rowBytes, codeSums, memory, first, last);
                      },
                      std::move(consumed)});
            if (!arena) own.fill();
            return matmul;
        }
        state->buffer = PanelArena::hugePages(state->weightsDesc.get_size());
        state->weights = dnnl::memory(state->weightsDesc, cpuEngine(), state->buffer.get());
        parallelForEach(N, N * K >= (1 << 16), [&](std::int64_t n) {
            std::int32_t sum = 0;
            for (std::int64_t k = 0; k < K; ++k) sum += rows[n * rowBytes + k];
            codeSums[n] = sum;
        });
        // The stored rows are the [K, N] weight read with strides (1, rowBytes).
        const dnnl::memory::desc stored({K, N}, dt::s8, {1, rowBytes});
        dnnl::memory source(stored, cpuEngine(), const_cast<std::int8_t*>(rows));
        dnnl::stream stream(cpuEngine());
        const dnnl::reorder::primitive_desc reorderDesc(source, state->weights, userScratchpad());
        dnnl::reorder(reorderDesc).execute(stream, {{DNNL_ARG_FROM, source},
                                                    {DNNL_ARG_TO, state->weights},
                                                    {DNNL_ARG_SCRATCHPAD, scratchpad(reorderDesc.scratchpad_desc())}});
        stream.wait();
        if (consumed) consumed();
        return std::shared_ptr<const Int8Matmul>(new Int8Matmul(std::move(state)));
    } catch (const dnnl::error&) {
        return nullptr;
    }
}

void Int8Matmul::multiply(const std::uint8_t* u, std::int64_t M, std::int32_t* out) const {
    if (M <= 0) return;
    const State& s = *state_;
    try {
        s.run(s.primitive(M), u, M, s.weights, s.N, out);
    } catch (const dnnl::error& e) {
        throw MLModelError(MLModelError::Kind::predictionFailed,
                           std::string("integer matrix product failed (oneDNN: ") + e.what() + ")");
    }
}

std::size_t Int8Matmul::bytes() const { return state_->weightsDesc.get_size(); }

const std::int8_t* Int8Matmul::panels() const { return state_->panels; }

std::int64_t Int8Matmul::panelDepth() const { return state_->panelDepth; }

} // namespace coreml::mil
