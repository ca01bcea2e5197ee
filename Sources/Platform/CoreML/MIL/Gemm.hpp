// Matrix products: row-major single-precision C = A·B (+ beta·C) through oneDNN's dnnl_sgemm, and products with a
// weight prepared at load (PackedWeight) through our own kernels for few rows and a panel-wise path for many.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace coreml::mil {

struct PackedWeight;

// Products of at most this many multiplications go to KernelSet::smallProduct.
inline constexpr std::int64_t kSmallProductMacs = std::int64_t{1} << 18;

// A is M×K (or K×M when transA), B is K×N (or N×K when transB); leading dimensions in elements.
void sgemm(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
           const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc);

// What a product's outputs pass through before they are stored: nothing, relu (v > 0 ? v : 0) or silu (v ·
// sigmoid(v), VectorMath's vsilu: the same values the silu op gives).
enum class Activation { none, relu, silu };

// What keeps a product's x and bias as they are after it returns, when the caller has that: the few-row
// products, whose pieces may run again on a thread the system held up past the loop's end, then read them in
// place instead of copying them. Leave an owner empty for storage that may be written once the product
// returns (an array on loan from the caller: see LoanedStorage). y's owner, when given, says that only products
// read y: a many-row integer product then leaves its rows' largest magnitudes for them (found by x's owner).
struct ProductInputs {
    std::shared_ptr<const void> x, bias, y = nullptr;
};

// The deleter of a value's storage that is a caller's array read in place: the runtime holds the array, but the
// caller may write it again once the prediction returns.
struct LoanedStorage {
    std::shared_ptr<const void> array;
    void operator()(void*) const {}
};

// A value's storage as a product's owner (values are never written once made): empty for a caller's array on loan.
inline std::shared_ptr<const void> productOwner(const std::shared_ptr<void>& storage) {
    return std::get_deleter<LoanedStorage>(storage) ? std::shared_ptr<const void>() : std::shared_ptr<const void>(storage);
}

// Products of at most this many rows run on the few-row kernels.
inline constexpr std::int64_t kFewRows = 32;

// Values a product adds to its outputs after the activation: y = values + factor · y, the product by the factor
// rounded before the sum, as a mul and then an add round them (a factor of 1 leaves y as it is). `values` has
// y's rows; none: nothing is added.
struct Residual {
    const float* values = nullptr;
    float factor = 1.0f;
};

// out[M, N] = residual.values + residual.factor · y, row by row (out may be y).
void addResidual(const float* y, std::int64_t M, std::int64_t N, const Residual& residual, float* out);

// y[M, N] = act(x[M, K] · wᵀ (+ bias[N] when bias is not null)), then the residual added; x and y are contiguous
// rows. `manyRows`: the rows are part of a product of more rows than the few-row kernels take (RowMemo's), and
// integer products take them as such, so that each row's result has the bits it has in the whole product.
void weightProduct(const float* x, std::int64_t M, const PackedWeight& w, const float* bias, float* y,
                   Activation act = Activation::none, const ProductInputs& owners = {}, bool manyRows = false,
                   const Residual& residual = {});

// Rows of K values quantised once, ahead of the many-row integer products over panels `depth` deep that read them,
// as weightProduct quantises its input (one digit): row m's codes at codes[m * depth, + K), its scale and the sum
// of its codes. `values` writes the rows themselves as fp32 [M, K], for a product that takes another path.
struct QuantizedInput {
    std::int64_t M = 0, K = 0, depth = 0;
    int kernels = 0; // the kernel set that quantised the rows (a GemmKernels)
    std::uint8_t* codes = nullptr;
    std::vector<float> scales;
    std::vector<std::int32_t> sums;
    std::function<void(float*)> values;

    // Room for M rows of K values, `depth` apart, to be quantised with the current kernel set.
    QuantizedInput(std::int64_t M, std::int64_t K, std::int64_t depth);
    // Row m quantised from its K values.
    void quantizeRow(std::int64_t m, const float* row);

private:
    std::shared_ptr<void> buffer_;
};

// The deleter of a value's storage that holds quantised rows instead of floats (the planner's layer_norm whose
// result only such products read): the storage is never read as floats, only through quantizedInput.
struct QuantizedStorage {
    std::shared_ptr<const QuantizedInput> input;
    void operator()(void*) const {}
};

// The quantised rows a value's storage holds; null for a value of floats.
inline const QuantizedInput* quantizedInput(const std::shared_ptr<void>& storage) {
    const auto* held = std::get_deleter<QuantizedStorage>(storage);
    return held ? held->input.get() : nullptr;
}

