/*
 * Runs the coreml-run tool as a separate process through the shell and checks its JSON report,
 * exit statuses and messages. Each test builds a command with coremlRun, which merges error text
 * into the captured output; that output is parsed as JSON on success or searched for an expected
 * message on failure. Models come from a compiled model under the source tree, or are written into
 * a scoped temporary folder by the MIL and package builders. Expected statuses are 0 for a run or
 * description, 1 for bad inputs or an unwritable result, 2 for no arguments and 3 for a model that
 * cannot be loaded.
 */
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"
#include "Support/MILModelBuilder.hpp"
#include "Support/MLPackageWriter.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

// Args are pasted into the shell command unquoted, so callers single-quote JSON themselves; an
// empty environment only leaves a leading space the shell ignores.
ondrel::test::CommandResult coremlRun(const std::string& args, const std::string& environment = "") {
    const std::string cmd = environment + " " + std::string(ONDREL_BIN_DIR) + "/coreml-run " + args + " 2>&1";
    return ondrel::test::runShellCommand(cmd);
}

const std::string kAddModel = std::string(ONDREL_SOURCE_DIR) + "/Tests/Fixtures/coreml/add_model.mlmodelc";

} // namespace

TEST(CoremlRun, RunsTheAppleFixtureOnJsonInputs) {
    // The expected values are x times y with broadcasting: x of shape [10] against y of shape [1,
    // 10] gives [1, 10], e.g. 6 * 0.5 = 3 and 10 * -1 = -10.
    const auto r = coremlRun(
        kAddModel + " --inputs '{\"x\": [1,2,3,4,5,6,7,8,9,10], \"y\": [[2,2,2,2,2,0.5,0.5,0.5,0.5,-1]]}'");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = foundation::Json::parse(r.output);
    EXPECT_EQ(j["description"]["inputs"][0]["name"], "x");
    EXPECT_EQ(j["description"]["outputs"][0]["dataType"], "Float16");
    EXPECT_EQ(j["outputs"]["var_3"]["shape"], (std::vector<int>{1, 10}));
    EXPECT_EQ(j["outputs"]["var_3"]["values"].get<std::vector<float>>(),
              (std::vector<float>{2, 4, 6, 8, 10, 3, 3.5f, 4, 4.5f, -10}));
}

TEST(CoremlRun, DescribesAndReportsErrors) {
    auto r = coremlRun(kAddModel + " --describe");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = foundation::Json::parse(r.output);
    EXPECT_EQ(j["description"]["userDefinedMetadata"]["com.github.apple.coremltools.source"], "torch==2.5.1");
    // A description evaluates nothing, so there is no outputs object, yet the size fields are
    // still reported.
    EXPECT_FALSE(j.contains("outputs"));
    EXPECT_TRUE(j["weightBytes"].is_number_unsigned());
    EXPECT_GT(j["residentBytes"].get<std::uint64_t>(), 0u);
    // Only x is given, with 2 values where 10 are declared: status 1 and a message naming the
    // shape received.
    r = coremlRun(kAddModel + " --inputs '{\"x\": [1, 2]}'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("'x': has shape [2]"), std::string::npos) << r.output;
    // A missing model path is a load failure, status 3; no arguments at all is a usage error,
    // status 2.
    r = coremlRun("/nonexistent.mlmodelc");
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.output.find("/nonexistent.mlmodelc: no such file or folder"), std::string::npos) << r.output;
    EXPECT_EQ(coremlRun("").status, 2);
}

