// Load settings of a model. A shared object (callers keep and compare it by identity through std::shared_ptr);
// MLModel copies the values it needs at load.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace coreml {

// Raw values are Core ML's. Recorded only: everything runs on the CPU.
enum class MLComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };
inline constexpr std::array<MLComputeUnits, 4> allMLComputeUnits{MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU,
                                                                 MLComputeUnits::all,
                                                                 MLComputeUnits::cpuAndNeuralEngine};
inline int rawValue(MLComputeUnits u) { return static_cast<int>(u); }
std::optional<MLComputeUnits> MLComputeUnitsFromRawValue(int raw);
std::string_view toString(MLComputeUnits u);

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // Function of a multi-function program to bind; none = the program's default ("main" if present).
    std::optional<std::string> functionName;
    // Bytes a prediction (and the constants folded at load) may hold for values sized by the model; none =
    // the machine's physical memory, which is also the most a budget can be.
    std::optional<std::uint64_t> memoryBudget;
    // Load to describe only: the program is parsed and its features described, its weight files checked where its
    // constants lie, but nothing is read, evaluated or prepared to run; predictions fail.
    bool describeOnly = false;
    // Products with int8 weights (one scale and zero point per output channel) run in integers: each input row is
    // quantised at run time (VNNI or AMX kernels where the CPU has them, AVX2 elsewhere). Results move off the
    // fp32 arithmetic on the dequantised weights by the input's rounding: products of up to 32 rows (a streaming
    // chunk, a decoder step) take each input in two 8-bit digits where the weight is laid out in panels (VNNI,
    // AMX), about 0.005% of a row's magnitude; larger batches take one, about 1%. Such a model's attention-sized
    // products of two values then take their inputs rounded to bf16 where the CPU has AVX-512 BF16 (sums in fp32;
    // about 0.2% of a product's magnitude).
    // On by default; false here, or ONDREL_INT8_ARITHMETIC=0 in the environment, keeps fp32 arithmetic.
    bool allowInt8Arithmetic = true;
    // Threads this model's predictions share; none = the process default (ONDREL_THREADS, else the physical
    // cores up to 8; see ThreadPolicy.hpp).
    std::optional<int> threadCount;

    bool operator==(const MLModelConfiguration&) const = default;
};

} // namespace coreml
