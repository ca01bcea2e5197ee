// The parsed form of model.mil (the ML Program as text). Both dialects parse to the same tree:
//   program(1.0): rank-0 types written tensor<fp16, []>, literals tensor<string, []>("x")
//   program(1.3): rank-0 types written bare (fp16), literals string("x")
// Grammar (informal):
//   file      := "program" "(" version ")" attrs? "{" function* "}"
//   function  := "func" NAME "<" OPSET ">" "(" [type NAME ("," type NAME)*] ")" attrs? "{" statement* "}"
//                "->" "(" [NAME ("," NAME)*] ")" ";"
//   statement := [results "="] OP "(" [NAME "=" binding ("," ...)*] ")" attrs? block* ";"
//   results   := type NAME ("," type NAME)*  |  "(" same ")"
//   block     := "(" [type NAME ("," type NAME)*] ")" "{" statement* "}" "->" "(" [NAME ("," NAME)*] ")"
//                (nested blocks of control-flow ops: cond's true and false branches, while_loop's condition
//                and body; a block sees the values of the blocks around it)
//   binding   := NAME | literal | "(" binding ("," binding)* ")"
//   literal   := type "(" payload ")"   payload: scalar, nested [..], BLOBFILE(path = .., offset = ..), tuple, dict
#pragma once

#include "Platform/CoreML/MIL/Tensor.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace coreml::mil {

struct ValueType {
    enum class Kind { tensor, state, list, tuple, dict };
    Kind kind = Kind::tensor;
    DType dtype = DType::fp32;         // tensor element type (state: of the wrapped tensor)
    Shape dims;                        // -1 = unknown ("?")
    std::vector<ValueType> elements;   // state: wrapped tensor; list/tuple/dict: element types
    bool isTensor() const { return kind == Kind::tensor; }
};
std::string typeString(const ValueType& type);

struct Literal {
    ValueType type;
    Tensor value;            // immediate tensor values (not for blob/composite literals)
    bool isBlob = false;     // BLOBFILE(path, offset)
    std::string blobPath;
    std::uint64_t blobOffset = 0;
    bool isComposite = false; // tuple / dict / list literal (only metadata-like attributes use them)
};

struct Binding {
    std::string name; // variable name, empty for a literal
    Literal literal;
    bool isLiteral() const { return name.empty(); }
};

struct Argument {
    std::string name;
    std::vector<Binding> values; // several for variadic inputs, e.g. concat(values = (a, b))
    bool isList = false;
};

struct NamedType {
    std::string name;
    ValueType type;
};

struct Block;

struct Operation {
    std::string type;
    std::vector<Argument> inputs;
    std::vector<std::pair<std::string, Literal>> attributes;
    std::vector<NamedType> outputs;
    std::vector<Block> blocks;
    int line = 0;
};

struct Block {
    std::vector<NamedType> inputs;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    int line = 0;
};

struct Function {
    std::string name;
    std::string opset;
    std::vector<NamedType> params;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    int line = 0;
};

struct Program {
    std::string version;
    std::vector<Function> functions;
};

// Throws MLModelError(malformedModel) naming `fileName` and the line for any syntax error, unknown type,
// literal that does not fit its type, or size beyond the limits.
Program parseProgram(std::string_view text, const std::string& fileName = "model.mil");

} // namespace coreml::mil
