#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/Accelerate/VectorMath.hpp"

#include "Platform/CoreML/MIL/GemmAmxDigits.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/GemmLarge.hpp"
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/Int8Matmul.hpp"
#include "Platform/CoreML/MIL/Int8WordProducts.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"
#include "Platform/CoreML/MIL/Tensor.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/Foundation/Environment.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <dnnl.h>
#include <immintrin.h>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace coreml::mil {

namespace {

// out[j] = values[j] + factor · in[j] for j < count (out may be in): the product rounded before the sum, as the
// graph's mul then add round it.
void addResidualRun(const float* in, const float* values, float factor, std::int64_t count, float* out) {
    for (std::int64_t j = 0; j < count; ++j) {
        const float scaled = in[j] * factor;
        out[j] = values[j] + scaled;
    }
}

// Whether the CPU has PREFETCHW.
bool canRequestForWriting() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("prfchw") != 0;
    }();
    return has;
}

// Products of at most this many rows run as dot products over the weight rows (as stored, or widened a run at a
// time); more rows widen panels of the weight and hand them to oneDNN.
constexpr std::int64_t kSkinnyRows = kFewRows;
// Most elements of a weight row widened at once (kNR rows of them in L1).
constexpr std::int64_t kPanel = 4096;
// Bytes of the input rows' run that the few-rows kernels keep in L1 (the rest of L1 holds the widened weights).
constexpr std::int64_t kInputRunBytes = 24 << 10;
// Most weight rows one thread takes at a time.
constexpr std::int64_t kTaskRows = 32;
// Below this many weight elements a product runs on the calling thread.
constexpr std::int64_t kParallelElements = 1 << 16;
// A few-row integer product over the panels is shared among the threads from this many multiplications (rows
// times weight elements), but for one of fewer than kShareIntegerElements weight elements while the pool reports
// its loops held up. Below it, handing the pieces out and joining them costs more than the threads save: a
// transducer joint's one-row products of 640 x 640 and 1025 x 640 took 23 µs a call shared on 4 threads (half
// the time of each thread idle), 12-17 µs on the calling thread; the 2 x 1.6M-element LSTM step 73 µs on one
// thread, 42 µs shared.
// Its loop is not redoable, so the caller waits for every piece begun, and on a busy machine a worker stopped by
// the system mid-piece holds it up: the real-size dictation chunk on 4 threads at load 11-14 spent 22-23 ms in
// decoding with its 1.6M-element LSTM products shared, 7-9 ms with them on the calling thread (one thread: 7.4
// ms). On a quieter one (load 6-8) sharing them, with the workers kept awake from one prediction to the next,
// took a decoder step from 0.24 to 0.13 ms on 4 threads.
constexpr std::int64_t kShareIntegerMacsQuiet = std::int64_t{1} << 20;
constexpr std::int64_t kShareIntegerElements = std::int64_t{1} << 21;
// Input rows of at least this many elements in all are quantised by the threads together, a row each: the calling
// thread alone took 10-23 µs for a conformer's 7 rows of 4,096 on 4 threads (the rows come from the other
// threads' caches), 7-10 µs shared.
constexpr std::int64_t kShareQuantizeElements = std::int64_t{1} << 14;
// Most 64-column panels of an integer product one task takes when the threads share the product.
constexpr std::int64_t kTaskPanels = 4;
// A one-row product of this many weight elements or more that runs on its caller alone is split with a detached
// loop's lane when one is open (runBesideLane); smaller ones stay whole. A transducer joint's products of 640 x 640
// and 1025 x 640 took 15 µs a token on the caller beside a decoder's detached recurrent products on 8 threads;
// split three ways, a decoder's tokens (step and joint) took 5-10% less.
constexpr std::int64_t kLaneElements = std::int64_t{1} << 18;
// Most panels one call of the panel kernel takes on a thread of its own (the products of up to kSkinnyRows rows,
// 512 KiB, stay in L2 for their rescale).
constexpr std::int64_t kRunPanels = 64;
// Most rows of a block of a feed-forward pair's rows (feedForwardProduct): 30 rows' hidden values of 4,096
// (480 KiB) stay in L2 from the first product through their quantisation into the second.
constexpr std::int64_t kFeedForwardBlockRows = 30;
// Fewest hidden values of a feed-forward pair taken in blocks on one thread: as many as the first product alone
// would write past the caches (GemmLarge's streamed results), which the second then reads back from memory. Fewer
// stay in the caches between the two products, which then read each weight once instead of once a block: a
// 188-row pair of 1,024 -> 4,096 -> 1,024 measured 0.98-1.07 of the two products apart in blocks on one thread
// (0.87-0.90 on four).
constexpr std::int64_t kFeedForwardOneThreadHidden = std::int64_t{1} << 21;
// Most threads that share a feed-forward pair's blocks: each thread reads both weights once a block (from L3 once
// the first block has read them), so more threads read them more often; measured on up to eight (eight: the
// 750-row stack 0.88-0.98 of the products apart, ten minutes of TDT 0.95-0.99). More threads share the products
// apart, which read each weight once.
constexpr int kFeedForwardMostThreads = 8;

std::int64_t roundUp(std::int64_t v, std::int64_t m) { return (v + m - 1) / m * m; }

// `count` zeros, the offsets of a weight that has none: one block for the process, grown when a wider weight asks
// and never given back (products on other threads may be reading it), so a product need not make its own.
const float* zeroOffsets(std::int64_t count) {
    struct Block {
        std::unique_ptr<float[]> zeros;
        std::int64_t count;
    };
    static std::atomic<const Block*> widest{nullptr};
    const Block* block = widest.load(std::memory_order_acquire);
    if (block && block->count >= count) return block->zeros.get();
    static std::mutex growing;
    const std::lock_guard guard(growing);
    block = widest.load(std::memory_order_relaxed);
    if (block && block->count >= count) return block->zeros.get();
    static std::vector<std::unique_ptr<Block>> blocks; // every block made, each kept for the process's life
    const std::int64_t wider = std::max<std::int64_t>({count, 4096, block ? 2 * block->count : 0});
    blocks.push_back(
        std::make_unique<Block>(Block{std::make_unique<float[]>(static_cast<std::size_t>(wider)), wider}));
    widest.store(blocks.back().get(), std::memory_order_release);
    return blocks.back()->zeros.get();
}

// Whether a few-row integer product of `rows` rows over `weightElements` codes is shared among the threads.
bool shareFewRowInt8(std::int64_t rows, std::int64_t weightElements) {
    return parallelThreads() > 1 && (weightElements >= kShareIntegerElements ||
                                     (rows * weightElements >= kShareIntegerMacsQuiet && !parallelLoopsHeldUp()));
}

// Weight rows per task: fewer than kTaskRows when that would leave too few tasks to balance among the threads
// (one the system runs late then holds back only a small share).
std::int64_t taskRows(std::int64_t N) {
    return std::clamp<std::int64_t>(roundUp(N / (8 * parallelThreads()), gemm::kNR), gemm::kNR, kTaskRows);
}

void scalarWiden(const PackedWeight& w, std::int64_t n, std::int64_t k0, std::int64_t count, float* out) {
    w.rowReference(n, k0, count, out);
}

void scalarDot(const float* x, std::int64_t ldx, int rows, const float* w, std::int64_t ldw, int cols, std::int64_t length,
               float* y, std::int64_t ldy) {
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < cols; ++j) {
            float s = 0.0f;
            for (std::int64_t k = 0; k < length; ++k) s += x[r * ldx + k] * w[j * ldw + k];
            y[r * ldy + j] += s;
        }
}

void scalarBytesDot(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* q, std::int64_t ldq, int cols,
                    std::int64_t length, std::int32_t* out, std::int64_t ldo) {
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < cols; ++j) {
            std::int32_t s = 0;
            for (std::int64_t k = 0; k < length; ++k) s += static_cast<std::int32_t>(u[r * ldu + k]) * q[j * ldq + k];
            out[r * ldo + j] = s;
        }
}

const gemm::KernelSet& kernelSet(GemmKernels k) {
    switch (k) {
    case GemmKernels::avx512: return gemm::avx512Kernels();
    case GemmKernels::avx2: return gemm::avx2Kernels();
    default: return gemm::scalarKernels();
    }
}

void initRows(float* y, std::int64_t M, std::int64_t N, const float* bias) {
    for (std::int64_t m = 0; m < M; ++m) {
        if (bias) std::memcpy(y + m * N, bias, static_cast<std::size_t>(N) * 4);
        else std::memset(y + m * N, 0, static_cast<std::size_t>(N) * 4);
    }
}

