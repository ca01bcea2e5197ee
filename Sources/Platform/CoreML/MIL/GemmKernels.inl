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

// Rows [m, m + R) of C = A · B, B read by rows (B(k, n) = B[k * ldb + n]): each B load feeds R products, two vectors
// of columns at a time.
template <int R>
void smallRows(std::int64_t N, std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float* C,
               std::int64_t ldc) {
    constexpr int W = V::W;
    std::int64_t n = 0;
    for (; n + 2 * W <= N; n += 2 * W) {
        typename V::F acc[R][2];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = V::zero();
        for (std::int64_t k = 0; k < K; ++k) {
            const typename V::F b0 = V::load(B + k * ldb + n), b1 = V::load(B + k * ldb + n + W);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const typename V::F a = V::set1(A[r * lda + k]);
                acc[r][0] = V::fma(a, b0, acc[r][0]);
                acc[r][1] = V::fma(a, b1, acc[r][1]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            V::store(C + r * ldc + n, acc[r][0]);
            V::store(C + r * ldc + n + W, acc[r][1]);
        }
    }
    for (; n + W <= N; n += W) {
        typename V::F acc[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[r] = V::zero();
        for (std::int64_t k = 0; k < K; ++k) {
            const typename V::F b = V::load(B + k * ldb + n);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) acc[r] = V::fma(V::set1(A[r * lda + k]), b, acc[r]);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) V::store(C + r * ldc + n, acc[r]);
    }
    for (; n < N; ++n)
        for (int r = 0; r < R; ++r) {
            float s = 0.0f;
            for (std::int64_t k = 0; k < K; ++k) s += A[r * lda + k] * B[k * ldb + n];
            C[r * ldc + n] = s;
        }
}

// Rows [m, m + R) of C = A · Bᵀ, B read by its rows (B(k, n) = B[n * ldb + k]) C of them at a time: each output a
// dot product summed across its vector at the end, each load of A feeding C products and each of B R.
template <int R, int C, class U = V>
void smallRowsTransposed(std::int64_t n, std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                         float* Cout, std::int64_t ldc) {
    constexpr int W = V::W;
    const std::int64_t body = K / W * W;
    typename V::F acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j) acc[r][j] = V::zero();
    for (std::int64_t k = 0; k < body; k += W) {
        typename V::F b[C];
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j) b[j] = V::load(B + (n + j) * ldb + k);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const typename V::F a = V::load(A + r * lda + k);
#pragma GCC unroll 4
            for (int j = 0; j < C; ++j) acc[r][j] = V::fma(a, b[j], acc[r][j]);
        }
    }
    if constexpr (C == 4 && R <= 4 && U::kSums16) {
        // The sixteen sums (up to four rows by four columns) in one pass: with K a few vectors long (a head of 128),
        // summing each accumulator on its own took nearly as long as the products.
        typename U::F all[16];
#pragma GCC unroll 4
        for (int r = R; r < 4; ++r)
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) all[r * 4 + j] = U::zero();
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) all[r * 4 + j] = acc[r][j];
        alignas(64) float sums[16];
        U::sums16(all, sums);
        for (int r = 0; r < R; ++r)
            for (int j = 0; j < C; ++j) {
                float s = sums[r * 4 + j];
                for (std::int64_t k = body; k < K; ++k) s += A[r * lda + k] * B[(n + j) * ldb + k];
                Cout[r * ldc + n + j] = s;
            }
        return;
    }
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < C; ++j) {
            float s = V::sum(acc[r][j]);
            for (std::int64_t k = body; k < K; ++k) s += A[r * lda + k] * B[(n + j) * ldb + k];
            Cout[r * ldc + n + j] = s;
        }
}

// Rows [m, m + R) of C = A · Bᵀ: four rows of B at a time, then one.
template <int R>
void smallRowsTransposed(std::int64_t N, std::int64_t K, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                         float* C, std::int64_t ldc) {
    std::int64_t n = 0;
    for (; n + 4 <= N; n += 4) smallRowsTransposed<R, 4>(n, K, A, lda, B, ldb, C, ldc);
    for (; n < N; ++n) smallRowsTransposed<R, 1>(n, K, A, lda, B, ldb, C, ldc);
}

// C[m * ldc + n] = Σk A[m * lda + k] · B(k, n) for m < M, n < N, k < K, where B(k, n) = B[k * ldb + n], or
// B[n * ldb + k] when transB.
void smallProduct(bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
                  const float* B, std::int64_t ldb, float* C, std::int64_t ldc) {
    constexpr int W = V::W;
    if (!transB) {
        std::int64_t m = 0;
        for (; m + 4 <= M; m += 4) smallRows<4>(N, K, A + m * lda, lda, B, ldb, C + m * ldc, ldc);
        switch (M - m) {
        case 3: smallRows<3>(N, K, A + m * lda, lda, B, ldb, C + m * ldc, ldc); break;
        case 2: smallRows<2>(N, K, A + m * lda, lda, B, ldb, C + m * ldc, ldc); break;
        case 1: smallRows<1>(N, K, A + m * lda, lda, B, ldb, C + m * ldc, ldc); break;
        default: break;
        }
        return;
    }
    // Blocks of rows of A whose accumulators (four rows of B each) stay in the registers.
    constexpr int kRows = W >= 16 ? 4 : 2;
    std::int64_t m = 0;
    for (; m + kRows <= M; m += kRows) smallRowsTransposed<kRows>(N, K, A + m * lda, lda, B, ldb, C + m * ldc, ldc);
    switch (M - m) {
    case 3: smallRowsTransposed<3>(N, K, A + m * lda, lda, B, ldb, C + m * ldc, ldc); break;
    case 2: smallRowsTransposed<2>(N, K, A + m * lda, lda, B, ldb, C + m * ldc, ldc); break;
    case 1: smallRowsTransposed<1>(N, K, A + m * lda, lda, B, ldb, C + m * ldc, ldc); break;
    default: break;
    }
}