// Whether the many-row integer product of M rows by w quantises them as `in` holds them (quantizedProduct then
// gives its bits); otherwise the product needs the rows' values.
bool takesQuantized(const QuantizedInput& in, const PackedWeight& w);

// y[M, N] = act(x · wᵀ + bias) with the residual added, from the rows x was quantised into (takesQuantized holds):
// the bits weightProduct gives for x. owners: as weightProduct's (x's is not read).
void quantizedProduct(const QuantizedInput& in, const PackedWeight& w, const float* bias, float* y,
                      Activation act = Activation::none, const ProductInputs& owners = {}, const Residual& residual = {});

// y1[M, N1] = x1 · w1ᵀ (+ bias1) and y2[M, N2] = x2 · w2ᵀ (+ bias2), with the bits of two weightProduct calls;
// where both are few-row integer products over panels, their pieces go in one loop (the threads are handed
// work once, not twice: an lstm step's input and recurrent products).
void weightProductPair(const float* x1, const PackedWeight& w1, const float* bias1, float* y1, const float* x2,
                       const PackedWeight& w2, const float* bias2, float* y2, std::int64_t M);

// One product of a group that weightProducts runs as one loop: y[M, N] = x[M, K] · wᵀ (+ bias), then the residual
// added. `manyRows`: as weightProduct's (the rows are part of a many-row product, RowMemo's, and keep its bits).
struct GroupedProduct {
    const float* x;
    std::int64_t M;
    const PackedWeight* w;
    const float* bias;
    float* y;
    bool manyRows = false;
    Residual residual{};
};

// Whether weightProducts takes M rows by w (with `manyRows` as the product would have it); otherwise the product
// goes to weightProduct alone.
bool groupTakes(const PackedWeight& w, std::int64_t M, bool manyRows);

// Every product of `group` (each one groupTakes takes), with the bits weightProduct gives each alone, their pieces
// in one loop: the threads are handed work once, and wait at one end, for products whose inputs are all ready
// together (an attention's queries, keys and values).
// `beside`: other work run in the same loop, before the panels, on whichever threads take it: pieces [0, count)
// of it, body(context, begin, end) for a range of them (a row memo's compares and copies of rows kept from the call
// before).
struct GroupedWork {
    std::int64_t pieces = 0;
    void (*body)(void* context, std::int64_t begin, std::int64_t end) = nullptr;
    void* context = nullptr;
};
void weightProducts(const std::vector<GroupedProduct>& group, const std::vector<GroupedWork>& beside = {});

// The products of a group (each one groupTakes takes), with weightProducts' bits, handed to the pool's workers
// while the caller goes on (DetachedLoop): products whose results are wanted only later, such as the recurrent
// products of a decoder's next step. start() quantises the rows at once (x may change once it returns), into room
// of its own; each y is written, and must stay, until wait() returns, which it does once they are made (false: they
// were not). Where no workers can take them, start() makes them itself. Destroying it waits. `keep`: what holds the
// weights (each w) while they are read, let go once the products are made.
class DetachedProducts {
public:
    DetachedProducts();
    ~DetachedProducts();
    DetachedProducts(const DetachedProducts&) = delete;
    DetachedProducts& operator=(const DetachedProducts&) = delete;

    // Waits for the products started before, then starts `group`'s.
    void start(std::span<const GroupedProduct> group, std::initializer_list<std::shared_ptr<const void>> keep);
    bool wait();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// y[M, N] = act(x[M, K] · w1ᵀ + bias1) · w2ᵀ + bias2 (each bias zero when null), then the residual added, with the
// bits of weightProduct taking the two products in turn (act in the first, the residual in the second). Where both
// are many-row integer products over the weights' panels (on one thread only from 2^21 hidden values, and on at
// most four) it runs them a block of rows at a time, each block's hidden rows made, quantised and multiplied while
// they are in cache (never written whole), and returns true; otherwise it does nothing and returns false. owners:
// as weightProduct's, y's for the result.
// `quantized`: x's rows as they were quantised for w1 (x may then be null), used where takesQuantized holds.
bool feedForwardProduct(const float* x, std::int64_t M, const PackedWeight& w1, const float* bias1, Activation act,
                        const PackedWeight& w2, const float* bias2, float* y, const ProductInputs& owners = {},
                        const Residual& residual = {}, const QuantizedInput* quantized = nullptr);

// The kernel set of weightProduct: the widest the CPU runs, unless ONDREL_GEMM_KERNELS names one ("scalar",
// "avx2", "avx512"); a named set the CPU cannot run falls back to the widest it can.
enum class GemmKernels { scalar, avx2, avx512 };
GemmKernels gemmKernels();
// The widest set the CPU runs, whatever ONDREL_GEMM_KERNELS names.
GemmKernels widestGemmKernels();

} // namespace coreml::mil