// y = act(bias + x · wᵀ): each task computes its own columns of y, from the bias through the activation, so
// neither is a pass of the calling thread alone between the loops.
void skinnyProduct(const gemm::KernelSet& ks, const float* x, std::int64_t M, const PackedWeight& w, const float* bias,
                   Activation act, float* y, const ProductInputs& owners) {
    if (gemm::amxDigitsProductRuns(ks, w, M) && gemm::amxDigitsProduct(x, M, w, bias, act, y)) return;
    const std::int64_t N = w.N, K = w.K, Kp = roundUp(K, gemm::kAlign);
    // Rows the set's dotStored reads (fp32, fp16, 8-bit codes with a scale per row) are read where they are
    // stored, converted in registers, but for a last run shorter than a dot length; without dotStored (the
    // scalar set) fp32 rows whose length is already a dot length still are.
    const bool stored = ks.dotStored && gemm::readsStored(w);
    // Column panels go to the set's panel kernel, a panel per task; a set without one widens their rows.
    const bool panels = w.columnPanels() && ks.dotPanels;
    const bool inPlace = !stored && w.form == PackedWeight::Form::fp32 && Kp == K && w.rowBytes % 4 == 0;
    // A run of the input rows stays in L1 while the task's weight rows pass over it; rows read in place for one
    // block of input rows are read whole instead (the inputs from L2): a few long streams from memory, requested
    // ahead by the stored-row kernels, rather than short runs of many rows.
    // Column panels a set widens are summed over runs of the panel kernels' length whatever M (each run's sum
    // added to y), as their promise of the same bits for a row whatever rows come with it asks.
    const std::int64_t Kc =
        w.columnPanels()                         ? gemm::kPanelRun
        : (inPlace || stored) && M <= ks.maxRows ? std::min(Kp, kPanel)
                                                 : std::clamp<std::int64_t>(kInputRunBytes / (4 * M) / gemm::kAlign * gemm::kAlign, 256, kPanel);
    const std::int64_t rowsPerTask = panels ? PackedWeight::kPanelColumns : taskRows(N), tasks = (N + rowsPerTask - 1) / rowsPerTask;
    // Weight rows taken together: as many as one dotStored call reads, the widened ones kNR at a time.
    const std::int64_t step = stored ? ks.storedCols : gemm::kNR;
    // Task t into out (M rows of rowsPerTask columns, ldo apart), from xp (M rows Kp long, padded with zeros)
    // and b (null for none); stops between weight rows once stop() says so.
    const auto task = [set = &ks, M, N, K, Kp, Kc, rowsPerTask, step, stored, inPlace, panels, act](
                          const PackedWeight& w, std::int64_t t, const float* xp, const float* b, float* out, std::int64_t ldo,
                          const PieceStop& stop) {
        const gemm::KernelSet& ks = *set;
        alignas(64) float buffer[gemm::kNR * kPanel];
        const std::int64_t nBegin = t * rowsPerTask, nEnd = std::min(N, nBegin + rowsPerTask);
        const auto columns = static_cast<std::size_t>(nEnd - nBegin) * 4;
        for (std::int64_t m = 0; m < M; ++m) {
            if (b) std::memcpy(out + m * ldo, b + nBegin, columns);
            else std::memset(out + m * ldo, 0, columns);
        }
        if (panels && !stop()) ks.dotPanels(xp, Kp, M, w, nBegin / PackedWeight::kPanelColumns, out, ldo);
        for (std::int64_t k0 = 0; k0 < (panels ? 0 : Kp); k0 += Kc) {
            const std::int64_t length = std::min(Kc, Kp - k0);
            // Of this run, [k0, k0 + direct) is read as stored, the rest widened.
            const std::int64_t direct = stored ? std::min(length, (K - k0) / gemm::kAlign * gemm::kAlign) : 0;
            const std::int64_t kw = k0 + direct, widened = length - direct;
            for (std::int64_t nb = nBegin; nb < nEnd; nb += step) {
                if (stop()) return;
                const std::int64_t nbEnd = std::min(nEnd, nb + step);
                float* const o = out + (nb - nBegin);
                if (direct > 0)
                    for (std::int64_t m0 = 0; m0 < M; m0 += ks.maxRows) {
                        const int rows = static_cast<int>(std::min<std::int64_t>(ks.maxRows, M - m0));
                        ks.dotStored(xp + m0 * Kp + k0, Kp, rows, w, nb, static_cast<int>(nbEnd - nb), k0, direct, o + m0 * ldo, ldo);
                    }
                if (widened == 0) continue;
                for (std::int64_t n0 = nb; n0 < nbEnd; n0 += gemm::kNR) {
                    const int cols = static_cast<int>(std::min<std::int64_t>(gemm::kNR, nbEnd - n0));
                    const float* wp = buffer;
                    std::int64_t ldw = Kc;
                    if (inPlace) {
                        wp = reinterpret_cast<const float*>(w.data + n0 * w.rowBytes) + kw;
                        ldw = w.rowBytes / 4;
                    } else {
                        const std::int64_t real = std::min(widened, K - kw);
                        for (int j = 0; j < cols; ++j) {
                            float* row = buffer + j * Kc;
                            ks.widen(w, n0 + j, kw, real, row);
                            std::fill(row + real, row + widened, 0.0f);
                        }
                    }
                    for (std::int64_t m0 = 0; m0 < M; m0 += ks.maxRows) {
                        const int rows = static_cast<int>(std::min<std::int64_t>(ks.maxRows, M - m0));
                        ks.dot(xp + m0 * Kp + kw, Kp, rows, wp, ldw, cols, widened, out + (n0 - nBegin) + m0 * ldo, ldo);
                    }
                }
            }
        }
        if (act == Activation::relu)
            for (std::int64_t m = 0; m < M; ++m)
                for (float* v = out + m * ldo; v < out + m * ldo + (nEnd - nBegin); ++v) *v = *v > 0.0f ? *v : 0.0f;
    };
    const bool share = N * K >= kParallelElements;
    // The input rows into dst, each padded with zeros to the dot length (the widened weight rows are padded the
    // same way).
    const auto padRows = [&](float* dst) {
        for (std::int64_t m = 0; m < M; ++m) {
            std::memcpy(dst + m * Kp, x + m * K, static_cast<std::size_t>(K) * 4);
            std::fill(dst + m * Kp + K, dst + (m + 1) * Kp, 0.0f);
        }
    };
    // Shared loops whose weight lives as long as a copy of it does run redoably: a task held up by a thread the
    // system has stopped is run again by an idle one. Since a stopped run may go on after this returns, each run
    // holds its own copy of the weight's description and reads inputs that stay as they are: x and the bias in
    // place when the caller gave their owners (and x needs no padding), else a copy of them (padded), unless
    // that is too large beside the weight rows to be worth it (the plain loop then). A run writes its own
    // scratch, and only the run kept is copied into y.
    const bool inPlaceInputs = owners.x && (!bias || owners.bias) && Kp == K;
    if (share && w.owner && (inPlaceInputs || 32 * M * Kp <= N * w.rowBytes)) {
        const auto publish = [&](std::int64_t t, const float* out) {
            const std::int64_t nBegin = t * rowsPerTask, columns = std::min(N, nBegin + rowsPerTask) - nBegin;
            for (std::int64_t m = 0; m < M; ++m)
                std::memcpy(y + m * N + nBegin, out + m * rowsPerTask, static_cast<std::size_t>(columns) * 4);
        };
        if (inPlaceInputs) {
            auto run = [task, weight = w, x, bias, owners, rowsPerTask](std::int64_t t, const float*, float* out, PieceStop stop) {
                task(weight, t, x, bias, out, rowsPerTask, stop);
            };
            static_assert(sizeof(run) <= RedoablePiece::kInlineBytes, "held in place, without an allocation per loop");
            parallelForRedoable(tasks, 0, [](float*) {}, M * rowsPerTask, std::move(run), publish);
            return;
        }
        const std::int64_t biasAt = M * Kp;
        const auto fill = [&](float* inputs) {
            padRows(inputs);
            if (bias) std::memcpy(inputs + biasAt, bias, static_cast<std::size_t>(N) * 4);
        };
        const bool hasBias = bias != nullptr;
        auto run = [task, weight = w, biasAt, hasBias, rowsPerTask](std::int64_t t, const float* inputs, float* out, PieceStop stop) {
            task(weight, t, inputs, hasBias ? inputs + biasAt : nullptr, out, rowsPerTask, stop);
        };
        static_assert(sizeof(run) <= RedoablePiece::kInlineBytes, "held in place, without an allocation per loop");
        parallelForRedoable(tasks, M * Kp + (bias ? N : 0), fill, M * rowsPerTask, std::move(run), publish);
        return;
    }
    std::vector<float> padded;
    const float* xp = x;
    if (Kp != K) {
        padded.resize(static_cast<std::size_t>(M * Kp));
        padRows(padded.data());
        xp = padded.data();
    }
    // Carried work may go on past this loop on another thread: nothing here is the thread's own.
    parallelForEach(
        tasks, share, [&](std::int64_t t) { task(w, t, xp, bias, y + t * rowsPerTask, N, PieceStop(nullptr)); }, true);
}

// The code row of digit `digit` (0 the high one) of input row m of M quantised in `digits` digits: the rows go
// in blocks of kPanelMaxRows / digits, each block's high digits then its low ones, so that one panel-kernel
// call reads a whole block.
std::int64_t codeRow(std::int64_t m, std::int64_t M, int digits, int digit) {
    const std::int64_t blockRows = gemm::kPanelMaxRows / digits, m0 = m / blockRows * blockRows;
    return digits * m0 + digit * std::min(blockRows, M - m0) + (m - m0);
}

// The inverse of a row's scale for its largest magnitude `amax` (zero for a row of zeros or a non-finite one).
float quantizeInverse(float amax) { return amax > 0.0f && std::isfinite(amax) ? 127.0f / amax : 0.0f; }

// One row of K values quantised in one digit into u, its scale into a and its code sum into pSum.
void quantizeOneRow(const gemm::KernelSet& ks, const float* row, std::int64_t K, float amax, std::uint8_t* u, float* a,
                    std::int32_t* pSum) {
    *a = amax / 127.0f;
    *pSum = ks.quantize(row, K, quantizeInverse(amax), u);
}

