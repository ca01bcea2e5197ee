// Body of the vector kernels of weightProduct, included by GemmAvx512.cpp and GemmAvx2.cpp inside their target
// pragma, after each defines its vector traits `V`. Only intrinsics, plain loops and functions defined outside
// the pragma are used here: a standard-library template instantiated in this region could be kept by the linker
// for callers on CPUs without these instructions.

using Form = PackedWeight::Form;
using Map = PackedWeight::Map;

enum class CodeMap { affine, lut16, gather };

// Elements [k, end) of one row, all in block b; k is a multiple of 2 for 4-bit codes.
template <bool Four, CodeMap M>
std::int64_t widenCodes(const std::uint8_t* row, bool isSigned, std::int64_t k, std::int64_t end, float* out, float scale,
                        float offset, const float* table) {
    const typename V::F sc = V::set1(scale), of = V::set1(offset);
    typename V::F t16 = V::zero();
    if constexpr (M == CodeMap::lut16) t16 = V::load16(table);
    for (; k + V::W <= end; k += V::W, out += V::W) {
        const typename V::I c = Four ? V::nibbles(row + k / 2, isSigned) : V::bytes(row + k, isSigned);
        typename V::F v;
        if constexpr (M == CodeMap::affine) v = V::mul(V::sub(V::toFloat(c), of), sc);
        else if constexpr (M == CodeMap::lut16) v = V::lut16(c, t16, table);
        else v = V::gather(c, table);
        V::store(out, v);
    }
    return k;
}

void widenRow(const PackedWeight& w, std::int64_t n, std::int64_t k0, std::int64_t count, float* out) {
    const std::uint8_t* row = w.data + n * w.rowBytes;
    const std::int64_t end = k0 + count;
    std::int64_t k = k0;
    if (w.form == Form::fp32Panels) {
        const std::int64_t stride = 4 * w.panelWidth(n / PackedWeight::kPanelColumns);
        const std::uint8_t* at = w.data + 4 * w.panelAt(n, k0);
        for (; k < end; ++k, at += stride) std::memcpy(out + (k - k0), at, 4);
        return;
    }
    if (w.form == Form::fp16Panels) {
        for (; k < end; ++k) out[k - k0] = w.at(n, k);
        return;
    }
    if (w.form == Form::fp32) {
        std::memcpy(out, row + 4 * k0, static_cast<std::size_t>(count) * 4);
        return;
    }
    if (w.form == Form::fp16) {
        for (; k + V::W <= end; k += V::W) V::store(out + (k - k0), V::halves(row + 2 * k));
        for (; k < end; ++k) out[k - k0] = w.at(n, k);
        return;
    }
    const bool four = w.form == Form::codes4;
    const float* scales = w.scale.data();
    const float* offsets = w.offset.empty() ? nullptr : w.offset.data();
    const float* tables = w.table.data();
    alignas(64) float t16[16];
    while (k < end) {
        const std::int64_t b = w.block(n, k);
        const std::int64_t segEnd = end < (k / w.blockK + 1) * w.blockK ? end : (k / w.blockK + 1) * w.blockK;
        if (four && (k & 1)) {
            out[k - k0] = w.at(n, k);
            ++k;
            continue;
        }
        std::int64_t next = k;
        if (w.map == Map::affine) {
            const float s = scales[b], o = offsets ? offsets[b] : 0.0f;
            next = four ? widenCodes<true, CodeMap::affine>(row, w.isSigned, k, segEnd, out + (k - k0), s, o, nullptr)
                        : widenCodes<false, CodeMap::affine>(row, w.isSigned, k, segEnd, out + (k - k0), s, o, nullptr);
        } else if (w.entries <= 16) {
            for (int e = 0; e < 16; ++e) t16[e] = e < w.entries ? tables[b * w.entries + e] : 0.0f;
            next = four ? widenCodes<true, CodeMap::lut16>(row, w.isSigned, k, segEnd, out + (k - k0), 0, 0, t16)
                        : widenCodes<false, CodeMap::lut16>(row, w.isSigned, k, segEnd, out + (k - k0), 0, 0, t16);
        } else {
            const float* t = tables + b * w.entries;
            next = four ? widenCodes<true, CodeMap::gather>(row, w.isSigned, k, segEnd, out + (k - k0), 0, 0, t)
                        : widenCodes<false, CodeMap::gather>(row, w.isSigned, k, segEnd, out + (k - k0), 0, 0, t);
        }
        for (k = next; k < segEnd; ++k) out[k - k0] = w.at(n, k);
    }
}

template <int R, int C>
void dotFixed(const float* x, std::int64_t ldx, const float* w, std::int64_t ldw, std::int64_t length, float* y,
              std::int64_t ldy) {
    typename V::F acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int j = 0; j < C; ++j) acc[r][j] = V::zero();
    for (std::int64_t k = 0; k < length; k += V::W) {
        typename V::F wv[C];
#pragma GCC unroll 2
        for (int j = 0; j < C; ++j) wv[j] = V::load(w + j * ldw + k);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const typename V::F xv = V::load(x + r * ldx + k);
#pragma GCC unroll 2
            for (int j = 0; j < C; ++j) acc[r][j] = V::fma(xv, wv[j], acc[r][j]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < C; ++j) y[r * ldy + j] += V::sum(acc[r][j]);
}

using DotFn = void (*)(const float*, std::int64_t, const float*, std::int64_t, std::int64_t, float*, std::int64_t);

template <int C, int R = 1>
DotFn dotFor(int rows) {
    if constexpr (R > kMaxRows) return nullptr;
    else return rows == R ? &dotFixed<R, C> : dotFor<C, R + 1>(rows);
}

