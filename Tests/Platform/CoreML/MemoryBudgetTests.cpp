// Sizes a model declares are checked against the memory budget before anything is allocated: a hostile model
// fails with allocationFailed naming the value and its size, and the process never holds the memory.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MemoryBudget.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

using namespace coreml;
using ondrel::test::MILModelBuilder;

namespace {

// A figure of this process's memory from /proc ("VmHWM:" the peak resident size, "VmRSS:" the current one).
std::uint64_t statusBytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    // A missing key yields 0.
    return 0;
}

// Starts the peak over from the current resident size, so that what the test binary and the tests before this
// one hold does not count, and returns that size.
std::uint64_t restartPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusBytes("VmRSS:");
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

} // namespace

TEST(MemoryBudget, DeclaredSizesOverTheBudgetFailBeforeAllocation) {
    // Taken before anything is built, so the final check sees only growth during this test.
    const std::uint64_t before = restartPeak();
    foundation::ScopedTemporaryDirectory dir;
    struct Case {
        const char* what;
        std::function<void(MILModelBuilder&)> build;
        std::optional<std::uint64_t> budget;
        const char* message;
    } cases[] = {
        {"a 4 GB fp16 input zero-filled", [](MILModelBuilder& b) {
             auto x = b.input("x", "fp16", {32768, 65536});
             b.setOptional("x");
             // 32768 × 65536 = 2^31 elements. The input is optional and no value is passed, so the
             // runtime would have to fill it itself; the budget must refuse that first.
             b.output(b.op("mul", "y", {{"x", x}, {"y", b.f(2, "fp16")}}, "fp16", {32768, 65536}));
         }, kGiB, "'x': [32768, 65536] fp16 needs 8589934592 bytes; the memory budget is 1073741824 bytes with 0 in use"},
        {"an intermediate beside one still held", [](MILModelBuilder& b) {
             auto x = b.input("x", "fp32", {1, 1});
             auto a = b.op("tile", "a", {{"x", x}, {"reps", b.ints({400, 400})}}, "fp32", {400, 400});
             // Each tile is 400 × 400 × 4 = 640000 bytes. With 'a' still held for the add, 'c'
             // brings the total to 1280000 bytes, above the 1048576-byte budget.
             auto c = b.op("tile", "c", {{"x", x}, {"reps", b.ints({400, 400})}}, "fp32", {400, 400});
             b.output(b.op("add", "y", {{"x", a}, {"y", c}}, "fp32", {400, 400}));
         }, std::uint64_t{1} << 20, "'c': [400, 400] fp32 needs 640000 bytes; the memory budget is 1048576 bytes with 640000 in use"},
        {"a 16 GiB fill folded at load", [](MILModelBuilder& b) {
             auto x = b.input("x", "fp32", {1});
             // 65536 × 65536 × 4 = 17179869184 bytes. The case expects failure while folding at
             // load, before any prediction.
             auto big = b.op("fill", "big", {{"shape", b.ints({65536, 65536})}, {"value", b.f(1)}}, "fp32", {65536, 65536});
             b.output(b.op("add", "y", {{"x", x}, {"y", big}}, "fp32", {65536, 65536}));
         }, kGiB, "'big': [65536, 65536] fp32 needs 17179869184 bytes"},
        {"a range of 2^31 values folded at load", [](MILModelBuilder& b) {
             auto x = b.input("x", "fp32", {1});
             // 2^31 values × 4 bytes = 8589934592 bytes.
             auto r = b.op("range_1d", "r", {{"start", b.f(0)}, {"end", b.f(2147483648.0f)}, {"step", b.f(1)}}, "fp32",
                           {std::int64_t{1} << 31});
             b.output(b.op("add", "y", {{"x", x}, {"y", r}}, "fp32", {std::int64_t{1} << 31}));
         }, kGiB, "'r': [2147483648] fp32 needs 8589934592 bytes"},
        {"a constant folded at load", [](MILModelBuilder& b) {
             auto x = b.input("x", "fp32", {1});
             auto big = b.op("fill", "big", {{"shape", b.ints({32768, 65536})}, {"value", b.f(0)}}, "fp32", {32768, 65536});
             b.output(b.op("add", "y", {{"x", x}, {"y", big}}, "fp32", {32768, 65536}));
         }, kGiB, "'big': [32768, 65536] fp32 needs 8589934592 bytes"},
        {"past physical memory with the default budget", [](MILModelBuilder& b) {
             auto x = b.input("x", "fp32", {65536, 65536, 65536});
             b.setOptional("x");
             // 2^48 elements × 4 = 2^50 bytes, above the default budget, which tracks what the
             // machine can provide.
             b.output(b.op("mul", "y", {{"x", x}, {"y", b.f(2)}}, "fp32", {65536, 65536, 65536}));
         }, std::nullopt, "'x': [65536, 65536, 65536] fp32 needs 1125899906842624 bytes"},
        {"a size past 64 bits", [](MILModelBuilder& b) {
             auto x = b.input("x", "fp32", {std::int64_t{1} << 40, std::int64_t{1} << 40});
             b.setOptional("x");
             // 2^80 elements overflow a 64-bit byte count. The message must say so rather than
             // quote a wrapped number.
             b.output(b.op("mul", "y", {{"x", x}, {"y", b.f(2)}}, "fp32", {std::int64_t{1} << 40, std::int64_t{1} << 40}));
         }, std::nullopt, "'x': [1099511627776, 1099511627776] fp32 has no representable size"},
        {"a state of 512 TiB", [](MILModelBuilder& b) {
             auto x = b.input("x", "fp16", {1});
             auto s = b.state("s", "fp16", {65536, 65536, 65536});
             // 2^48 fp16 elements × 2 = 2^49 bytes. The message names the type Float16, not fp16.
             b.op("read_state", "r", {{"input", s}}, "fp16", {65536, 65536, 65536});
             b.output(b.op("mul", "y", {{"x", x}, {"y", b.f(2, "fp16")}}, "fp16", {1}));
         }, std::nullopt, "'s': [65536, 65536, 65536] Float16 needs 562949953421312 bytes"},
    };
    int n = 0;
    for (const auto& c : cases) {
        MILModelBuilder b(MILModelBuilder::Dialect::program13);
        c.build(b);
        const auto folder = b.write(dir.path() / ("m" + std::to_string(n++) + ".mlmodelc"));
        MLModelConfiguration config;
        // nullopt leaves the default budget derived from the machine.
        config.memoryBudget = c.budget;
        try {
            auto model = MLModel::load(folder, config);
            std::map<std::string, MLFeatureValue> in;
            // Only non-optional inputs get a value. Their shapes here hold one element each, so
            // one float fills each array.
            for (const auto& name : model->modelDescription().inputNames)
                if (!model->modelDescription().inputDescriptionsByName.at(name).isOptional)
                    in[name] = MLFeatureValue(makeArray(model->modelDescription().inputDescriptionsByName.at(name).multiArrayConstraint->shape,
                                                        MLMultiArrayDataType::float32, std::vector<float>{1}));
            // Failure may come at load or at prediction; both reach the same catch.
            model->prediction(MLDictionaryFeatureProvider(std::move(in)));
            ADD_FAILURE() << c.what << ": predicted";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), MLModelError::Kind::allocationFailed) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // Peak resident growth under 100 MiB shows none of the multi-gigabyte values was ever
    // allocated.
    EXPECT_LT(statusBytes("VmHWM:") - before, 100u << 20);
}