// Row m of x [M, K] quantised to 8 bits with its own scale, in `digits` code rows of u (ldu apart; two digits in
// codeRow's order): the code rows' scales into a and their code sums into pSum. `maxima`: the rows' largest
// magnitudes when known, else null (found here).
// `requestNext`, for a thread that reads the rows from the other cores' caches (RowsToCode): the row is coded a
// piece at a time, each piece requesting the next row's lines of the same inputs, so that the coding hides the
// reads rather than following them (a conformer's ff_out rows, 7 x 4,096, on 8 threads took ~15% less time so).
// The codes and sums are the same either way (integer sums; each code from its own input).
void quantizeRow(const gemm::KernelSet& ks, const float* x, std::int64_t M, std::int64_t K, int digits, const float* maxima,
                 std::uint8_t* u, std::int64_t ldu, float* a, std::int32_t* pSum, std::int64_t m, bool requestNext = false) {
    const float* row = x + m * K;
    const float amax = maxima ? maxima[m] : ks.absMax(row, K);
    const float inv = quantizeInverse(amax);
    const char* next = requestNext && m + 1 < M ? reinterpret_cast<const char*>(row + K) : nullptr;
    const std::int64_t piece = next ? 256 : std::max<std::int64_t>(K, 1); // 1 KiB between two rounds of requests
    // The next row's lines of the same inputs as [k0, k1) (every line that starts in them).
    const auto request = [next](std::int64_t k0, std::int64_t k1) {
        if (next)
            for (std::int64_t o = (k0 * 4 + 63) / 64 * 64; o < k1 * 4; o += 64) _mm_prefetch(next + o, _MM_HINT_T0);
    };
    if (digits == 1) {
        std::int32_t sum = 0;
        for (std::int64_t k = 0; k < K; k += piece) {
            const std::int64_t n = std::min(piece, K - k);
            request(k, k + n);
            sum += ks.quantize(row + k, n, inv, u + m * ldu + k);
        }
        a[m] = amax / 127.0f;
        pSum[m] = sum;
        return;
    }
    const std::int64_t hi = codeRow(m, M, 2, 0), lo = codeRow(m, M, 2, 1);
    std::int32_t sums[2] = {0, 0};
    for (std::int64_t k = 0; k < K; k += piece) {
        const std::int64_t n = std::min(piece, K - k);
        request(k, k + n);
        std::int32_t part[2];
        ks.quantizeDigits(row + k, n, inv, u + hi * ldu + k, u + lo * ldu + k, part);
        sums[0] += part[0];
        sums[1] += part[1];
    }
    a[hi] = amax / 127.0f;
    a[lo] = amax / (127.0f * gemm::kDigitBase);
    pSum[hi] = sums[0];
    pSum[lo] = sums[1];
}

// Each row of x quantised as quantizeRow quantises it.
void quantizeRows(const gemm::KernelSet& ks, const float* x, std::int64_t M, std::int64_t K, int digits, const float* maxima,
                  std::uint8_t* u, std::int64_t ldu, float* a, std::int32_t* pSum) {
    parallelForEach(M, M * K >= kShareQuantizeElements && !parallelLoopsHeldUp(),
                    [&](std::int64_t m) { quantizeRow(ks, x, M, K, digits, maxima, u, ldu, a, pSum, m); });
}

// The input rows of a product shared among the threads, which each thread quantises for itself before its first
// panels of the product, rather than the calling thread quantising them alone before the loop: the threads then
// neither wait for that nor read every code row from that one core's caches (a conformer's 7 rows of 1,024:
// ~3-4 µs on the calling thread, and ~2 µs more for each thread's first panel to read them). Each thread's
// codes are the calling thread's, bit for bit.
struct RowsToCode {
    const float* x;
    std::int64_t K;
    const float* maxima; // the rows' largest magnitudes, or null (found)
    std::int64_t depth;  // of the code rows: the panels' depth, codes past K zero
    std::uint64_t name;  // nameProducts'; products of the same rows in the same codes may share one
};

// `count` names for products whose rows the threads quantise (RowsToCode), unique in the process: the first.
std::uint64_t nameProducts(std::uint64_t count) {
    static std::atomic<std::uint64_t> names{0};
    return names.fetch_add(count, std::memory_order_relaxed) + 1;
}

// A thread's codes of the rows of the product named `name` (none yet: 0).
struct ThreadCodes {
    std::uint64_t name = 0;
    std::vector<std::uint8_t> room;
    std::vector<float> scales;
    std::vector<std::int32_t> sums;
    std::uint8_t* codes = nullptr; // in room, 64-byte aligned
};
// Products whose codes a thread keeps at once: a group's products (queries, then the keys and values of the same
// rows) each take the slot of their name, so that a thread that goes from one's panels to another's and back
// quantises each once.
constexpr std::uint64_t kThreadCodes = 4;

// Panels one task of a few-row product over w's panels takes. Shared among threads: enough tasks to balance,
// each a run of panels long enough to stream. One thread takes long runs: each call starts and ends a stream
// (the kernel sets up and releases the tiles, and the rescale after it leaves the memory idle), which in runs
// of four cost one thread 4-9% of a streaming chunk's forward. From eight threads on, tasks take two panels at
// least: one-panel tasks cost more to hand out than they save at the join (a streaming chunk's encoder 0.97-0.98
// of its time with one-panel tasks on eight threads; on four the difference is within the noise).
std::int64_t panelTaskLength(const PackedWeight& w, bool share) {
    const std::int64_t count = (w.N + 63) / 64;
    const std::int64_t threads = parallelThreads();
    return share ? std::clamp<std::int64_t>(count / (2 * threads), threads >= 8 ? 2 : 1, kTaskPanels)
                 : std::min(count, kRunPanels);
}

// The M rows of a few-row product on the set that takes them as 16-bit codes (PanelProduct::words) quantised into
// `room` (2 · M · depth bytes, the room of two digits' codes), their scales into a and code sums into sums; null
// (fp32 arithmetic then) where a row holds a value that is not finite.
const std::int16_t* wordCodes(const float* x, std::int64_t M, std::int64_t K, std::int64_t depth, std::uint8_t* room, float* a,
                              std::int32_t* sums) {
    auto* codes = reinterpret_cast<std::int16_t*>(room);
    return gemm::avx2QuantizeWords(x, K, static_cast<int>(M), K, depth, codes, depth, a, sums) ? codes : nullptr;
}

// A few-row integer product over the panels of a weight reordered at load, its M input rows quantised in two
// digits (quantizeRows into u, a and pSum, rows a panel deep): task t multiplies `perTask` panels from panel
// t · perTask and writes those columns of y rescaled, the bias, the activation and the residual included.
struct PanelProduct {
    const gemm::KernelSet& ks;
    const PackedWeight& w;
    const std::uint8_t* u;
    std::int64_t M;
    const float* a;
    const std::int32_t* pSum;
    const float* offsets; // one per column (zeros for a weight without them)
    const float* bias;    // null: none
    Activation act;
    float* y;
    std::int64_t perTask;
    // Added to the rows after the activation (Residual's rule), while each task's columns are still in its cache.
    Residual residual{};
    // Code rows a row was quantised in: kDigits (codeRow's order), or one (rows of a many-row product, which
    // quantises them so).
    int digits = kDigits;
    // Non-null: each thread quantises these rows itself (u, a and pSum unused).
    const RowsToCode* rowsToCode = nullptr;
    // Non-null: the rows as floats (K apart), on the set whose few rows do not take two digits (fewRowsInFloats):
    // multiplied by the panels as 16-bit codes (wordCodes: `words`, a the rows' scales and pSum their code sums),
    // or in fp32 arithmetic where `words` is null (u and rowsToCode unused).
    const float* x = nullptr;
    const std::int16_t* words = nullptr;

    static constexpr int kDigits = 2;

    // Whether a product of `digits` code rows a row takes its rows in floats on the integer products' set.
    static bool inFloats(int digits) { return digits == kDigits && gemm::fewRowsInFloats(gemm::int8Kernels()); }

    std::int64_t panelCount() const { return (w.N + 63) / 64; }
    std::int64_t tasks() const { return (panelCount() + perTask - 1) / perTask; }

    void run(std::int64_t t) const { runPanels(t * perTask, std::min(panelCount(), (t + 1) * perTask)); }
    void runFloats(std::int64_t p0, std::int64_t p1) const;

    // Requests the lines the rescale of columns [c0, c1) reads and writes besides the products, so that they arrive
    // while the kernel runs: the columns' scales, offsets, code sums and bias, the residual's rows, and the result
    // rows for writing. Written by the rescale's stores alone, the result rows held it up ~1 µs a panel of seven
    // rows on 8 threads (0.3-0.4 µs with the lines at hand): every thread had read them last, quantising them as
    // the next product's rows, and a line is written only once the other cores' copies are gone.
    void requestTail(std::int64_t c0, std::int64_t c1) const {
        const std::int64_t N = w.N, bytes = (c1 - c0) * 4;
        const auto read = [bytes](const void* at) {
            for (std::int64_t o = 0; o < bytes; o += 64) _mm_prefetch(static_cast<const char*>(at) + o, _MM_HINT_T0);
        };
        read(w.scale.data() + c0);
        read(offsets + c0);
        read(w.codeSums.data() + c0);
        if (bias) read(bias + c0);
        for (std::int64_t m = 0; m < M; ++m) {
            if (residual.values) read(residual.values + m * N + c0);
            // PREFETCHW, written out: the compiler drops a request for writing it cannot emit for the baseline.
            const char* row = reinterpret_cast<const char*>(y + m * N + c0);
            if (canRequestForWriting())
                for (std::int64_t o = 0; o < bytes; o += 64) asm volatile("prefetchw %0" : : "m"(row[o]));
        }
    }