void dotBlock(const float* x, std::int64_t ldx, int rows, const float* w, std::int64_t ldw, int cols, std::int64_t length,
              float* y, std::int64_t ldy) {
    const DotFn f = cols == 2 ? dotFor<2>(rows) : dotFor<1>(rows);
    f(x, ldx, w, ldw, length, y, ldy);
}

// Weight rows read as stored: fp32, binary16, or signed / unsigned 8-bit codes less their row's offset (the row's
// scale is applied to the finished sum).
enum class Stored { single, half, int8, uint8 };

// Codes with offset 0 (symmetric quantisation, the usual case) skip the subtraction. The offset is read from
// memory on every step, never kept in a register: the accumulators of a four-row block fill the registers, and
// the broadcast read costs a load, not an arithmetic slot.
template <Stored S, bool Offset>
typename V::F loadStored(const std::uint8_t* row, std::int64_t k, const float* offset) {
    if constexpr (S == Stored::single) return V::load(reinterpret_cast<const float*>(row) + k);
    else if constexpr (S == Stored::half) return V::halves(row + 2 * k);
    else if constexpr (Offset) {
        asm("" : "+r"(offset)); // keeps the compiler from hoisting the broadcast out of the loop
        return V::sub(V::toFloat(V::bytes(row + k, S == Stored::int8)), V::set1(*offset));
    } else return V::toFloat(V::bytes(row + k, S == Stored::int8));
}

// One step of a stored-row dot block: C weight rows at element k0 + k against R input rows at k.
template <Stored S, bool Offset, int R, int C>
inline void dotStoredStep(const float* x, std::int64_t ldx, const std::uint8_t* rows, std::int64_t rowBytes,
                          const float* offsets, std::int64_t k0, std::int64_t k, typename V::F (&acc)[R][C]) {
    typename V::F wv[C];
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j) wv[j] = loadStored<S, Offset>(rows + j * rowBytes, k0 + k, offsets + j);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        const typename V::F xv = V::load(x + r * ldx + k);
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j) acc[r][j] = V::fma(xv, wv[j], acc[r][j]);
    }
}

// Bytes of each weight row requested ahead of the dot: the rows stream from memory once, and the hardware
// prefetcher alone keeps too few lines in flight for one core to reach memory speed. fp32 and fp16 rows are
// requested the same number of elements ahead (512); 8-bit rows, which take twice as long per byte, measured
// faster on eight threads with twice the bytes in flight.
template <Stored S>
constexpr std::int64_t kStoredAhead = S == Stored::int8 || S == Stored::uint8 ? 4096 : S == Stored::half ? 1024 : 2048;

// Steps [k, end) of a stored-row dot block, requesting for every line of the rows the line at the same place of
// rows at `ahead` (ahead + j * rowBytes + k * bytes for row j). A loop turn of fp32 and fp16 rows takes one line
// of each row: its requests and the steps that read it, without a test per step (8-bit rows, four steps a line,
// showed no gain from it and keep the test).
template <Stored S, bool Offset, int R, int C>
inline std::int64_t dotStoredRun(const float* x, std::int64_t ldx, const std::uint8_t* rows, std::int64_t rowBytes,
                                 const float* offsets, std::int64_t k0, std::int64_t k, std::int64_t end,
                                 const std::uint8_t* ahead, typename V::F (&acc)[R][C]) {
    constexpr std::int64_t bytes = S == Stored::single ? 4 : S == Stored::half ? 2 : 1;
    constexpr std::int64_t lineSteps = bytes * V::W >= 64 ? 1 : 64 / (bytes * V::W);
    const auto request = [&](std::int64_t at) {
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j) __builtin_prefetch(ahead + j * rowBytes + at * bytes, 0, 3);
    };
    constexpr bool turns = S == Stored::single || S == Stored::half;
    for (; turns && k < end && (k / V::W) % lineSteps != 0; k += V::W) dotStoredStep<S, Offset, R, C>(x, ldx, rows, rowBytes, offsets, k0, k, acc);
    for (; turns && k + lineSteps * V::W <= end; k += lineSteps * V::W) {
        request(k);
#pragma GCC unroll 4
        for (std::int64_t s = 0; s < lineSteps; ++s) dotStoredStep<S, Offset, R, C>(x, ldx, rows, rowBytes, offsets, k0, k + s * V::W, acc);
    }
    for (; k < end; k += V::W) {
        if ((k / V::W) % lineSteps == 0) request(k);
        dotStoredStep<S, Offset, R, C>(x, ldx, rows, rowBytes, offsets, k0, k, acc);
    }
    return k;
}

