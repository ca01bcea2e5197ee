#include "Platform/CoreML/MIL/Int8Matmul.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <cstring>
#include <dnnl.hpp>
#include <sys/mman.h>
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

// Memory for the reordered weight: whole 2 MiB pages where the system gives them (a few hundred page faults for a
// large model instead of tens of thousands, and fewer TLB misses while the few-rows kernels stream the panels).
std::shared_ptr<std::uint8_t> hugePageBuffer(std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t size = (bytes + kHuge - 1) / kHuge * kHuge, mapped = size + kHuge;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* base = static_cast<std::uint8_t*>(p);
    auto* start = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) / kHuge * kHuge);
    if (start > base) ::munmap(base, static_cast<std::size_t>(start - base));
    if (const std::size_t tail = static_cast<std::size_t>(base + mapped - (start + size))) ::munmap(start + size, tail);
    ::madvise(start, size, MADV_HUGEPAGE);
    return std::shared_ptr<std::uint8_t>(start, [size](std::uint8_t* q) { ::munmap(q, size); });
}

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

    // Fills the panels from the stored rows (codes past K and N zero), the panels shared among the threads; sums
    // each row's codes into codeSums[n] on the way. A panel is written 64 inputs (4 KiB) at a time, from the 64
    // bytes of each of its rows that they hold: both sides stay in L1.
    void packPanels(const std::int8_t* rows, std::int64_t rowBytes, std::int32_t* codeSums) {
        auto* out = static_cast<std::int8_t*>(weights.get_data_handle());
        const std::int64_t depth = panelDepth;
        parallelForEach((N + 63) / 64, N * K >= (1 << 16), [&](std::int64_t p) {
            const std::int64_t columns = std::min<std::int64_t>(64, N - p * 64);
            std::int32_t sums[64] = {};
            for (std::int64_t k0 = 0; k0 < depth; k0 += 64) {
                std::int8_t* block = out + p * depth * 64 + k0 * 64;
                const std::int64_t length = std::clamp<std::int64_t>(K - k0, 0, 64);
                if (length < 64 || columns < 64) std::memset(block, 0, 64 * 64);
                for (std::int64_t j = 0; j < columns; ++j) {
                    const std::int8_t* row = rows + (p * 64 + j) * rowBytes + k0;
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
            for (std::int64_t j = 0; j < columns; ++j) codeSums[p * 64 + j] = sums[j];
        });
        panels = out;
    }
};

Int8Matmul::Int8Matmul(std::unique_ptr<State> state) : state_(std::move(state)) {}
Int8Matmul::~Int8Matmul() = default;

std::shared_ptr<const Int8Matmul> Int8Matmul::make(const std::int8_t* rows, std::int64_t rowBytes, std::int64_t N,
                                                   std::int64_t K, std::int32_t* codeSums) {
    if (N <= 0 || K <= 0) return nullptr;
    try {
        auto state = std::make_unique<State>();
        state->N = N;
        state->K = K;
        // The layout the kernel for a batch of rows wants; the few-rows kernels read it too.
        const dnnl::memory::desc any({K, N}, dt::s8, dnnl::memory::format_tag::any);
        const auto pd = state->describe(256, any, N);
        state->weightsDesc = pd.weights_desc();
        state->buffer = hugePageBuffer(state->weightsDesc.get_size());
        if (!state->buffer) return nullptr;
        state->weights = dnnl::memory(state->weightsDesc, cpuEngine(), state->buffer.get());
        state->findPanels();
        if (state->panelDepth > 0) {
            state->packPanels(rows, rowBytes, codeSums);
        } else {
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
        }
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