    // Panels [p0, p1), perTask of them at a time (a loop that runs on its caller alone, its pool busy with another
    // caller's, gives it all of them at once).
    void runPanels(std::int64_t p0, std::int64_t p1) const {
        for (; p1 - p0 > perTask; p0 += perTask) runPanels(p0, p0 + perTask);
        if (x) {
            runFloats(p0, p1);
            return;
        }
        static_assert(kSkinnyRows <= gemm::kPanelMaxRows);
        // The panel products of a long run: named inside the task, so that each thread has its own.
        thread_local std::vector<std::int32_t> panelScratch;
        const gemm::PanelProducts panelProducts =
            M == 1 ? gemm::oneRowProducts(gemm::int8Kernels()) : gemm::panelProducts(gemm::int8Kernels());
        const std::int8_t* const panels = w.int8Matmul->panels();
        const std::int64_t N = w.N, depth = w.int8Matmul->panelDepth(), codeRows = digits * M;
        const std::uint8_t* u = this->u;
        const float* a = this->a;
        const std::int32_t* pSum = this->pSum;
        if (rowsToCode) {
            thread_local ThreadCodes kept[kThreadCodes];
            ThreadCodes& own = kept[rowsToCode->name % kThreadCodes];
            if (own.name != rowsToCode->name) {
                const auto bytes = static_cast<std::size_t>(codeRows * depth + 64);
                if (own.room.size() < bytes) own.room.resize(bytes);
                if (own.scales.size() < static_cast<std::size_t>(codeRows)) {
                    own.scales.resize(static_cast<std::size_t>(codeRows));
                    own.sums.resize(static_cast<std::size_t>(codeRows));
                }
                own.codes = own.room.data() + (64 - reinterpret_cast<std::uintptr_t>(own.room.data()) % 64) % 64;
                const std::int64_t K = rowsToCode->K;
                for (std::int64_t m = 0; m < M; ++m)
                    quantizeRow(ks, rowsToCode->x, M, K, digits, rowsToCode->maxima, own.codes, depth, own.scales.data(),
                                own.sums.data(), m, true);
                for (std::int64_t r = 0; r < codeRows && K < depth; ++r)
                    std::memset(own.codes + r * depth + K, 0, static_cast<std::size_t>(depth - K));
                own.name = rowsToCode->name;
            }
            u = own.codes;
            a = own.scales.data();
            pSum = own.sums.data();
        }
        const std::int32_t* codeSums = w.codeSums.data();
        const float* scales = w.scale.data();
        const std::int64_t blockRows = gemm::kPanelMaxRows / digits;
        // A few panels' products on the task's stack, a long run's in the thread's scratch (aligned for the
        // tile stores' whole 64-byte lines).
        alignas(64) std::int32_t few[kTaskPanels * kSkinnyRows * 64];
        std::int32_t* products = few;
        if (perTask * codeRows > kTaskPanels * kSkinnyRows) {
            std::vector<std::int32_t>& scratch = panelScratch;
            const auto length = static_cast<std::size_t>(perTask * codeRows * 64 + 16);
            if (scratch.size() < length) scratch.resize(length);
            products = scratch.data() + (16 - reinterpret_cast<std::uintptr_t>(scratch.data()) / 4 % 16) % 16;
        }
        const std::int64_t panelsHere = std::min(perTask, p1 - p0);
        // A shared product's piece (a long run on one thread would request more than the caches keep).
        if (panelsHere <= kTaskPanels) requestTail(p0 * 64, std::min(N, (p0 + panelsHere) * 64));
        // Each block of rows (all of them in one digit) in one call: its code rows read the panels together.
        for (std::int64_t m0 = 0; m0 < M; m0 += blockRows) {
            const std::int64_t rows = std::min(blockRows, M - m0), first = digits * m0;
            std::int32_t* const block = products + first * panelsHere * 64;
            panelProducts(u + first * depth, depth, static_cast<int>(digits * rows), panels + p0 * depth * 64, depth,
                          panelsHere, block);
            for (std::int64_t p = 0; p < panelsHere; ++p) {
                const std::int64_t n0 = (p0 + p) * 64, cols = std::min<std::int64_t>(64, N - n0);
                if (digits == 2 && ks.rescaleDigits) {
                    // Both digits, the relu and the residual in one pass; silu (and the residual after it) over the
                    // rows written.
                    const bool silu = act == Activation::silu;
                    const float* add = residual.values && !silu ? residual.values + m0 * N + n0 : nullptr;
                    ks.rescaleDigits(block + p * digits * rows * 64, static_cast<int>(rows), cols, scales + n0, offsets + n0,
                                     codeSums + n0, bias ? bias + n0 : nullptr, a + first, pSum + first,
                                     act == Activation::relu, add, N, residual.factor, y + m0 * N + n0, N);
                    if (silu)
                        for (std::int64_t i = 0; i < rows; ++i) {
                            float* out = y + (m0 + i) * N + n0;
                            vdsp::vsilu(out, out, static_cast<std::size_t>(cols));
                            if (residual.values) addResidualRun(out, residual.values + (m0 + i) * N + n0, residual.factor, cols, out);
                        }
                    continue;
                }
                for (std::int64_t i = 0; i < rows; ++i) {
                    float* out = y + (m0 + i) * N + n0;
                    // The low digit's share is added to the high one's (its bias then being the result so far).
                    for (int d = 0; d < digits; ++d) {
                        const std::int64_t r = first + d * rows + i;
                        ks.rescale(block + (p * digits * rows + d * rows + i) * 64, cols, scales + n0, offsets + n0,
                                   codeSums + n0, d > 0 ? out : bias ? bias + n0 : nullptr, a[r], static_cast<float>(pSum[r]), out);
                    }
                    if (act == Activation::relu)
                        for (std::int64_t j = 0; j < cols; ++j) out[j] = out[j] > 0.0f ? out[j] : 0.0f;
                    else if (act == Activation::silu)
                        vdsp::vsilu(out, out, static_cast<std::size_t>(cols));
                    if (residual.values) addResidualRun(out, residual.values + (m0 + i) * N + n0, residual.factor, cols, out);
                }
            }
        }
    }
};

// Panels [p0, p1) with the rows as 16-bit codes (words set; x ≈ a · p): y = bias + scale · a · (Σk p · q - offset ·
// Σk p), or in fp32 arithmetic: y = bias + scale · (Σk x · q - offset · Σk x), for each row and column, then the
// activation and the residual, as the rescale of integers finishes them.
void PanelProduct::runFloats(std::int64_t p0, std::int64_t p1) const {
    thread_local std::vector<float> scratch;
    const std::int64_t N = w.N, K = w.K, depth = w.int8Matmul->panelDepth(), count = p1 - p0;
    if (count <= 0) return;
    if (scratch.size() < static_cast<std::size_t>(count * M * 64 + 2 * M))
        scratch.resize(static_cast<std::size_t>(count * M * 64 + 2 * M));
    float* const sums = scratch.data();
    float* const factors = sums + M; // a row's step: a for codes, 1 for floats
    float* const block = factors + M;
    for (std::int64_t m = 0; m < M; ++m) {
        if (words) {
            sums[m] = static_cast<float>(pSum[m]);
            factors[m] = a[m];
            continue;
        }
        float s = 0.0f;
        for (std::int64_t k = 0; k < K; ++k) s += x[m * K + k];
        sums[m] = s;
        factors[m] = 1.0f;
    }
    requestTail(p0 * 64, std::min(N, p1 * 64));
    const std::int8_t* const panels = w.int8Matmul->panels() + p0 * depth * 64;
    if (words) gemm::avx2PanelWords(words, depth, static_cast<int>(M), K, panels, depth, count, block);
    else gemm::avx2PanelFloats(x, K, static_cast<int>(M), K, panels, depth, count, block);
    const float* scales = w.scale.data();
    for (std::int64_t p = 0; p < count; ++p) {
        const std::int64_t n0 = (p0 + p) * 64, cols = std::min<std::int64_t>(64, N - n0);
        for (std::int64_t i = 0; i < M; ++i) {
            const float* in = block + (p * M + i) * 64;
            float* out = y + i * N + n0;
            const float factor = factors[i];
            for (std::int64_t j = 0; j < cols; ++j) {
                const float d = in[j] - offsets[n0 + j] * sums[i];
                out[j] = (bias ? bias[n0 + j] : 0.0f) + scales[n0 + j] * (factor * d);
            }
            if (act == Activation::relu)
                for (std::int64_t j = 0; j < cols; ++j) out[j] = out[j] > 0.0f ? out[j] : 0.0f;
            else if (act == Activation::silu)
                vdsp::vsilu(out, out, static_cast<std::size_t>(cols));
            if (residual.values) addResidualRun(out, residual.values + i * N + n0, residual.factor, cols, out);
        }
    }
}

// What int8Product applied besides the product and the bias.
struct Int8Finish {
    bool act = false, residual = false;
};

// The many-row integer product over w's panels from its rows as quantised. The result rows' largest magnitudes are
// left for the next product on one thread only: there they spare it one of its two passes over its input (~0.25 ms
// of a 750-row layer's ~8), while on 8 threads the forward measured ~4% slower with them left.
void panelRowsProduct(const gemm::KernelSet& ks, const gemm::QuantizedRows& rows, std::int64_t M, const PackedWeight& w,
                      const float* offsets, const float* bias, Activation act, float* y, const ProductInputs& owners,
                      bool shareFewRows, const Residual& residual) {
    const bool leave = owners.y && parallelThreads() == 1;
    std::vector<float> maxima(leave ? static_cast<std::size_t>(M) : 0);
    gemm::largeInt8Product(ks, rows, M, w, offsets, bias, act, y, leave ? maxima.data() : nullptr, shareFewRows, residual);
    if (leave) gemm::leaveRowMaxima(owners.y, y, M, w.N, std::move(maxima));
}