template <Stored S, bool Offset, int R, int C, class U = V>
void dotStoredFixed(const float* x, std::int64_t ldx, const std::uint8_t* rows, std::int64_t rowBytes, const float* scales,
                    const float* offsets, std::int64_t k0, std::int64_t length, float* y, std::int64_t ldy) {
    constexpr std::int64_t bytes = S == Stored::single ? 4 : S == Stored::half ? 2 : 1;
    typename V::F acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j) acc[r][j] = V::zero();
    // While the block's rows have more than kStoredAhead bytes left, the lines ahead in the same rows are
    // requested; after that, the same run of the next block's rows (the caller's next call).
    const std::int64_t ahead = kStoredAhead<S> / bytes, split = length > ahead ? length - ahead : 0;
    std::int64_t k = dotStoredRun<S, Offset, R, C>(x, ldx, rows, rowBytes, offsets, k0, 0, split, rows + k0 * bytes + kStoredAhead<S>, acc);
    dotStoredRun<S, Offset, R, C>(x, ldx, rows, rowBytes, offsets, k0, k, length, rows + C * rowBytes + (k0 - length) * bytes + kStoredAhead<S>, acc);
    const auto add = [&](int r, int j, float sum) { y[r * ldy + j] += S == Stored::single || S == Stored::half ? sum : scales[j] * sum; };
    if constexpr (U::kSums16 && (S == Stored::single || S == Stored::half)) {
        // The sums sixteen accumulators at a time (the last group padded with zeros), sharing their shuffles, each
        // with the bits of V::sum.
        constexpr int count = R * C, groups = (count + 15) / 16;
        typename U::F all[groups * 16];
#pragma GCC unroll 32
        for (int i = 0; i < groups * 16; ++i) all[i] = i < count ? acc[i / C][i % C] : U::zero();
        alignas(64) float sums[groups * 16];
#pragma GCC unroll 2
        for (int g = 0; g < groups; ++g) U::sums16(all + 16 * g, sums + 16 * g);
        for (int r = 0; r < R; ++r)
            for (int j = 0; j < C; ++j) add(r, j, sums[r * C + j]);
    } else
        for (int r = 0; r < R; ++r)
            for (int j = 0; j < C; ++j) add(r, j, V::sum(acc[r][j]));
}

using StoredFn = void (*)(const float*, std::int64_t, const std::uint8_t*, std::int64_t, const float*, const float*, std::int64_t,
                          std::int64_t, float*, std::int64_t);

template <Stored S, bool Offset, int C, int R = 1>
StoredFn storedFor(int rows) {
    if constexpr (R > kMaxRows || R * C > kStoredAcc) return nullptr;
    else return rows == R ? &dotStoredFixed<S, Offset, R, C> : storedFor<S, Offset, C, R + 1>(rows);
}

template <Stored S, bool Offset = false>
StoredFn storedFor(int rows, int cols) {
    if constexpr (kStoredCols > 2) {
        if (cols == 4) return storedFor<S, Offset, 4>(rows);
        if (cols == 3) return storedFor<S, Offset, 3>(rows);
    }
    return cols == 2 ? storedFor<S, Offset, 2>(rows) : storedFor<S, Offset, 1>(rows);
}

void dotStoredBlock(const float* x, std::int64_t ldx, int rows, const PackedWeight& w, std::int64_t n0, int cols, std::int64_t k0,
                    std::int64_t length, float* y, std::int64_t ldy) {
    float scales[kStoredCols] = {}, offsets[kStoredCols] = {};
    bool offset = false;
    if (w.form == Form::codes8)
        for (int j = 0; j < cols; ++j) {
            const std::int64_t b = w.block(n0 + j, 0);
            scales[j] = w.scale.data()[b];
            offsets[j] = w.offset.empty() ? 0.0f : w.offset.data()[b];
            offset = offset || offsets[j] != 0.0f;
        }
    // More than two rows at a time only where their accumulators fit the registers beside their weights.
    if (cols > 2 && rows * cols > kStoredAcc) {
        dotStoredBlock(x, ldx, rows, w, n0, 2, k0, length, y, ldy);
        dotStoredBlock(x, ldx, rows, w, n0 + 2, cols - 2, k0, length, y + 2, ldy);
        return;
    }
    StoredFn f;
    if (w.form == Form::fp32) f = storedFor<Stored::single>(rows, cols);
    else if (w.form == Form::fp16) f = storedFor<Stored::half>(rows, cols);
    else if (offset) f = w.isSigned ? storedFor<Stored::int8, true>(rows, cols) : storedFor<Stored::uint8, true>(rows, cols);
    else f = w.isSigned ? storedFor<Stored::int8>(rows, cols) : storedFor<Stored::uint8>(rows, cols);
    f(x, ldx, w.data + n0 * w.rowBytes, w.rowBytes, scales, offsets, k0, length, y, ldy);
}

template <int R, int C>
void bytesDotFixed(const std::uint8_t* u, std::int64_t ldu, const std::int8_t* q, std::int64_t ldq, std::int64_t length,
                   std::int32_t* out, std::int64_t ldo) {
    typename V::A acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int j = 0; j < C; ++j) acc[r][j] = V::zeroA();
    for (std::int64_t k = 0; k < length; k += V::B) {
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
            for (int j = 0; j < C; ++j) acc[r][j] = V::dotBytes(acc[r][j], u + r * ldu + k, q + j * ldq + k);
    }
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < C; ++j) out[r * ldo + j] = V::sumA(acc[r][j]);
}

using BytesDotFn = void (*)(const std::uint8_t*, std::int64_t, const std::int8_t*, std::int64_t, std::int64_t, std::int32_t*,
                            std::int64_t);

template <int C, int R = 1>
BytesDotFn bytesDotFor(int rows) {
    if constexpr (R > kMaxRows) return nullptr;
    else return rows == R ? &bytesDotFixed<R, C> : bytesDotFor<C, R + 1>(rows);
}

void bytesDotBlock(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* q, std::int64_t ldq, int cols,
                   std::int64_t length, std::int32_t* out, std::int64_t ldo) {
    const BytesDotFn f = cols == 2 ? bytesDotFor<2>(rows) : bytesDotFor<1>(rows);
    f(u, ldu, q, ldq, length, out, ldo);
}