TEST(CoremlRun, DeclaredInputSizesAreCheckedBeforeTheToolAllocatesThem) {
    foundation::ScopedTemporaryDirectory dir;
    // Writes a one-op program y = x * 2 in fp16; only the declared input shape differs between
    // cases.
    const auto model = [&](const std::string& name, std::vector<std::int64_t> shape) {
        ondrel::test::MILModelBuilder b;
        auto x = b.input("x", "fp16", shape);
        b.output(b.op("mul", "y", {{"x", x}, {"y", b.f(2, "fp16")}}, "fp16", shape));
        return b.write(dir.path() / name).string();
    };
    // 2^40 per dimension, so two of them make 2^80 elements, past any 64-bit count.
    const std::int64_t huge = std::int64_t{1} << 40;
    struct Case {
        std::string args;
        const char* message;
    } cases[] = {
        // 512 TiB, more than any machine's memory: refused before the zero-filled input is made.
        {model("big.mlmodelc", {65536, 65536, 65536}),
         "allocation failed: 'x': [65536, 65536, 65536] Float16 needs 562949953421312 bytes"},
        // The declared element count overflows 64 bits: a flat list is not taken for it.
        {model("overflow.mlmodelc", {huge, huge}) + " --inputs '{\"x\": [1, 2]}'", "'x': has shape [2]"},
        {model("overflow2.mlmodelc", {huge, huge}), "'x': [1099511627776, 1099511627776] Float16 has no representable size"},
    };
    // Each refusal is status 1 with its message and never a 'runtime error', so sizes are rejected
    // by a check rather than by a failed run; e.g. 65536^3 = 2^48 elements at 2 bytes is 2^49 =
    // 562949953421312 bytes.
    for (const auto& c : cases) {
        const auto r = coremlRun(c.args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << r.output;
    }
}

// A small program whose constants, evaluated, would take gigabytes (a fill of 16 GiB, a range of 2^31 values): a
// description evaluates nothing of it (a run checks them against the memory budget first: MemoryBudgetTests).
TEST(CoremlRun, DescribingEvaluatesNoConstant) {
    foundation::ScopedTemporaryDirectory dir;
    ondrel::test::MILModelBuilder filled;
    {
        auto x = filled.input("x", "fp32", {1});
        auto big = filled.op("fill", "big", {{"shape", filled.ints({65536, 65536})}, {"value", filled.f(1)}}, "fp32",
                             {65536, 65536});
        filled.output(filled.op("add", "y", {{"x", x}, {"y", big}}, "fp32", {65536, 65536}));
    }
    ondrel::test::MILModelBuilder ranged;
    {
        auto x = ranged.input("x", "int32", {1});
        auto r = ranged.op("range_1d", "r", {{"start", ranged.i(0)}, {"end", ranged.i(std::int64_t{1} << 31)},
                                             {"step", ranged.i(1)}}, "int32", {std::int64_t{1} << 31});
        ranged.output(ranged.op("add", "y", {{"x", x}, {"y", r}}, "int32", {std::int64_t{1} << 31}));
    }
    // Both models share one folder under distinct names; SCOPED_TRACE tags each failure with the
    // model path.
    for (auto* builder : {&filled, &ranged}) {
        const std::string model = builder->write(dir.path() / (builder == &filled ? "fill.mlmodelc" : "range.mlmodelc")).string();
        SCOPED_TRACE(model);
        const auto described = coremlRun(model + " --describe");
        ASSERT_EQ(described.status, 0) << described.output;
        const auto j = foundation::Json::parse(described.output);
        EXPECT_EQ(j["description"]["inputs"][0]["name"], "x");
        // A resident size under 1 GiB means neither the 16 GiB fill nor the 2^31-element range was
        // built.
        EXPECT_LT(j["residentBytes"].get<std::uint64_t>(), std::uint64_t{1} << 30);
    }
}

// A package and a bare model file are compiled and run in one call, leaving no compiled copy behind; an op of
// image classifiers is refused by its name.
TEST(CoremlRun, CompilesAndRunsPackagesAndModelFiles) {
    using namespace ondrel::test::mlpackage;
    foundation::ScopedTemporaryDirectory tmp;
    const auto scratch = tmp.path() / "scratch";
    std::filesystem::create_directories(scratch);
    // Points the tool's temporary folder at an empty scratch folder, so any compiled copy left
    // behind makes it non-empty.
    const std::string environment = "TMPDIR=" + scratch.string();
    const auto t = tensorType(MILType::fp32, {1, 3});
    const auto desc = description({multiArrayFeature("x", ArrayType::float32, {1, 3})}, {multiArrayFeature("y", ArrayType::float32, {1, 3})});
    Function f{"main", "CoreML7", {{"x", t}}};
    // y = x * 3 on a [1, 3] fp32 tensor, so [1, 2, -4] gives [3, 6, -12].
    f.ops.push_back(Operation("mul").input("x", "x").inputValue("y", floatsValue(MILType::fp32, {}, {3})).output("y", t));
    f.outputs = {"y"};
    const auto package = tmp.path() / "triple.mlpackage";
    writePackage(package, model(8, desc, program({f})));
    // The same model runs once as the whole package and once as the model file inside it; scratch
    // must be empty after each.
    for (const auto& at : {package, package / "Data/com.apple.CoreML/model.mlmodel"}) {
        SCOPED_TRACE(at.filename().string());
        const auto r = coremlRun(at.string() + " --inputs '{\"x\": [1, 2, -4]}'", environment);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(foundation::Json::parse(r.output)["outputs"]["y"]["values"].get<std::vector<float>>(),
                  (std::vector<float>{3, 6, -12}));
        EXPECT_TRUE(std::filesystem::is_empty(scratch));
    }

    Function g{"main", "CoreML7", {{"x", t}}};
    // classify reads x as probabilities and yields a string label; the tool must refuse it at load
    // with status 3 and still leave scratch empty.
    g.ops.push_back(Operation("classify").input("probabilities", "x").output("label", tensorType(MILType::string, {})));
    g.outputs = {"label"};
    writePackage(tmp.path() / "classifier.mlpackage", model(8, desc, program({g})));
    const auto r = coremlRun((tmp.path() / "classifier.mlpackage").string(), environment);
    EXPECT_EQ(r.status, 3); // a model this runtime cannot load
    EXPECT_NE(r.output.find("op 'classify': unsupported operation"), std::string::npos) << r.output;
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

// A result that cannot be written (standard output on a full disk) is a failed run that says what could not be
// written and why.
TEST(CoremlRun, AResultThatCannotBeWrittenSaysWhatAndWhy) {
    // Redirections apply left to right: 2>&1 first sends errors to the captured pipe, then
    // >/dev/full makes each result write fail with ENOSPC, whose reason the message must carry.
    for (const std::string& args : {kAddModel + " --describe", kAddModel + " --inputs '{\"x\": [1,2,3,4,5,6,7,8,9,10]}'"}) {
        const auto r = ondrel::test::runShellCommand(std::string(ONDREL_BIN_DIR) + "/coreml-run " + args +
                                                     " 2>&1 >/dev/full");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("coreml-run: standard output: cannot write the result: No space left on device"),
                  std::string::npos)
            << r.output;
    }
}