TEST(MemoryBudget, ChargesAreHeldUntilReleasedAndNeverAbovePhysicalMemory) {
    MemoryBudget budget(1000);
    const std::int64_t shape[] = {10, 10};
    // 10 × 10 × 4 = 400 bytes charged under 'a'.
    auto first = budget.charge("a", shape, 4, "fp32");
    EXPECT_EQ(budget.inUse(), 400u);
    // Copies share the charge. It stays at 400 after first.reset and is released only when the
    // last copy goes.
    auto copy = first;
    first.reset();
    EXPECT_EQ(budget.inUse(), 400u);
    auto second = budget.charge("b", shape, 4, "fp32");
    // 400 + 400 + 400 = 1200 bytes, which exceeds the 1000-byte budget.
    EXPECT_THROW(budget.charge("c", shape, 4, "fp32"), MLModelError);
    copy.reset();
    // copy.reset dropped the last hold on 'a', so 'c' fits. Its handle is never stored, so it is
    // released at the end of the statement and inUse returns to 400.
    EXPECT_NO_THROW(budget.charge("c", shape, 4, "fp32"));
    EXPECT_EQ(budget.inUse(), 400u);

    // The default is what the process may still obtain, never above physical memory.
    MLModelConfiguration config;
    const std::uint64_t machine = memoryBudgetBytes(config);
    EXPECT_LE(machine, physicalMemoryBytes());
    EXPECT_GT(machine, 0u);
    // A budget below physical memory is used as given.
    config.memoryBudget = 5;
    EXPECT_EQ(memoryBudgetBytes(config), 5u);
    // A larger budget is capped at physical memory.
    config.memoryBudget = UINT64_MAX;
    EXPECT_LE(memoryBudgetBytes(config), physicalMemoryBytes());
}