// Rows [0, R) of C's columns [n, n + CV · W) of C = A · B, B read by rows (B(k, n) = B[k * ldb + n]): each B load
// feeds R products, each A value broadcast once for CV vectors. Each output is summed in k's order from zero,
// whatever R and CV. With `Tail`, also the `count` (< W) columns after them, under a mask, each output with two
// running sums, of the even and of the odd k, each in k's order from zero, then added (one sum would chain every
// multiply-add of a lone row on the last): the same bits whatever R and CV.
template <int R, int CV, bool Tail = false>
void smallRowsBlock(std::int64_t n, std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float* C,
                    std::int64_t ldc, int count = 0) {
    constexpr int W = V::W, CA = CV > 0 ? CV : 1;
    const typename V::Mask lanes = V::mask(Tail ? count : W);
    typename V::F acc[R][CA], sums[R][2];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < CV; ++j) acc[r][j] = V::zero();
        sums[r][0] = sums[r][1] = V::zero();
    }
    // Element k into the whole vectors' sums and the tail's sum of k's parity.
    const auto step = [&](std::int64_t k, int parity) {
        typename V::F b[CA];
#pragma GCC unroll 8
        for (int j = 0; j < CV; ++j) b[j] = V::load(B + k * ldb + n + j * W);
        typename V::F t = V::zero();
        if constexpr (Tail) t = V::loadMasked(B + k * ldb + n + CV * W, lanes);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const typename V::F a = V::set1(A[r * lda + k]);
#pragma GCC unroll 8
            for (int j = 0; j < CV; ++j) acc[r][j] = V::fma(a, b[j], acc[r][j]);
            if constexpr (Tail) sums[r][parity] = V::fma(a, t, sums[r][parity]);
        }
    };
    std::int64_t k = 0;
    if constexpr (Tail) {
        for (; k + 2 <= K; k += 2) {
            step(k, 0);
            step(k + 1, 1);
        }
        if (k < K) step(k, 0);
    } else {
        for (; k < K; ++k) step(k, 0);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < CV; ++j) V::store(C + r * ldc + n + j * W, acc[r][j]);
        if constexpr (Tail) V::storeFirst(C + r * ldc + n + CV * W, count, V::add(sums[r][0], sums[r][1]));
    }
}

// Vectors of columns smallRowsBlock takes together for R rows: R · CV accumulators enough to keep the
// multiply-adds' pipelines full (eight or more where the rows allow), each vector of B and the broadcast within the
// registers (16 of them for AVX2, 32 for AVX-512).
template <int R>
constexpr int acrossVectors() {
    if constexpr (V::W >= 16) return R <= 2 ? 8 : R <= 6 ? 4 : 3;
    else return R == 1 ? 8 : R <= 3 ? 4 : R == 4 ? 3 : R <= 6 ? 2 : 1;
}

// Accumulators a block of rows keeps (a tail under a mask takes two a row).
constexpr int kAcrossAccumulators = V::W >= 16 ? 24 : 12;

// Rows [0, R) of C's columns [n, n + CV · W), and the `tail` columns after them when tail > 0 (with them where their
// accumulators fit, else after them), through smallRowsBlock.
template <int R, int CV>
void smallRowsLast(int tail, std::int64_t n, std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                   float* C, std::int64_t ldc) {
    constexpr int W = V::W;
    if (tail == 0) {
        if constexpr (CV > 0) smallRowsBlock<R, CV>(n, K, A, lda, B, ldb, C, ldc);
    } else if constexpr (R * (CV + 2) <= kAcrossAccumulators) {
        smallRowsBlock<R, CV, true>(n, K, A, lda, B, ldb, C, ldc, tail);
    } else {
        smallRowsBlock<R, CV>(n, K, A, lda, B, ldb, C, ldc);
        smallRowsBlock<R, 0, true>(n + CV * W, K, A, lda, B, ldb, C, ldc, tail);
    }
}

// smallRowsLast for `count` (<= CV <= 8) vectors.
template <int R, int CV>
void smallRowsRest(int count, int tail, std::int64_t n, std::int64_t K, const float* A, std::int64_t lda, const float* B,
                   std::int64_t ldb, float* C, std::int64_t ldc) {
    switch (count) {
    case 0: smallRowsLast<R, 0>(tail, n, K, A, lda, B, ldb, C, ldc); break;
    case 1: smallRowsLast<R, 1>(tail, n, K, A, lda, B, ldb, C, ldc); break;
    case 2: if constexpr (CV >= 2) smallRowsLast<R, 2>(tail, n, K, A, lda, B, ldb, C, ldc); break;
    case 3: if constexpr (CV >= 3) smallRowsLast<R, 3>(tail, n, K, A, lda, B, ldb, C, ldc); break;
    case 4: if constexpr (CV >= 4) smallRowsLast<R, 4>(tail, n, K, A, lda, B, ldb, C, ldc); break;
    case 5: if constexpr (CV >= 5) smallRowsLast<R, 5>(tail, n, K, A, lda, B, ldb, C, ldc); break;
    case 6: if constexpr (CV >= 6) smallRowsLast<R, 6>(tail, n, K, A, lda, B, ldb, C, ldc); break;
    case 7: if constexpr (CV >= 7) smallRowsLast<R, 7>(tail, n, K, A, lda, B, ldb, C, ldc); break;
    case 8: if constexpr (CV >= 8) smallRowsLast<R, 8>(tail, n, K, A, lda, B, ldb, C, ldc); break;
    default: break;
    }
}

// Rows [0, R) of C = A · B over its whole vectors of columns (the first N / W · W), acrossVectors<R>() at a time,
// and the last `tail` columns after them when tail > 0.
template <int R>
void smallRows(std::int64_t N, int tail, std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
               float* C, std::int64_t ldc) {
    constexpr int W = V::W, CV = acrossVectors<R>();
    const std::int64_t whole = N / W * W;
    std::int64_t n = 0;
    for (; n + CV * W <= whole && (n + CV * W < whole || tail == 0); n += CV * W) smallRowsBlock<R, CV>(n, K, A, lda, B, ldb, C, ldc);
    if (n < whole || tail > 0) smallRowsRest<R, CV>(static_cast<int>((whole - n) / W), tail, n, K, A, lda, B, ldb, C, ldc);
}

