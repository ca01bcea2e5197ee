// Integer products of a few quantised input rows with the 64-column panels of a weight reordered at load
// (Int8Matmul::panels): one kernel per instruction set (AMX tiles, AVX-512 VNNI, AVX-VNNI, AVX2, scalar), chosen at
// run time.
#pragma once

#include <cstdint>

namespace coreml::mil::gemm {

// Most input rows one call takes.
inline constexpr int kPanelMaxRows = 32;
// Most input rows one call of a block kernel (blockProducts) takes.
inline constexpr int kBlockMaxRows = 64;

// out[(p * rows + m) * 64 + j] = Σk u[m * ldu + k] · code(p, j, k) for panels p < count, rows m < rows (1 to
// kPanelMaxRows; a block kernel's up to its set's blockRows), columns j < 64 and k < depth (a multiple of 64).
// Panel p starts at panels + p * depth * 64, its code (j, k) at (k / 4) * 256 + j * 4 + k % 4. Every kernel makes
// the same integers.
using PanelProducts = void (*)(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                               std::int64_t depth, std::int64_t count, std::int32_t* out);

enum class Int8Kernels { scalar, avx2, avxVnni, vnni, amx };

// The widest set this CPU and system run, unless ONDREL_GEMM_KERNELS names one: "scalar", "avx2", "avxvnni" (VNNI
// on 256-bit registers), "avx512" (VNNI on 512-bit registers) or "amx"; a named set that cannot run here gives
// the widest that can.
Int8Kernels int8Kernels();
PanelProducts panelProducts(Int8Kernels set);
// The same products for a block of the rows of a many-row product, the panels staying in cache from one block
// to the next: on AMX two row tiles by two column tiles, each tile loaded serving two products (the few-rows
// kernel streams the panels once); on AVX-512 VNNI the panel kernel with its loop unrolled; the other sets' panel
// kernels serve as they are (the AVX2 one taking up to kBlockMaxRows rows). Rows starting on 64-byte
// boundaries read fastest (a misaligned tile row spans two cache lines).
PanelProducts blockProducts(Int8Kernels set);
// The same products for one input row in two digits (rows 0 and 1, ldu apart): on AVX-512 VNNI a kernel that
// keeps each panel's accumulators for its whole depth and asks only for the next lines into L1, which streams a
// transducer step's weights (13 MB, mostly from L3) about a tenth faster than the few-rows kernel; the other
// sets' panel kernels serve as they are.
PanelProducts oneRowProducts(Int8Kernels set);
// Rows of a block of a many-row product on this set: whole groups of the rows its kernel keeps in registers (a
// group left short runs at a fraction of the pace), at most kBlockMaxRows.
int blockRows(Int8Kernels set);

void scalarPanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                         std::int64_t depth, std::int64_t count, std::int32_t* out);
void avx2PanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                       std::int64_t depth, std::int64_t count, std::int32_t* out);
void avxVnniPanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                          std::int64_t depth, std::int64_t count, std::int32_t* out);
void vnniOneRowProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                        std::int64_t depth, std::int64_t count, std::int32_t* out);
void vnniPanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                       std::int64_t depth, std::int64_t count, std::int32_t* out);
void vnniBlockProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                       std::int64_t depth, std::int64_t count, std::int32_t* out);
void amxBlockProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                      std::int64_t depth, std::int64_t count, std::int32_t* out);
// fp32 arithmetic over the panels: out[(p * rows + m) * 64 + j] = Σk x[m * ldx + k] · code(p, j, k) for panels
// p < count, rows m < rows, columns j < 64 and k < K (at most depth, the panels' depth), each sum made from zero in
// k's order by one fused multiply-add a k (std::fma), so that every form makes the same bits.
void scalarPanelFloats(const float* x, std::int64_t ldx, int rows, std::int64_t K, const std::int8_t* panels,
                       std::int64_t depth, std::int64_t count, float* out);
// The same on AVX2 with FMA (CPUs that have both).
void avx2PanelFloats(const float* x, std::int64_t ldx, int rows, std::int64_t K, const std::int8_t* panels,
                     std::int64_t depth, std::int64_t count, float* out);
// Whether a few rows' products over the panels (those that would take two digits) take their rows as floats on this
// set: on the AVX2 set, where the CPU has FMA. Such rows are quantised once to 16-bit codes and multiplied by the
// panels' codes widened in registers (Int8WordProducts.hpp), in fp32 arithmetic where a row holds a value that is
// not finite. Without VNNI a product of bytes costs as many multiplies as one of 16-bit words, and two digits twice
// that.
bool fewRowsInFloats(Int8Kernels set);

// The AVX2 forms of KernelSet's absMax, quantize, quantizeDigits, rescale and rescaleDigits (same contracts, the
// same bits as the scalar functions): the integer products' set on CPUs without VNNI takes them.
float avx2AbsMax(const float* x, std::int64_t count);
std::int32_t avx2Quantize(const float* x, std::int64_t count, float inv, std::uint8_t* out);
void avx2QuantizeDigits(const float* x, std::int64_t count, float inv, std::uint8_t* hi, std::uint8_t* lo,
                        std::int32_t* sums);
void avx2Rescale(const std::int32_t* p, std::int64_t count, const float* scale, const float* offset,
                 const std::int32_t* codeSum, const float* bias, float a, float sum, float* y);
void avx2RescaleDigits(const std::int32_t* p, int rows, std::int64_t count, const float* scale, const float* offset,
                       const std::int32_t* codeSum, const float* bias, const float* a, const std::int32_t* sum, bool relu,
                       const float* residual, std::int64_t ldr, float factor, float* y, std::int64_t ldy);

void amxPanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                      std::int64_t depth, std::int64_t count, std::int32_t* out);

} // namespace coreml::mil::gemm