// Integer products: each input row is quantised to 8 bits with its own scale (x ≈ a·p, p in [-127, 127], held
// as p + 128), multiplied by the signed codes in 32-bit integers, and rescaled:
//   y[m, n] = scale[n] · a[m] · (Σk (p + 128) q - 128 Σk q - offset[n] Σk p).
// Few rows read the panels of the weight reordered at load with our own kernels (any set, any thread count); many
// read them too, a block of rows at a time, when `matmul` allows it, and run the weight's oneDNN matmul where its
// layout is not panels. Else many rows with VNNI go to oneDNN's integer product,
// which packs the weight on every call (its input offset of 128 takes p back out of p + 128), and the rest to our
// own kernels over the stored rows. y = bias (zero when null) + the product. Over the panels, few rows' inputs go
// in two digits (KernelSet::quantizeDigits, x ≈ a·p + (a / kDigitBase)·d): each digit's products are rescaled
// as above and added.
// Returns whether `act` and the residual were applied too (the residual only where `act` was).
Int8Finish int8Product(const gemm::KernelSet& ks, bool matmul, bool oneDnnRows, const float* x, std::int64_t M, const PackedWeight& w,
                       const float* bias, Activation act, float* y, const ProductInputs& owners, bool manyRows,
                       const Residual& residual) {
    const bool many = manyRows || M > kSkinnyRows;
    const std::int64_t N = w.N, K = w.K;
    const std::int64_t body = K / ks.byteStep * ks.byteStep;
    // Scratch kept by the calling thread from one product to the next (large products would otherwise fault in
    // fresh zeroed pages on every call); the loops below reach it through plain pointers, never by name, since
    // on a worker the name would be that thread's own.
    thread_local std::vector<std::uint8_t> codesScratch;
    thread_local std::vector<std::int32_t> productsScratch;
    // Few rows run over the reordered weight's panels, in runs of panels per task; the input rows are then as long as
    // the panels are deep, the codes past K being zeros.
    // Many rows run over them too when `matmul` allows it; the rows start on 64-byte boundaries, which the
    // kernels' tile and vector loads read fastest.
    const std::int8_t* panels = w.int8Matmul && !many ? w.int8Matmul->panels() : nullptr;
    const bool manyPanelRows = matmul && w.int8Matmul && w.int8Matmul->panels() && many;
    const std::int64_t ldu = panels || manyPanelRows ? w.int8Matmul->panelDepth() : K;
    // Few rows take their inputs in two digits (codeRow): one digit rounds each input by up to half of 1/127 of
    // its row's largest magnitude, which over a deep stack moved a real-size encoder's chunk by 2.3% relative
    // RMS from fp32 arithmetic (two: 0.25%). Few rows stream the weight, so the second digit's products add
    // about a fifth to a streaming chunk's integer time; many rows are bound by the products themselves and keep
    // one digit (their weight is read once for many inputs, where a second would double the time).
    const int digits = panels ? PanelProduct::kDigits : 1;
    const std::int64_t codeRows = digits * M;
    if (codesScratch.size() < static_cast<std::size_t>(codeRows * ldu + 64))
        codesScratch.resize(static_cast<std::size_t>(codeRows * ldu + 64));
    std::uint8_t* const u = codesScratch.data() + (64 - reinterpret_cast<std::uintptr_t>(codesScratch.data()) % 64) % 64;
    // The code rows' scales and code sums, and the rows' largest magnitudes when the product that wrote x left
    // them (x is then read once here, not twice): kept by the thread like the codes.
    thread_local std::vector<float> scalesScratch, maximaScratch;
    thread_local std::vector<std::int32_t> sumsScratch;
    if (scalesScratch.size() < static_cast<std::size_t>(codeRows)) {
        scalesScratch.resize(static_cast<std::size_t>(codeRows));
        sumsScratch.resize(static_cast<std::size_t>(codeRows));
    }
    if (maximaScratch.size() < static_cast<std::size_t>(M)) maximaScratch.resize(static_cast<std::size_t>(M));
    const std::span<float> a(scalesScratch.data(), static_cast<std::size_t>(codeRows));
    const std::span<std::int32_t> pSum(sumsScratch.data(), static_cast<std::size_t>(codeRows));
    float* const given = maximaScratch.data();
    const bool known = gemm::findRowMaxima(owners.x, x, M, K, given);
    // Few rows over the panels shared among the threads: each thread quantises them (RowsToCode).
    const bool share = panels && shareFewRowInt8(M, N * K);
    const RowsToCode rowsToCode{x, K, known ? given : nullptr, ldu, share ? nameProducts(1) : 0};
    const bool floats = panels && PanelProduct::inFloats(PanelProduct::kDigits);
    if (!share && !floats) quantizeRows(ks, x, M, K, digits, known ? given : nullptr, u, ldu, a.data(), pSum.data());
    const float* offsets = w.offset.empty() ? zeroOffsets(N) : w.offset.data();
    const float* scales = w.scale.data();
    if (panels) {
        const PanelProduct product{ks, w, u, M, a.data(), pSum.data(), offsets, bias, act, y, panelTaskLength(w, share), residual,
                                   PanelProduct::kDigits, share && !floats ? &rowsToCode : nullptr, floats ? x : nullptr,
                                   floats ? wordCodes(x, M, K, ldu, u, a.data(), pSum.data()) : nullptr};
        if (share) {
            // A panel of one row is little work beside a claim of it (the loop's shared words, a call of the
            // kernel): one row's tasks are handed out whole, as units, so that each thread claims few times.
            const std::int64_t unitPanels = M == 1 ? product.perTask : 1;
            const std::int64_t units = (product.panelCount() + unitPanels - 1) / unitPanels;
            const UnitMemory memory{panels, w.int8Matmul->panelDepth() * 64 * unitPanels, units};
            parallelForRunsReading(units, M == 1 ? 1 : product.perTask, &memory, 1, [&](std::int64_t u0, std::int64_t u1) {
                product.runPanels(u0 * unitPanels, std::min(product.panelCount(), u1 * unitPanels));
            });
        }
        else if (M == 1 && N * K >= kLaneElements && besideLaneOpen())
            // Beside a detached loop (a decoder's next recurrent products), its lane's workers take a part of the
            // panels each (a transducer joint's products, on the caller alone otherwise).
            runBesideLane(product.panelCount(), [&](std::int64_t p0, std::int64_t p1) { product.runPanels(p0, p1); });
        else for (std::int64_t t = 0; t < product.tasks(); ++t) product.run(t);
        return {true, true};
    }
    if (manyPanelRows) {
        panelRowsProduct(ks, {u, ldu, a.data(), pSum.data()}, M, w, offsets, bias, act, y, owners,
                         M <= kSkinnyRows && shareFewRowInt8(M, N * K), residual);
        return {true, true};
    }
    initRows(y, M, N, bias);
    const auto* q = reinterpret_cast<const std::int8_t*>(w.data);
    if ((matmul && w.int8Matmul) || (oneDnnRows && many)) {
        if (productsScratch.size() < static_cast<std::size_t>(M * N)) productsScratch.resize(static_cast<std::size_t>(M * N));
        std::int32_t* const products = productsScratch.data();
        // What to take out of each column's products: 128 Σ q where they hold Σ (p + 128) q.
        std::vector<std::int32_t> shift(static_cast<std::size_t>(N), 0);
        if (matmul && w.int8Matmul) {
            w.int8Matmul->multiply(u, M, products);
            for (std::int64_t n = 0; n < N; ++n) shift[static_cast<std::size_t>(n)] = 128 * w.codeSums[static_cast<std::size_t>(n)];
        } else {
            const std::int32_t noOffset = 0;
            const dnnl_status_t st = dnnl_gemm_u8s8s32('N', 'T', 'F', M, N, K, 1.0f, u, K, 128, q, w.rowBytes, 0, 0.0f,
                                                       products, N, &noOffset);
            if (st != dnnl_success)
                throw MLModelError(MLModelError::Kind::predictionFailed, "integer matrix product failed (oneDNN status " + std::to_string(st) + ")");
        }
        const std::int32_t* shifts = shift.data();
        parallelForEach(M, M * N >= kParallelElements, [&](std::int64_t m) {
            const std::int32_t* p = products + m * N;
            const float am = a[static_cast<std::size_t>(m)], sum = static_cast<float>(pSum[static_cast<std::size_t>(m)]);
            float* ym = y + m * N;
            for (std::int64_t n = 0; n < N; ++n) ym[n] += scales[n] * am * (static_cast<float>(p[n] - shifts[n]) - offsets[n] * sum);
        });
        return {};
    }
    constexpr std::int64_t kRowBlock = 64; // input rows kept in cache while the task's weight rows pass
    const std::int64_t rowsPerTask = panels ? PackedWeight::kPanelColumns : taskRows(N), tasks = (N + rowsPerTask - 1) / rowsPerTask;
    parallelForEach(tasks, N * K >= kParallelElements, [&](std::int64_t t) {
        const std::int64_t nEnd = std::min(N, (t + 1) * rowsPerTask);
        std::int32_t acc[8 * gemm::kNR];
        for (std::int64_t mb = 0; mb < M; mb += kRowBlock) {
            const std::int64_t mEnd = std::min(M, mb + kRowBlock);
            for (std::int64_t n0 = t * rowsPerTask; n0 < nEnd; n0 += gemm::kNR) {
                const int cols = static_cast<int>(std::min<std::int64_t>(gemm::kNR, nEnd - n0));
                for (std::int64_t m0 = mb; m0 < mEnd; m0 += ks.maxRows) {
                    const int rows = static_cast<int>(std::min<std::int64_t>(ks.maxRows, mEnd - m0));
                    const std::uint8_t* ur = u + m0 * K;
                    ks.dotBytes(ur, K, rows, q + n0 * w.rowBytes, w.rowBytes, cols, body, acc, gemm::kNR);
                    for (int r = 0; r < rows; ++r)
                        for (int j = 0; j < cols; ++j) {
                            const std::int64_t n = n0 + j, m = m0 + r;
                            std::int32_t s = acc[r * gemm::kNR + j];
                            for (std::int64_t k = body; k < K; ++k) s += static_cast<std::int32_t>(ur[r * K + k]) * q[n * w.rowBytes + k];
                            const double dot = static_cast<double>(s) - 128.0 * w.codeSums[static_cast<std::size_t>(n)] -
                                               static_cast<double>(w.offset.empty() ? 0.0f : w.offset[static_cast<std::size_t>(n)]) * pSum[static_cast<std::size_t>(m)];
                            y[m * N + n] += static_cast<float>(static_cast<double>(w.scale[static_cast<std::size_t>(n)]) * a[static_cast<std::size_t>(m)] * dot);
                        }
                }
            }
        }
    });
    return {};
}