// Rows [0, rows) (at most 8) through smallRows.
void smallRowsOf(int rows, std::int64_t N, int tail, std::int64_t K, const float* A, std::int64_t lda, const float* B,
                 std::int64_t ldb, float* C, std::int64_t ldc) {
    switch (rows) {
    case 1: smallRows<1>(N, tail, K, A, lda, B, ldb, C, ldc); break;
    case 2: smallRows<2>(N, tail, K, A, lda, B, ldb, C, ldc); break;
    case 3: smallRows<3>(N, tail, K, A, lda, B, ldb, C, ldc); break;
    case 4: smallRows<4>(N, tail, K, A, lda, B, ldb, C, ldc); break;
    case 5: smallRows<5>(N, tail, K, A, lda, B, ldb, C, ldc); break;
    case 6: smallRows<6>(N, tail, K, A, lda, B, ldb, C, ldc); break;
    case 7: smallRows<7>(N, tail, K, A, lda, B, ldb, C, ldc); break;
    case 8: smallRows<8>(N, tail, K, A, lda, B, ldb, C, ldc); break;
    default: break;
    }
}

// C[r * ldc + j] (= or +=, by `add`) Σk A[r * lda + k] · B[j * ldb + k] for r < R, j < Cols: each output a dot
// product over vectors of k (the last one under a mask, lanes past K zero), its lanes summed at the end in V::sum's
// order. Each load of A feeds Cols products and each of B R; every output gets the same bits whatever R and Cols.
template <int R, int Cols, class U = V>
void smallDots(std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float* Cout, std::int64_t ldc,
               bool add) {
    constexpr int W = V::W;
    const std::int64_t body = K / W * W;
    typename V::F acc[R][Cols];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < Cols; ++j) acc[r][j] = V::zero();
    // One vector of k from `k`: whole, or its first `rest` lanes (the others zero) when rest > 0.
    const auto step = [&](std::int64_t k, int rest) {
        const bool masked = rest > 0;
        const typename V::Mask lanes = V::mask(masked ? rest : W);
        typename V::F b[Cols];
#pragma GCC unroll 4
        for (int j = 0; j < Cols; ++j) b[j] = masked ? V::loadMasked(B + j * ldb + k, lanes) : V::load(B + j * ldb + k);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const typename V::F a = masked ? V::loadMasked(A + r * lda + k, lanes) : V::load(A + r * lda + k);
#pragma GCC unroll 4
            for (int j = 0; j < Cols; ++j) acc[r][j] = V::fma(a, b[j], acc[r][j]);
        }
    };
    for (std::int64_t k = 0; k < body; k += W) step(k, 0);
    if (body < K) step(body, static_cast<int>(K - body));
    const auto put = [&](int r, int j, float s) {
        float& out = Cout[r * ldc + j];
        out = add ? out + s : s;
    };
    constexpr int many = U::kSumsAtOnce, total = R * Cols, passes = (total + many - 1) / many;
    if constexpr (total > 1) {
        // U::kSumsAtOnce sums in one pass: with K a few vectors long (a head of 128), summing each accumulator on its
        // own took nearly as long as the products.
        typename U::F all[passes * many];
#pragma GCC unroll 16
        for (int i = total; i < passes * many; ++i) all[i] = U::zero();
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (int j = 0; j < Cols; ++j) all[r * Cols + j] = acc[r][j];
        alignas(64) float sums[passes * many];
#pragma GCC unroll 4
        for (int p = 0; p < passes; ++p) U::sumsAtOnce(all + p * many, sums + p * many);
        for (int r = 0; r < R; ++r)
            for (int j = 0; j < Cols; ++j) put(r, j, sums[r * Cols + j]);
    } else {
        for (int r = 0; r < R; ++r)
            for (int j = 0; j < Cols; ++j) put(r, j, V::sum(acc[r][j]));
    }
}

// Rows of A taken together by smallDots for `Cols` columns: their accumulators, the column vectors and one of A
// within the registers (16 of them for AVX2, 32 for AVX-512), or nearly: AVX2's three rows of four columns keep
// twelve accumulators, enough for the multiply-adds' latency, and read a column vector from memory where it must.
template <int Cols>
constexpr int dotRows() {
    if constexpr (V::W >= 16) return Cols >= 3 ? 4 : 8;
    else return Cols >= 3 ? 3 : Cols == 2 ? 4 : 8;
}

// Rows [0, rows) (at most dotRows<Cols>()) of Cols columns through smallDots.
template <int Cols>
void smallDotsRows(int rows, std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float* C,
                   std::int64_t ldc, bool add) {
    constexpr int most = dotRows<Cols>();
    switch (rows) {
    case 1: smallDots<1, Cols>(K, A, lda, B, ldb, C, ldc, add); break;
    case 2: smallDots<2, Cols>(K, A, lda, B, ldb, C, ldc, add); break;
    case 3: if constexpr (most >= 3) smallDots<3, Cols>(K, A, lda, B, ldb, C, ldc, add); break;
    case 4: if constexpr (most >= 4) smallDots<4, Cols>(K, A, lda, B, ldb, C, ldc, add); break;
    case 5: if constexpr (most >= 5) smallDots<5, Cols>(K, A, lda, B, ldb, C, ldc, add); break;
    case 6: if constexpr (most >= 6) smallDots<6, Cols>(K, A, lda, B, ldb, C, ldc, add); break;
    case 7: if constexpr (most >= 7) smallDots<7, Cols>(K, A, lda, B, ldb, C, ldc, add); break;
    case 8: if constexpr (most >= 8) smallDots<8, Cols>(K, A, lda, B, ldb, C, ldc, add); break;
    default: break;
    }
}

