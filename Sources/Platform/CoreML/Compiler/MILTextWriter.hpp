// Prints a decoded ML Program as model.mil text, the form the runtime's parser reads:
//   program(1.3)                          (1.0 for format versions below 9)
//   [buildInfo = dict<string, string>({{"k", "v"}})]
//   {
//       func main<ios18>(tensor<fp32, [1, ?]> x, state<tensor<fp16, [2]>> s) {
//               tensor<fp32, [1, ?]> y = relu(x = x)[name = string("y")];
//               write_state(data = c, input = s);
//           } -> (y);
//   }
// Op inputs and attributes are printed sorted by name; floats as C99 hex floats (fp16 from its half value),
// sub-byte immediates unpacked to integers. Names must be MIL identifiers ([A-Za-z_][A-Za-z0-9_@]*): a name
// that is not is refused rather than printed, since it could change the meaning of the text.
#pragma once

#include "Platform/CoreML/Compiler/ModelProto.hpp"

#include <string>

namespace coreml::compiler {

// `defaultFunction` is printed first. Throws CompileError (malformedPackage for invalid names, types or values;
// unsupportedModel for types the text cannot express). Nested blocks of control-flow ops follow their
// operation's attributes in the form the MIL parser reads.
std::string writeMILText(const MILProgram& program, int formatVersion, const std::string& defaultFunction);

// "Ios16.mul"-style key of an op for the operation histogram of metadata.json.
std::string histogramKey(const std::string& opset, const std::string& opType);

// The MIL spelling of a data type ("fp16"), or empty for codes the text has no spelling for.
std::string milTypeName(MILDataType type);

} // namespace coreml::compiler