bool cpuHasVnni() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512vnni") != 0;
    }();
    return has;
}

} // namespace

namespace gemm {

float scalarAbsMax(const float* x, std::int64_t count) {
    float amax = 0.0f;
    for (std::int64_t k = 0; k < count; ++k) amax = std::max(amax, std::fabs(x[k]));
    return amax;
}

std::int32_t scalarQuantize(const float* x, std::int64_t count, float inv, std::uint8_t* out) {
    std::int32_t sum = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        // Clamped as the vector sets clamp (a NaN becomes -127, not an integer conversion of a NaN), then rounded to
        // nearest even by adding and taking away 1.5 · 2^23.
        float c = x[k] * inv;
        c = c > -127.0f ? c : -127.0f;
        c = c < 127.0f ? c : 127.0f;
        const float r = (c + 12582912.0f) - 12582912.0f;
        const auto p = static_cast<std::int32_t>(r);
        out[k] = static_cast<std::uint8_t>(p + 128);
        sum += p;
    }
    return sum;
}

void scalarQuantizeDigits(const float* x, std::int64_t count, float inv, std::uint8_t* hi, std::uint8_t* lo,
                          std::int32_t* sums) {
    std::int32_t sumHi = 0, sumLo = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        float c = x[k] * inv;
        c = c > -127.0f ? c : -127.0f;
        c = c < 127.0f ? c : 127.0f;
        const float r = (c + 12582912.0f) - 12582912.0f;
        float e = (c - r) * kDigitBase;
        e = e > -127.0f ? e : -127.0f;
        e = e < 127.0f ? e : 127.0f;
        const auto p = static_cast<std::int32_t>(r), d = static_cast<std::int32_t>((e + 12582912.0f) - 12582912.0f);
        hi[k] = static_cast<std::uint8_t>(p + 128);
        lo[k] = static_cast<std::uint8_t>(d + 128);
        sumHi += p;
        sumLo += d;
    }
    sums[0] = sumHi;
    sums[1] = sumLo;
}

void scalarRescale(const std::int32_t* p, std::int64_t count, const float* scale, const float* offset, const std::int32_t* codeSum,
                   const float* bias, float a, float sum, float* y) {
    for (std::int64_t j = 0; j < count; ++j) {
        const float e = scale[j] * a, d = static_cast<float>(p[j] - 128 * codeSum[j]) - offset[j] * sum;
        y[j] = (bias ? bias[j] : 0.0f) + e * d;
    }
}

const KernelSet& scalarKernels() {
    static const KernelSet set{8, &scalarWiden, &scalarDot, nullptr, 1, &scalarBytesDot, &scalarRescale, &scalarAbsMax, &scalarQuantize, &scalarQuantizeDigits};
    return set;
}

} // namespace gemm

GemmKernels widestGemmKernels() {
    static const GemmKernels best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
            return GemmKernels::avx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
            return GemmKernels::avx2;
        return GemmKernels::scalar;
    }();
    return best;
}

GemmKernels gemmKernels() {
    static const GemmKernels best = widestGemmKernels();
    // Read on every product: the variable is looked up only when an override may have changed it.
    static std::atomic<std::uint64_t> kept{0};
    return foundation::environment::keptChoice<GemmKernels>(kept, [] {
        const auto forced = foundation::environment::get("ONDREL_GEMM_KERNELS");
        if (!forced) return best;
        if (*forced == "scalar") return GemmKernels::scalar;
        if (*forced == "avx2" && best != GemmKernels::scalar) return GemmKernels::avx2;
        return best;
    });
}

void sgemm(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
           const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc) {
    if (M == 0 || N == 0) return;
    if (K == 0) {
        for (std::int64_t m = 0; m < M; ++m)
            for (std::int64_t n = 0; n < N; ++n) C[m * ldc + n] = beta == 0.0f ? 0.0f : beta * C[m * ldc + n];
        return;
    }
    // Small products (attention heads: a few query rows against some tens of keys) in our own loop: oneDNN's
    // set-up per call took several times their arithmetic.
    // Wide products by rows of n with short rows (many dot products each little more than its sum across the
    // vector) stay with oneDNN's packed kernel, which measured faster there. (Such products' bits depend on their
    // rows already: callers hand them whole.)
    const bool wideShortRows = transB && M >= 16 && N >= 48 && K > 32 && K <= 160;
    if (!transA && beta == 0.0f && M * N * K <= kSmallProductMacs && !wideShortRows)
        if (const auto small = kernelSet(gemmKernels()).smallProduct) {
            small(transB, M, N, K, A, lda, B, ldb, C, ldc);
            return;
        }
    const dnnl_status_t st = dnnl_sgemm(transA ? 'T' : 'N', transB ? 'T' : 'N', M, N, K, 1.0f, A, std::max<std::int64_t>(lda, 1),
                                        B, std::max<std::int64_t>(ldb, 1), beta, C, std::max<std::int64_t>(ldc, 1));
    if (st != dnnl_success)
        throw MLModelError(MLModelError::Kind::predictionFailed, "matrix product failed (oneDNN status " + std::to_string(st) + ")");
}

void addResidual(const float* y, std::int64_t M, std::int64_t N, const Residual& residual, float* out) {
    parallelForEach(M, M * N >= kParallelElements,
                    [&](std::int64_t m) { addResidualRun(y + m * N, residual.values + m * N, residual.factor, N, out + m * N); });
}

namespace {

// The AVX2 set with the vector quantisation and rescale of the integer products.
const gemm::KernelSet& avx2IntegerKernels() {
    static const gemm::KernelSet set = [] {
        gemm::KernelSet s = gemm::avx2Kernels();
        s.absMax = &gemm::avx2AbsMax;
        s.quantize = &gemm::avx2Quantize;
        s.quantizeDigits = &gemm::avx2QuantizeDigits;
        s.rescale = &gemm::avx2Rescale;
        s.rescaleDigits = &gemm::avx2RescaleDigits;
        return s;
    }();
    return set;
}

// The kernel set of integer products: the AVX-512 ones need VNNI; without it the AVX2 ones serve.
const gemm::KernelSet& int8KernelSet(GemmKernels kernels) {
    if (kernels == GemmKernels::avx2 || (kernels == GemmKernels::avx512 && !cpuHasVnni())) return avx2IntegerKernels();
    return kernelSet(kernels);
}

// Whether int8Product takes `M` rows by w over its panels.
bool overPanels(const PackedWeight& w, std::int64_t M) {
    return M > 0 && M <= kSkinnyRows && w.K > 0 && w.N > 0 && w.int8Arithmetic() && w.int8Matmul && w.int8Matmul->panels();
}

} // namespace

void weightProductPair(const float* x1, const PackedWeight& w1, const float* bias1, float* y1, const float* x2,
                       const PackedWeight& w2, const float* bias2, float* y2, std::int64_t M) {
    if (!overPanels(w1, M) || !overPanels(w2, M)) {
        weightProduct(x1, M, w1, bias1, y1);
        weightProduct(x2, M, w2, bias2, y2);
        return;
    }
    weightProducts({{x1, M, &w1, bias1, y1}, {x2, M, &w2, bias2, y2}});
}

bool groupTakes(const PackedWeight& w, std::int64_t M, bool manyRows) {
    // Many rows' products take one digit over the panels (int8Product) with every kernel set but the scalar one.
    return overPanels(w, M) && (!manyRows || gemmKernels() != GemmKernels::scalar);
}