// Rows [0, rows) of C's columns [0, N) as smallDots makes them, B read by rows of n: four columns at a time, then
// the last one to three together.
template <int Cols>
void smallDotsColumns(int rows, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                      float* C, std::int64_t ldc, bool add) {
    std::int64_t n = 0;
    for (; n + Cols <= N; n += Cols) smallDotsRows<Cols>(rows, K, A, lda, B + n * ldb, ldb, C + n, ldc, add);
    switch (N - n) {
    case 3: smallDotsRows<3>(rows, K, A, lda, B + n * ldb, ldb, C + n, ldc, add); break;
    case 2: smallDotsRows<2>(rows, K, A, lda, B + n * ldb, ldb, C + n, ldc, add); break;
    case 1: smallDotsRows<1>(rows, K, A, lda, B + n * ldb, ldb, C + n, ldc, add); break;
    default: break;
    }
}

// C = A · Bᵀ (B(k, n) = B[n * ldb + k]) for M rows and N columns through smallDots, a block of rows at a time
// (those of four columns' blocks; fewer columns take more rows).
void smallDotsProduct(std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda, const float* B,
                      std::int64_t ldb, float* C, std::int64_t ldc, bool add) {
    constexpr int kRows = V::W >= 16 ? 8 : 24; // a multiple of every dotRows
    for (std::int64_t m = 0; m < M; m += kRows) {
        const int rows = static_cast<int>(M - m < kRows ? M - m : kRows);
        const float* a = A + m * lda;
        float* c = C + m * ldc;
        if (N >= 4) {
            for (int r = 0; r < rows; r += dotRows<4>())
                smallDotsColumns<4>(rows - r < dotRows<4>() ? rows - r : dotRows<4>(), N, K, a + r * lda, lda, B, ldb, c + r * ldc, ldc, add);
        } else if (N == 3) {
            for (int r = 0; r < rows; r += dotRows<3>())
                smallDotsRows<3>(rows - r < dotRows<3>() ? rows - r : dotRows<3>(), K, a + r * lda, lda, B, ldb, c + r * ldc, ldc, add);
        } else if (N == 2) {
            for (int r = 0; r < rows; r += dotRows<2>())
                smallDotsRows<2>(rows - r < dotRows<2>() ? rows - r : dotRows<2>(), K, a + r * lda, lda, B, ldb, c + r * ldc, ldc, add);
        } else {
            for (int r = 0; r < rows; r += dotRows<1>())
                smallDotsRows<1>(rows - r < dotRows<1>() ? rows - r : dotRows<1>(), K, a + r * lda, lda, B, ldb, c + r * ldc, ldc, add);
        }
    }
}

// Elements of k whose columns of B one pass of a narrow product copies by rows of n (16 columns of them, 32 KiB,
// on the stack); its outputs are summed a run at a time, each run's sum added to the last.
constexpr std::int64_t kNarrowRun = 512;

// One row of C's last `count` (< W) columns, C[j] (= or +=, by `add`) Σk a[k] · B[k * ldb + j] for k < K (at most
// kNarrowRun), with the bits smallDots gives them from the columns copied by rows of n: W running sums, one per
// residue of k mod W (the lanes of smallDots' accumulator, each a vector across the columns here), the last
// vector of k's missing lanes adding zero as smallDots' masked lanes do, then added together in V::sum's order
// (halves, quarters, ...). No copy of B: where there are few rows, the copy would cost more than the products.
// With `Single` (count 1) the column's element is broadcast rather than loaded under a mask: the same first lane.
template <bool Single>
void narrowRow(std::int64_t count, std::int64_t K, const float* a, const float* B, std::int64_t ldb, float* C, bool add) {
    constexpr int W = V::W;
    const typename V::Mask lanes = V::mask(static_cast<int>(count));
    const auto column = [&](std::int64_t k) { return Single ? V::set1(B[k * ldb]) : V::loadMasked(B + k * ldb, lanes); };
    typename V::F acc[W];
#pragma GCC unroll 16
    for (int u = 0; u < W; ++u) acc[u] = V::zero();
    std::int64_t k = 0;
    for (; k + W <= K; k += W)
#pragma GCC unroll 16
        for (int u = 0; u < W; ++u) acc[u] = V::fma(V::set1(a[k + u]), column(k + u), acc[u]);
    if (k < K) {
        const int rest = static_cast<int>(K - k);
#pragma GCC unroll 16
        for (int u = 0; u < W; ++u)
            acc[u] = u < rest ? V::fma(V::set1(a[k + u]), column(k + u), acc[u]) : V::add(acc[u], V::zero());
    }
#pragma GCC unroll 4
    for (int h = W / 2; h >= 1; h /= 2)
#pragma GCC unroll 8
        for (int u = 0; u < h; ++u) acc[u] = V::add(acc[u], acc[u + h]);
    V::storeFirst(C, static_cast<int>(count), add ? V::add(V::loadMasked(C, lanes), acc[0]) : acc[0]);
}

