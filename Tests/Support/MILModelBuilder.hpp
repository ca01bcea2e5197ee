// Builds tiny real compiled Core ML model folders (X.mlmodelc: model.mil, weights/weight.bin, metadata.json,
// coremldata.bin) from C++, for tests and benchmarks that need a model with exact feature names and shapes.
//
//   ondrel::test::MILModelBuilder b;                       // program(1.0), opset ios16
//   auto x = b.input("x", "fp32", {1, 4});
//   auto w = b.constant("w", "fp32", {3, 4}, weights);     // >= 10 elements go to weights/weight.bin
//   auto y = b.op("linear", "y", {{"x", x}, {"weight", w}}, "fp32", {1, 3});
//   b.output(y);
//   auto folder = b.write(dir / "model.mlmodelc");
//
// Op arguments are variables, lists of variables (b.list({a, c})) or literals (b.i(1), b.ints({0, 2}),
// b.f(0.5f), b.b(true), b.s("fp16"), b.floats(...)), written in the chosen dialect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::test {

class MILModelBuilder {
public:
    enum class Dialect {
        program10, // program(1.0): tensor<fp16, []> scalars, spec 7
        program13, // program(1.3): bare scalars, spec 9
    };

    struct Var {
        std::string name;
        std::string dtype;               // "fp32", "fp16", "int32", "bool", ...
        std::vector<std::int64_t> shape; // -1 = flexible ("?")
    };

    // A bound op argument, already written as MIL text.
    struct Value {
        std::string text;
        Value(const Var& v) : text(v.name) {} // NOLINT(google-explicit-constructor)
        explicit Value(std::string t) : text(std::move(t)) {}
    };
    using Args = std::vector<std::pair<std::string, Value>>;

    explicit MILModelBuilder(Dialect dialect = Dialect::program10, std::string opset = "");

    // Starts another function (the first one is "main", begun implicitly).
    void beginFunction(const std::string& name, const std::string& opset = "");

    Var input(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape);
    // Flexible input: dims of -1 take any size in [lower, upper] (upper -1 = unbounded); `defaults` is the
    // default shape written to metadata.json.
    Var flexibleInput(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                      std::vector<std::pair<std::int64_t, std::int64_t>> ranges, std::vector<std::int64_t> defaults);
    // Flexible input that takes exactly one of `shapes` (dims of -1 in `shape` are the ones that vary); the
    // first listed shape is the default written to metadata.json.
    Var enumeratedInput(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                        std::vector<std::vector<std::int64_t>> shapes);
    Var state(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape);
    void setOptional(const std::string& inputName);

    // Constants. Float values are rounded to the dtype (fp16/fp32; int types truncate). With `inlineValues`
    // unset, a constant of >= 10 elements of a blob-capable type is stored in weights/weight.bin.
    Var constant(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                 const std::vector<float>& values, std::optional<bool> inlineValues = std::nullopt);

    Var op(const std::string& type, const std::string& outName, const Args& args, const std::string& dtype,
           std::vector<std::int64_t> shape);
    std::vector<Var> ops(const std::string& type, const std::vector<Var>& outputs, const Args& args);
    void call(const std::string& type, const Args& args); // an op without results (write_state)

    // Nested blocks of control-flow ops: ops and constants made between beginBlock and endBlock go into the
    // block; the blocks ended since the last op()/ops() call belong to the next one, in order:
    //   b.beginBlock({i, acc}); ... b.endBlock({keepGoing}); b.beginBlock({i2, acc2}); ... b.endBlock({i3, acc3});
    //   auto out = b.ops("while_loop", {iOut, accOut}, {{"loop_vars", MILModelBuilder::list({i0, acc0})}});
    void beginBlock(const std::vector<Var>& params = {});
    void endBlock(const std::vector<Var>& results);
    // The dtype text of a list variable whose elements are tensors of dtype and shape.
    std::string listType(const std::string& dtype, const std::vector<std::int64_t>& shape) const;
    void output(const Var& v);

    void setUserMetadata(const std::string& key, const std::string& value);

    // Literals.
    Value i(std::int64_t v) const;
    Value f(float v, const std::string& dtype = "fp32") const;
    Value b(bool v) const;
    Value s(const std::string& v) const;
    Value ints(const std::vector<std::int64_t>& v) const;
    Value bools(const std::vector<bool>& v) const;
    Value floats(const std::vector<float>& v, const std::string& dtype = "fp32") const;
    static Value list(const std::vector<Var>& vars);

    std::string milText() const;
    std::string metadataJson() const;
    // Writes the folder (created, or replaced when it exists) and returns it.
    std::filesystem::path write(const std::filesystem::path& folder) const;

private:
    struct Function {
        std::string name, opset;
        std::vector<Var> params;
        std::vector<bool> paramIsState;
        std::vector<std::string> statements;
        std::vector<Var> outputs;
    };
    struct InputMeta {
        bool optional = false;
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        std::vector<std::vector<std::int64_t>> enumerated;
        std::vector<std::int64_t> defaults;
    };

    std::string typeText(const std::string& dtype, const std::vector<std::int64_t>& shape) const;
    std::string scalar(const std::string& dtype, const std::string& payload) const;
    std::string attrs(const std::string& name) const;
    Function& fn() { return functions_.back(); }
    std::vector<std::string>& sink(); // the open block's statements, else the function's

    std::vector<std::string>& endedBlocks(); // blocks waiting for their op at the current level

    struct OpenBlock {
        std::string head;
        std::vector<std::string> statements;
        std::vector<std::string> ended;
    };
    std::vector<OpenBlock> openBlocks_;
    std::vector<std::string> endedBlocks_;

    Dialect dialect_;
    std::string defaultOpset_;
    std::vector<Function> functions_;
    std::map<std::string, InputMeta> inputMeta_;
    std::map<std::string, std::string> userMetadata_;
    std::vector<std::uint8_t> weights_; // blob storage v2 being built
    std::uint32_t blobCount_ = 0;
};

} // namespace ondrel::test
