#include "Platform/CoreML/MIL/Int8Matmul.hpp"

#include "Platform/CoreML/MLModelError.hpp"

#include <dnnl.hpp>
#include <map>
#include <mutex>
#include <string>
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

} // namespace

struct Int8Matmul::State {
    std::int64_t N = 0, K = 0;
    dnnl::memory::desc weightsDesc;
    dnnl::memory weights;
    mutable std::mutex lock;
    struct Primitive {
        dnnl::matmul matmul;
        dnnl::memory::desc scratchpad;
    };
    mutable std::map<std::int64_t, Primitive> primitives;

    dnnl::matmul::primitive_desc describe(std::int64_t M, const dnnl::memory::desc& weightsLayout) const {
        const dnnl::memory::desc src({M, K}, dt::u8, {K, 1}), dst({M, N}, dt::s32, {N, 1});
        return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weightsLayout, dst), userScratchpad(), cpuEngine());
    }

    Primitive primitive(std::int64_t M) const {
        const std::lock_guard guard(lock);
        if (auto it = primitives.find(M); it != primitives.end()) return it->second;
        if (primitives.size() >= kMostPrimitives) primitives.clear();
        // The weight's layout was fixed at load; a row count whose best kernel wants another takes one that
        // reads this layout.
        const dnnl::memory::desc any({K, N}, dt::s8, dnnl::memory::format_tag::any);
        auto pd = describe(M, any);
        if (pd.weights_desc() != weightsDesc) pd = describe(M, weightsDesc);
        return primitives.emplace(M, Primitive{dnnl::matmul(pd), pd.scratchpad_desc()}).first->second;
    }
};

Int8Matmul::Int8Matmul(std::unique_ptr<State> state) : state_(std::move(state)) {}
Int8Matmul::~Int8Matmul() = default;

std::shared_ptr<const Int8Matmul> Int8Matmul::make(const std::int8_t* rows, std::int64_t rowBytes, std::int64_t N,
                                                   std::int64_t K) {
    if (N <= 0 || K <= 0) return nullptr;
    try {
        auto state = std::make_unique<State>();
        state->N = N;
        state->K = K;
        // The layout the kernel for a batch of rows wants; the few-rows kernels read it too.
        const dnnl::memory::desc any({K, N}, dt::s8, dnnl::memory::format_tag::any);
        const auto pd = state->describe(256, any);
        state->weightsDesc = pd.weights_desc();
        state->weights = dnnl::memory(state->weightsDesc, cpuEngine());
        // The stored rows are the [K, N] weight read with strides (1, rowBytes).
        const dnnl::memory::desc stored({K, N}, dt::s8, {1, rowBytes});
        dnnl::memory source(stored, cpuEngine(), const_cast<std::int8_t*>(rows));
        dnnl::stream stream(cpuEngine());
        const dnnl::reorder::primitive_desc reorderDesc(source, state->weights, userScratchpad());
        dnnl::reorder(reorderDesc).execute(stream, {{DNNL_ARG_FROM, source},
                                                    {DNNL_ARG_TO, state->weights},
                                                    {DNNL_ARG_SCRATCHPAD, scratchpad(reorderDesc.scratchpad_desc())}});
        stream.wait();
        return std::shared_ptr<const Int8Matmul>(new Int8Matmul(std::move(state)));
    } catch (const dnnl::error&) {
        return nullptr;
    }
}

void Int8Matmul::multiply(const std::uint8_t* u, std::int64_t M, std::int32_t* out) const {
    if (M <= 0) return;
    const State& s = *state_;
    try {
        const State::Primitive p = s.primitive(M);
        const dnnl::memory::desc src({M, s.K}, dt::u8, {s.K, 1}), dst({M, s.N}, dt::s32, {s.N, 1});
        dnnl::memory srcMem(src, cpuEngine(), const_cast<std::uint8_t*>(u)), dstMem(dst, cpuEngine(), out);
        dnnl::stream stream(cpuEngine());
        p.matmul.execute(stream, {{DNNL_ARG_SRC, srcMem},
                                  {DNNL_ARG_WEIGHTS, s.weights},
                                  {DNNL_ARG_DST, dstMem},
                                  {DNNL_ARG_SCRATCHPAD, scratchpad(p.scratchpad)}});
        stream.wait();
    } catch (const dnnl::error& e) {
        throw MLModelError(MLModelError::Kind::predictionFailed,
                           std::string("integer matrix product failed (oneDNN: ") + e.what() + ")");
    }
}

std::size_t Int8Matmul::bytes() const { return state_->weightsDesc.get_size(); }

} // namespace coreml::mil