// narrowColumns from a copy of the columns by rows of n, a run of k at a time. Its own function: the copy's room
// on the stack is then set up only for the products that make one.
__attribute__((noinline)) void narrowCopied(std::int64_t M, std::int64_t n, std::int64_t count, std::int64_t K, const float* A,
                                            std::int64_t lda, const float* B, std::int64_t ldb, float* C, std::int64_t ldc) {
    alignas(64) float columns[V::W * kNarrowRun];
    for (std::int64_t k0 = 0; k0 < K; k0 += kNarrowRun) {
        const std::int64_t length = K - k0 < kNarrowRun ? K - k0 : kNarrowRun;
        for (std::int64_t j = 0; j < count; ++j) {
            const float* from = B + k0 * ldb + n + j;
            float* to = columns + j * kNarrowRun;
            for (std::int64_t k = 0; k < length; ++k) to[k] = from[k * ldb];
        }
        smallDotsProduct(M, count, length, A + k0, lda, columns, kNarrowRun, C + n, ldc, k0 > 0);
    }
}

// C's columns [n, n + count) (count < W) of C = A · B for M rows, B read by rows of k: dot products over k, row by
// row in place (narrowRow) where there are few rows, otherwise from a copy of the columns by rows of n
// (smallDots), made once for every row. The two give the same bits, so the choice may take M.
void narrowColumns(std::int64_t M, std::int64_t n, std::int64_t count, std::int64_t K, const float* A, std::int64_t lda,
                   const float* B, std::int64_t ldb, float* C, std::int64_t ldc) {
    // One column stored contiguously (B a single column) is read as it is, in runs as the copy would be.
    if (count == 1 && ldb == 1) {
        for (std::int64_t k0 = 0; k0 < K; k0 += kNarrowRun)
            smallDotsProduct(M, 1, K - k0 < kNarrowRun ? K - k0 : kNarrowRun, A + k0, lda, B + k0 + n, 1, C + n, ldc, k0 > 0);
        return;
    }
    // Per row in place: K broadcasts, loads and multiply-adds; from the copy: K · count element moves once, then
    // each output's vectors of k and its sums, eight or more rows at a time. Measured, the copy paid from eight rows.
    if (M >= 8) {
        narrowCopied(M, n, count, K, A, lda, B, ldb, C, ldc);
        return;
    }
    for (std::int64_t k0 = 0; k0 < K; k0 += kNarrowRun) {
        const std::int64_t length = K - k0 < kNarrowRun ? K - k0 : kNarrowRun;
        for (std::int64_t m = 0; m < M; ++m)
            (count == 1 ? narrowRow<true> : narrowRow<false>)(count, length, A + m * lda + k0, B + k0 * ldb + n, ldb, C + m * ldc + n,
                                                              k0 > 0);
    }
}

// Last columns (fewer than W) from this many on are taken across n with the whole vectors (smallRowsBlock's tail),
// fewer by narrowColumns' dot products over k, whose vectors of k are full where a vector of columns would be
// mostly masked.
constexpr std::int64_t kBroadcastColumns = V::W / 2;
// Beside whole vectors, fewer last columns are taken across n too where K is longer than this: the whole vectors'
// sums chain K multiply-adds a row, in whose time the tail's come free for a few rows.
constexpr std::int64_t kDotsTailK = 128;

// The last columns of N taken across n with the whole vectors, or 0 where narrowColumns takes them.
int acrossTail(std::int64_t N, std::int64_t K) {
    const std::int64_t vectors = N / V::W, rest = N - vectors * V::W;
    // Half a vector of columns up to a run of k: dot products over k from a copy (or in place) take half the
    // multiply-adds (a convolution of 4 positions, K = 384).
    if (rest == V::W / 2 && K <= kNarrowRun) return 0;
    return rest >= kBroadcastColumns || (vectors > 0 && K > kDotsTailK) ? static_cast<int>(rest) : 0;
}

// C = A · B for M rows, B read by rows of k: the whole vectors of columns across n, and the last columns with them
// (kBroadcastColumns or more) or by narrowColumns.
void productAcross(std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                   float* C, std::int64_t ldc) {
    const std::int64_t vectors = N / V::W, whole = vectors * V::W;
    const int tail = acrossTail(N, K);
    if (vectors > 0 || tail > 0) {
        // Blocks of rows whose accumulators fill the registers: eight rows of one vector, fewer of more.
        const int units = tail > 0 ? (vectors >= 1 ? 3 : 2) : (vectors >= 2 ? 2 : 1);
        const int block = kAcrossAccumulators / units < 8 ? kAcrossAccumulators / units : 8;
        for (std::int64_t m = 0; m < M; m += block)
            smallRowsOf(static_cast<int>(M - m < block ? M - m : block), N, tail, K, A + m * lda, lda, B, ldb, C + m * ldc, ldc);
    }
    if (whole < N && tail == 0) narrowColumns(M, whole, N - whole, K, A, lda, B, ldb, C, ldc);
}

// Longest rows of B, and most of them at a time, that a product by rows of n copies by rows of k (64 KiB on the stack).
constexpr std::int64_t kShortRows = 256, kColumnsRun = 64;

// Whether a product by rows of n runs across n from a copy of B by rows of k: where K is short, each output's dot
// product is little more than its sum across the vector, which the loop across n does not need; the copy is made
// once for all M rows. (The choice takes M, and the two give different bits: every caller hands such products
// whole, never split by rows.)
bool acrossColumns(std::int64_t M, std::int64_t N, std::int64_t K) {
    if (K > kShortRows) return false;
    const std::int64_t across = M * ((N + V::W - 1) / V::W) * K + N * K, dots = M * N * ((K + V::W - 1) / V::W + 3);
    return across < dots;
}