void weightProducts(const std::vector<GroupedProduct>& group, const std::vector<GroupedWork>& beside) {
    // The lists below, kept by the thread from one group to the next; a group that finds them in use on its thread
    // (another group's, not yet returned) makes its own.
    struct Lists {
        std::vector<std::int64_t> besideStarts, starts;
        std::vector<PanelProduct> products;
        std::vector<RowsToCode> rowsToCode;
        bool taken = false;
    };
    thread_local Lists kept;
    Lists own;
    Lists& lists = kept.taken ? own : kept;
    lists.taken = true;
    struct Release {
        Lists& lists;
        ~Release() { lists.taken = false; }
    } release{lists};
    std::vector<std::int64_t>& besideStarts = lists.besideStarts;
    besideStarts.assign(1, 0);
    for (const GroupedWork& work : beside) besideStarts.push_back(besideStarts.back() + work.pieces);
    // Pieces [p0, p1) of the work beside the panels.
    const auto runBeside = [&](std::int64_t p0, std::int64_t p1) {
        for (std::size_t i = 0; i < beside.size() && besideStarts[i] < p1; ++i)
            if (besideStarts[i + 1] > p0)
                beside[i].body(beside[i].context, std::max(p0, besideStarts[i]) - besideStarts[i],
                               std::min(p1, besideStarts[i + 1]) - besideStarts[i]);
    };
    if (group.empty()) {
        runBeside(0, besideStarts.back());
        return;
    }
    const gemm::KernelSet& ks = int8KernelSet(gemmKernels());
    // Each product's rows quantised as int8Product quantises them (two digits, or one for rows of a many-row
    // product), into scratch the calling thread keeps; the scales and code sums beside them.
    // Shared where any of them would be shared alone (a busy machine keeps products of a million codes on the
    // calling thread, so a group of them too).
    std::int64_t codeBytes = 0, codeRows = 0;
    bool share = false;
    for (const GroupedProduct& g : group) {
        const int digits = g.manyRows ? 1 : PanelProduct::kDigits;
        codeBytes += (digits * g.M * g.w->int8Matmul->panelDepth() + 63) / 64 * 64;
        codeRows += digits * g.M;
        share = share || shareFewRowInt8(g.M, g.w->N * g.w->K);
    }
    thread_local std::vector<std::uint8_t> codesScratch;
    thread_local std::vector<float> scalesScratch;
    thread_local std::vector<std::int32_t> sumsScratch;
    if (codesScratch.size() < static_cast<std::size_t>(codeBytes + 64)) codesScratch.resize(static_cast<std::size_t>(codeBytes + 64));
    if (scalesScratch.size() < static_cast<std::size_t>(codeRows)) {
        scalesScratch.resize(static_cast<std::size_t>(codeRows));
        sumsScratch.resize(static_cast<std::size_t>(codeRows));
    }
    std::uint8_t* codes = codesScratch.data() + (64 - reinterpret_cast<std::uintptr_t>(codesScratch.data()) % 64) % 64;
    float* a = scalesScratch.data();
    std::int32_t* pSum = sumsScratch.data();
    std::vector<PanelProduct>& products = lists.products;
    products.clear();
    products.reserve(group.size());
    // Shared, each thread quantises the rows (RowsToCode), once for products of the same rows in the same codes.
    std::vector<RowsToCode>& rowsToCode = lists.rowsToCode;
    rowsToCode.clear();
    rowsToCode.reserve(group.size());
    const std::uint64_t firstName = share ? nameProducts(group.size()) : 0;
    for (const GroupedProduct& g : group) {
        const PackedWeight& w = *g.w;
        const int digits = g.manyRows ? 1 : PanelProduct::kDigits;
        const std::int64_t depth = w.int8Matmul->panelDepth();
        const bool floats = PanelProduct::inFloats(digits);
        if (share && !floats) {
            std::uint64_t name = firstName + products.size();
            for (std::size_t j = 0; j < products.size(); ++j)
                if (group[j].x == g.x && group[j].M == g.M && products[j].digits == digits && rowsToCode[j].K == w.K &&
                    rowsToCode[j].depth == depth)
                    name = rowsToCode[j].name;
            rowsToCode.push_back({g.x, w.K, nullptr, depth, name});
        } else {
            // Kept in step with the products (rowsToCode[j] is products[j]'s), unused.
            if (share) rowsToCode.push_back({g.x, w.K, nullptr, depth, 0});
            if (!floats) quantizeRows(ks, g.x, g.M, w.K, digits, nullptr, codes, depth, a, pSum);
        }
        products.push_back({ks, w, codes, g.M, a, pSum, w.offset.empty() ? zeroOffsets(w.N) : w.offset.data(),
                            g.bias, Activation::none, g.y, panelTaskLength(w, share), g.residual, digits,
                            share && !floats ? &rowsToCode.back() : nullptr, floats ? g.x : nullptr,
                            floats ? wordCodes(g.x, g.M, w.K, depth, codes, a, pSum) : nullptr});
        codes += (digits * g.M * depth + 63) / 64 * 64;
        a += digits * g.M;
        pSum += digits * g.M;
    }
    if (!share) {
        runBeside(0, besideStarts.back());
        for (const PanelProduct& product : products)
            for (std::int64_t t = 0; t < product.tasks(); ++t) product.run(t);
        return;
    }
    // The products' panels as one run of indices; a range over several runs as its part of each.
    std::vector<std::int64_t>& starts = lists.starts;
    starts.assign(products.size() + 1, 0);
    std::int64_t runLength = kTaskPanels;
    UnitMemory memory[kMostUnitMemoryRuns];
    int memoryRuns = static_cast<int>(std::min<std::size_t>(products.size(), kMostUnitMemoryRuns));
    for (std::size_t i = 0; i < products.size(); ++i) {
        starts[i + 1] = starts[i] + products[i].panelCount();
        runLength = std::min(runLength, products[i].perTask);
        if (i < kMostUnitMemoryRuns)
            memory[i] = {products[i].w.int8Matmul->panels(), products[i].w.int8Matmul->panelDepth() * 64, products[i].panelCount()};
    }
    const std::int64_t first = besideStarts.back(); // the pieces beside come first, while their rows are in cache
    if (first > 0) {
        // The pieces beside read no weight of their own: a run of no memory ahead of the panels.
        std::copy_backward(memory, memory + std::min(memoryRuns, kMostUnitMemoryRuns - 1), memory + std::min(memoryRuns + 1, kMostUnitMemoryRuns));
        memory[0] = {nullptr, 0, first};
        memoryRuns = std::min(memoryRuns + 1, kMostUnitMemoryRuns);
    }
    parallelForRunsReading(first + starts.back(), runLength, memory, memoryRuns, [&](std::int64_t p0, std::int64_t p1) {
        if (p0 < first) runBeside(p0, std::min(p1, first));
        p0 = std::max(p0, first) - first;
        p1 -= first;
        for (std::size_t i = 0; i < products.size() && starts[i] < p1; ++i)
            if (starts[i + 1] > p0)
                products[i].runPanels(std::max(p0, starts[i]) - starts[i], std::min(p1, starts[i + 1]) - starts[i]);
    });
}

struct DetachedProducts::State {
    std::vector<std::uint8_t> codes;
    std::vector<float> scales, noOffsets;
    std::vector<std::int32_t> sums;
    std::vector<PanelProduct> products;
    std::vector<std::int64_t> starts; // each product's first panel in the loop's run of them
    std::vector<std::shared_ptr<const void>> keep;
    struct Body {
        const State* s;
        void operator()(std::int64_t p0, std::int64_t p1) const {
            for (std::size_t i = 0; i < s->products.size() && s->starts[i] < p1; ++i)
                if (s->starts[i + 1] > p0)
                    s->products[i].runPanels(std::max(p0, s->starts[i]) - s->starts[i], std::min(p1, s->starts[i + 1]) - s->starts[i]);
        }
    } body{this};
    DetachedLoop loop; // last, so that it is the first to go: its end is waited for before the rest goes
};

DetachedProducts::DetachedProducts() : state_(std::make_unique<State>()) {}
DetachedProducts::~DetachedProducts() = default;

bool DetachedProducts::wait() {
    return state_->loop.wait();
}

void DetachedProducts::start(std::span<const GroupedProduct> group, std::initializer_list<std::shared_ptr<const void>> keep) {
    State& s = *state_;
    s.loop.wait(); // its products read the room rewritten below
    s.keep.assign(keep); // over the room of the last start's
    const gemm::KernelSet& ks = int8KernelSet(gemmKernels());
    std::int64_t codeBytes = 0, codeRows = 0, most = 0;
    for (const GroupedProduct& g : group) {
        const int digits = g.manyRows ? 1 : PanelProduct::kDigits;
        codeBytes += (digits * g.M * g.w->int8Matmul->panelDepth() + 63) / 64 * 64;
        codeRows += digits * g.M;
        if (g.w->offset.empty()) most = std::max(most, g.w->N);
    }
    if (s.codes.size() < static_cast<std::size_t>(codeBytes + 64)) s.codes.resize(static_cast<std::size_t>(codeBytes + 64));
    if (s.scales.size() < static_cast<std::size_t>(codeRows)) {
        s.scales.resize(static_cast<std::size_t>(codeRows));
        s.sums.resize(static_cast<std::size_t>(codeRows));
    }
    if (s.noOffsets.size() < static_cast<std::size_t>(most)) s.noOffsets.assign(static_cast<std::size_t>(most), 0.0f);
    std::uint8_t* codes = s.codes.data() + (64 - reinterpret_cast<std::uintptr_t>(s.codes.data()) % 64) % 64;
    float* a = s.scales.data();
    std::int32_t* pSum = s.sums.data();
    s.products.clear();
    s.starts.assign(1, 0);
    std::int64_t runLength = kTaskPanels;
    for (const GroupedProduct& g : group) {
        const PackedWeight& w = *g.w;
        const int digits = g.manyRows ? 1 : PanelProduct::kDigits;
        const std::int64_t depth = w.int8Matmul->panelDepth();
        const bool floats = PanelProduct::inFloats(digits);
        if (!floats) quantizeRows(ks, g.x, g.M, w.K, digits, nullptr, codes, depth, a, pSum);
        s.products.push_back({ks, w, codes, g.M, a, pSum, w.offset.empty() ? s.noOffsets.data() : w.offset.data(), g.bias,
                              Activation::none, g.y, panelTaskLength(w, true), g.residual, digits, nullptr,
                              floats ? g.x : nullptr, floats ? wordCodes(g.x, g.M, w.K, depth, codes, a, pSum) : nullptr});
        s.starts.push_back(s.starts.back() + s.products.back().panelCount());
        runLength = std::min(runLength, s.products.back().perTask);
        codes += (digits * g.M * depth + 63) / 64 * 64;
        a += digits * g.M;
        pSum += digits * g.M;
    }
    s.loop.start(s.starts.back(), runLength, s.body, true);
}