// A product by rows of n across n (acrossColumns): short rows of B (K up to kShortRows) copied by rows of k,
// kColumnsRun columns at a time. Its own function, as narrowCopied.
__attribute__((noinline)) void acrossCopied(std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
                                            const float* B, std::int64_t ldb, float* C, std::int64_t ldc) {
    alignas(64) float rows[kShortRows * kColumnsRun];
    for (std::int64_t n0 = 0; n0 < N; n0 += kColumnsRun) {
        const std::int64_t width = N - n0 < kColumnsRun ? N - n0 : kColumnsRun;
        for (std::int64_t j = 0; j < width; ++j) {
            const float* from = B + (n0 + j) * ldb;
            for (std::int64_t k = 0; k < K; ++k) rows[k * kColumnsRun + j] = from[k];
        }
        productAcross(M, width, K, A, lda, rows, kColumnsRun, C + n0, ldc);
    }
}

// A few rows of A (a streaming model's frame, one query of attention) by the kernels smallProduct's paths reach,
// called directly: the calls between those paths took as long as the arithmetic of the smallest products. Across n,
// all the columns (fewer than 8 · W) in one block.
//
// smallRowsBlock<R, C, tail > 0> where its accumulators fit the registers; false where they do not (nothing done).
template <int R, int C>
bool fewRowsBlock(int tail, std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float* C_,
                  std::int64_t ldc) {
    if (tail == 0) {
        if constexpr (C > 0 && R * C <= kAcrossAccumulators) {
            smallRowsBlock<R, C>(0, K, A, lda, B, ldb, C_, ldc);
            return true;
        }
    } else if constexpr (R * (C + 2) <= kAcrossAccumulators) {
        smallRowsBlock<R, C, true>(0, K, A, lda, B, ldb, C_, ldc, tail);
        return true;
    }
    return false;
}

// R rows across n (N < 8 · W) in one block where it fits the registers; false where it does not (nothing done).
template <int R>
bool fewRowsAcross(std::int64_t N, int tail, std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                   float* C, std::int64_t ldc) {
    switch (N / V::W) {
    case 0: return fewRowsBlock<R, 0>(tail, K, A, lda, B, ldb, C, ldc);
    case 1: return fewRowsBlock<R, 1>(tail, K, A, lda, B, ldb, C, ldc);
    case 2: return fewRowsBlock<R, 2>(tail, K, A, lda, B, ldb, C, ldc);
    case 3: return fewRowsBlock<R, 3>(tail, K, A, lda, B, ldb, C, ldc);
    case 4: return fewRowsBlock<R, 4>(tail, K, A, lda, B, ldb, C, ldc);
    case 5: return fewRowsBlock<R, 5>(tail, K, A, lda, B, ldb, C, ldc);
    case 6: return fewRowsBlock<R, 6>(tail, K, A, lda, B, ldb, C, ldc);
    case 7: return fewRowsBlock<R, 7>(tail, K, A, lda, B, ldb, C, ldc);
    default: return false;
    }
}

// One row of C = A · Bᵀ by smallDots, as smallDotsProduct makes it.
__attribute__((flatten)) void oneRowDots(std::int64_t N, std::int64_t K, const float* A, const float* B, std::int64_t ldb, float* C) {
    switch (N) {
    case 1: smallDots<1, 1>(K, A, 0, B, ldb, C, 0, false); break;
    case 2: smallDots<1, 2>(K, A, 0, B, ldb, C, 0, false); break;
    case 3: smallDots<1, 3>(K, A, 0, B, ldb, C, 0, false); break;
    default: smallDotsColumns<4>(1, N, K, A, 0, B, ldb, C, 0, false); break;
    }
}

// C[m * ldc + n] = Σk A[m * lda + k] · B(k, n) for m < M, n < N, k < K, where B(k, n) = B[k * ldb + n], or
// B[n * ldb + k] when transB. With B by rows of k each output's arithmetic depends on N, K and its column alone,
// never on M or its row: a caller may split the rows among threads (a convolution's channels). The columns in whole
// vectors are summed in k's order; the last ones (all of them where N < W: a convolution over a few positions) in
// two sums, of the even and the odd k, where they are W / 2 or more (or follow whole vectors and K > kDotsTailK),
// otherwise as dot products over vectors of k.
void smallProduct(bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
                  const float* B, std::int64_t ldb, float* C, std::int64_t ldc) {
    if (!transB) {
        if (M <= 3 && N < 8 * V::W) {
            const std::int64_t whole = N / V::W * V::W;
            const int tail = acrossTail(N, K);
            const bool done = whole == 0 && tail == 0 ? true
                              : M == 1              ? fewRowsAcross<1>(N, tail, K, A, lda, B, ldb, C, ldc)
                              : M == 2              ? fewRowsAcross<2>(N, tail, K, A, lda, B, ldb, C, ldc)
                                                    : fewRowsAcross<3>(N, tail, K, A, lda, B, ldb, C, ldc);
            if (done) {
                // A single column stored contiguously, one run: narrowColumns' dot product, called directly.
                if (M == 1 && N == 1 && ldb == 1 && K <= kNarrowRun) smallDots<1, 1>(K, A, lda, B, 1, C, ldc, false);
                else if (whole < N && tail == 0) narrowColumns(M, whole, N - whole, K, A, lda, B, ldb, C, ldc);
                return;
            }
        }
        productAcross(M, N, K, A, lda, B, ldb, C, ldc);
        return;
    }
    if (M == 1 && !acrossColumns(M, N, K)) {
        oneRowDots(N, K, A, B, ldb, C);
        return;
    }
    if (!acrossColumns(M, N, K)) {
        smallDotsProduct(M, N, K, A, lda, B, ldb, C, ldc, false);
        return;
    }
    acrossCopied(M, N, K, A, lda, B, ldb, C, ldc);
}