void weightProduct(const float* x, std::int64_t M, const PackedWeight& w, const float* bias, float* y, Activation act,
                   const ProductInputs& owners, bool manyRows, const Residual& residual) {
    if (M == 0 || w.N == 0) return;
    const GemmKernels kernels = gemmKernels();
    const gemm::KernelSet& ks = kernelSet(kernels);
    // silu where the kernels below leave it to the end: over the rows once they are written.
    const auto siluRows = [&] {
        if (act != Activation::silu) return;
        parallelForEach(M, M * w.N >= kParallelElements, [&](std::int64_t m) {
            vdsp::vsilu(y + m * w.N, y + m * w.N, static_cast<std::size_t>(w.N));
        });
    };
    // The residual where the kernels below leave it to the end: after the activation, over the rows written.
    const auto residualRows = [&] {
        if (residual.values) addResidual(y, M, w.N, residual, y);
    };
    const Activation inKernel = act == Activation::silu ? Activation::none : act;
    if (w.K > 0 && M > kSkinnyRows && !w.int8Arithmetic()) {
        gemm::largeProduct(ks, x, M, w, bias, inKernel, y); // writes the rows whole, bias and relu included
        siluRows();
        residualRows();
        return;
    }
    if (w.K > 0 && !w.int8Arithmetic()) {
        skinnyProduct(ks, x, M, w, bias, inKernel, y, owners); // bias and relu included
        siluRows();
        residualRows();
        return;
    }
    if (w.K == 0) initRows(y, M, w.N, bias);
    if (w.K > 0 && w.int8Arithmetic()) {
        // They write the rows whole, bias included, where they can rather than adding to rows set before.
        const bool vnni = kernels == GemmKernels::avx512 && cpuHasVnni();
        const Int8Finish done = int8Product(int8KernelSet(kernels), kernels != GemmKernels::scalar, vnni, x, M, w, bias, act, y,
                                            owners, manyRows, residual);
        if (done.act) {
            if (!done.residual) residualRows();
            return;
        }
    }
    if (act == Activation::relu)
        parallelForEach(M, M * w.N >= kParallelElements, [&](std::int64_t m) {
            for (float* v = y + m * w.N; v < y + (m + 1) * w.N; ++v) *v = *v > 0.0f ? *v : 0.0f;
        });
    siluRows();
    residualRows();
}

QuantizedInput::QuantizedInput(std::int64_t rows, std::int64_t k, std::int64_t ldu)
    : M(rows), K(k), depth(ldu), kernels(static_cast<int>(gemmKernels())), scales(static_cast<std::size_t>(rows)),
      sums(static_cast<std::size_t>(rows)) {
    // A value's storage (64-byte aligned), charged to the prediction's budget as values are.
    buffer_ = Tensor::make(DType::fp32, {(rows * ldu + 3) / 4}).data;
    codes = static_cast<std::uint8_t*>(buffer_.get());
}

void QuantizedInput::quantizeRow(std::int64_t m, const float* row) {
    const gemm::KernelSet& ks = int8KernelSet(static_cast<GemmKernels>(kernels));
    std::uint8_t* const u = codes + m * depth;
    quantizeOneRow(ks, row, K, ks.absMax(row, K), u, scales.data() + m, sums.data() + m);
    std::memset(u + K, 0, static_cast<std::size_t>(depth - K)); // meets the weight's zero codes past K
}

bool takesQuantized(const QuantizedInput& in, const PackedWeight& w) {
    // int8Product's many rows over the panels, one digit, quantised by the set it would use.
    const GemmKernels kernels = gemmKernels();
    return static_cast<int>(kernels) == in.kernels && kernels != GemmKernels::scalar && in.M > kSkinnyRows && w.K == in.K &&
           w.N > 0 && w.int8Arithmetic() && w.int8Matmul && w.int8Matmul->panels() && w.int8Matmul->panelDepth() == in.depth;
}

void quantizedProduct(const QuantizedInput& in, const PackedWeight& w, const float* bias, float* y, Activation act,
                      const ProductInputs& owners, const Residual& residual) {
    const std::int64_t M = in.M, N = w.N;
    const std::vector<float> noOffsets(w.offset.empty() ? static_cast<std::size_t>(N) : 0, 0.0f);
    const float* offsets = w.offset.empty() ? noOffsets.data() : w.offset.data();
    // As int8Product's many rows over the panels.
    panelRowsProduct(int8KernelSet(static_cast<GemmKernels>(in.kernels)), {in.codes, in.depth, in.scales.data(), in.sums.data()},
                     M, w, offsets, bias, act, y, owners, false, residual);
}

bool feedForwardProduct(const float* x, std::int64_t M, const PackedWeight& w1, const float* bias1, Activation act,
                        const PackedWeight& w2, const float* bias2, float* y, const ProductInputs& owners,
                        const Residual& residual, const QuantizedInput* quantized) {
    const GemmKernels kernels = gemmKernels();
    const auto overPanelRows = [](const PackedWeight& w) {
        return w.K > 0 && w.N > 0 && w.int8Arithmetic() && w.int8Matmul && w.int8Matmul->panels();
    };
    // Only where each product alone would run as many rows over the panels (int8Product), whose rows' results
    // depend on the row alone: a block of rows then gives the bits of the whole.
    if (M <= kSkinnyRows || kernels == GemmKernels::scalar || !overPanelRows(w1) || !overPanelRows(w2) || w1.N != w2.K)
        return false;
    const int threads = parallelThreads();
    if ((threads == 1 && M * w1.N < kFeedForwardOneThreadHidden) || threads > kFeedForwardMostThreads) return false;
    const gemm::KernelSet& ks = int8KernelSet(kernels);
    const std::int64_t K = w1.K, H = w1.N, N = w2.N;
    const std::int64_t ldu1 = w1.int8Matmul->panelDepth(), ldu2 = w2.int8Matmul->panelDepth();
    // The input rows quantised once, as int8Product quantises them (in scratch the calling thread keeps).
    thread_local std::vector<std::uint8_t> codesScratch;
    thread_local std::vector<float> scalesScratch, maximaScratch;
    thread_local std::vector<std::int32_t> sumsScratch;
    if (codesScratch.size() < static_cast<std::size_t>(M * ldu1 + 64)) codesScratch.resize(static_cast<std::size_t>(M * ldu1 + 64));
    if (scalesScratch.size() < static_cast<std::size_t>(M)) {
        scalesScratch.resize(static_cast<std::size_t>(M));
        sumsScratch.resize(static_cast<std::size_t>(M));
        maximaScratch.resize(static_cast<std::size_t>(M));
    }
    const bool ahead = quantized && quantized->M == M && takesQuantized(*quantized, w1);
    if (!ahead && !x) return false;
    std::uint8_t* const u =
        ahead ? quantized->codes : codesScratch.data() + (64 - reinterpret_cast<std::uintptr_t>(codesScratch.data()) % 64) % 64;
    const float* const a = ahead ? quantized->scales.data() : scalesScratch.data();
    const std::int32_t* const pSum = ahead ? quantized->sums.data() : sumsScratch.data();
    if (!ahead) {
        float* const given = maximaScratch.data();
        const bool known = gemm::findRowMaxima(owners.x, x, M, K, given);
        quantizeRows(ks, x, M, K, 1, known ? given : nullptr, u, ldu1, scalesScratch.data(), sumsScratch.data());
    }
    const std::vector<float> noOffsets(w1.offset.empty() || w2.offset.empty() ? static_cast<std::size_t>(std::max(H, N)) : 0, 0.0f);
    const float* offsets1 = w1.offset.empty() ? noOffsets.data() : w1.offset.data();
    const float* offsets2 = w2.offset.empty() ? noOffsets.data() : w2.offset.data();
    // On several threads, as many blocks to each (of about as many rows, at most kFeedForwardBlockRows).
    std::int64_t blocks = (M + kFeedForwardBlockRows - 1) / kFeedForwardBlockRows;
    if (threads > 1) blocks = (blocks + threads - 1) / threads * threads;
    const std::int64_t blockRows = (M + blocks - 1) / blocks;
    blocks = (M + blockRows - 1) / blockRows;
    // As int8Product leaves them: on one thread only.
    const bool leave = owners.y && threads == 1;
    std::vector<float> maxima(leave ? static_cast<std::size_t>(M) : 0);
    parallelForEach(blocks, threads > 1, [&](std::int64_t b) {
        const std::int64_t m0 = b * blockRows, rows = std::min(blockRows, M - m0);
        // Each block's own on the thread that runs it.
        thread_local std::vector<float> hiddenScratch, hiddenValues;
        thread_local std::vector<std::uint8_t> hiddenCodes;
        thread_local std::vector<std::int32_t> hiddenSums;
        if (hiddenScratch.size() < static_cast<std::size_t>(blockRows * H + 16)) hiddenScratch.resize(static_cast<std::size_t>(blockRows * H + 16));
        if (hiddenCodes.size() < static_cast<std::size_t>(blockRows * ldu2 + 64)) hiddenCodes.resize(static_cast<std::size_t>(blockRows * ldu2 + 64));
        if (hiddenValues.size() < static_cast<std::size_t>(2 * blockRows)) {
            hiddenValues.resize(static_cast<std::size_t>(2 * blockRows));
            hiddenSums.resize(static_cast<std::size_t>(blockRows));
        }
        float* const hidden = hiddenScratch.data() + (16 - reinterpret_cast<std::uintptr_t>(hiddenScratch.data()) / 4 % 16) % 16;
        std::uint8_t* const codes = hiddenCodes.data() + (64 - reinterpret_cast<std::uintptr_t>(hiddenCodes.data()) % 64) % 64;
        float* const hiddenMax = hiddenValues.data();
        float* const hiddenScales = hiddenValues.data() + blockRows;
        gemm::largeInt8Product(ks, {u + m0 * ldu1, ldu1, a + m0, pSum + m0}, rows, w1, offsets1, bias1, act, hidden, hiddenMax);
        quantizeRows(ks, hidden, rows, H, 1, hiddenMax, codes, ldu2, hiddenScales, hiddenSums.data());
        const Residual added{residual.values ? residual.values + m0 * N : nullptr, residual.factor};
        gemm::largeInt8Product(ks, {codes, ldu2, hiddenScales, hiddenSums.data()}, rows, w2, offsets2, bias2, Activation::none,
                               y + m0 * N, leave ? maxima.data() + m0 : nullptr, false, added);
    });
    if (leave) gemm::leaveRowMaxima(owners.y, y, M, N, std::move(maxima));
    return true;
}

} // namespace coreml::mil
