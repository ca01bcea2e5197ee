/*
 * Builds the two description files of a compiled folder from a decoded model: the metadata.json
 * text and the coremldata.bin bytes. compiledMetadataJson turns each feature description into a
 * record of mostly string values and counts the operations of each program function into a
 * histogram keyed by histogramKey from the MIL text writer. Both entry points read the same
 * ModelProto and share no state, so they can be called in either order. compiledCoreMLData writes
 * fixed-width little-endian fields around the model's own serialized description bytes.
 */
#include "Platform/CoreML/Compiler/CompiledFolderFiles.hpp"

#include "Platform/CoreML/Compiler/CompileError.hpp"
#include "Platform/CoreML/Compiler/MILTextWriter.hpp"
#include "Platform/Foundation/Json.hpp"

#include <algorithm>

namespace coreml::compiler {

namespace {

using foundation::OrderedJson;

// Any data type without a name of its own, invalid included, falls through to "Invalid".
std::string dataTypeName(ArrayDataType t) {
    switch (t) {
    case ArrayDataType::float32: return "Float32";
    case ArrayDataType::float64: return "Double";
    case ArrayDataType::int32: return "Int32";
    case ArrayDataType::int8: return "Int8";
    case ArrayDataType::float16: return "Float16";
    case ArrayDataType::invalid: break;
    }
    return "Invalid";
}

// Writes the numbers in JSON-like list form, e.g. {1, 10} gives "[1, 10]" and an empty vector
// gives "[]".
std::string listText(const std::vector<std::int64_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// Joins the dimensions with " × " for the human-readable type, e.g. {1, 10} gives "1 × 10". An
// empty vector gives an empty string, which formattedType then leaves out.
std::string joinDims(const std::vector<std::int64_t>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " × " : "") + std::to_string(v[i]);
    return s;
}

// Picks the shape shown in "shape": the fixed shape if one is set, else the first enumerated
// shape, else the lower bound of each range, so ranges (1, 4) and (3, 3) give [1, 3].
std::vector<std::int64_t> defaultShape(const ArrayFeature& a) {
    if (!a.shape.empty()) return a.shape;
    if (!a.enumeratedShapes.empty()) return a.enumeratedShapes.front();
    std::vector<std::int64_t> s;
    for (const auto& [lower, upper] : a.shapeRange) s.push_back(lower);
    return s;
}

// Every record starts with name, shortDescription and isOptional; the remaining keys depend on the
// feature kind. Only multi-array and state features carry dataType and shape.
OrderedJson featureRecord(const FeatureDescription& f) {
    OrderedJson j;
    j["name"] = f.name;
    j["shortDescription"] = f.shortDescription;
    j["isOptional"] = f.isOptional ? "1" : "0";
    switch (f.kind) {
    case FeatureDescription::Kind::multiArray:
    case FeatureDescription::Kind::state: {
        const bool state = f.kind == FeatureDescription::Kind::state;
        const auto shape = defaultShape(f.array);
        const std::string dt = dataTypeName(f.array.dataType);
        j["type"] = state ? "State" : "MultiArray";
        j["dataType"] = dt;
        j["shape"] = listText(shape);
        std::string dims = joinDims(shape);
        if (!state) {
            // A range takes precedence over enumerated shapes when both are present, because the
            // else-if below writes only one of the two.
            const bool flexible = !f.array.shapeRange.empty() || !f.array.enumeratedShapes.empty();
            j["hasShapeFlexibility"] = flexible ? "1" : "0";
            if (!f.array.shapeRange.empty()) {
                std::string ranges = "[", text;
                for (std::size_t i = 0; i < f.array.shapeRange.size(); ++i) {
                    const auto [lower, upper] = f.array.shapeRange[i];
                    // A negative upper bound means no upper limit and is written as -1. For
                    // example, ranges (1, 4) and (2, -1) give "[[1, 4], [2, -1]]".
                    ranges += (i ? ", [" : "[") + std::to_string(lower) + ", " + std::to_string(upper < 0 ? -1 : upper) + "]";
                    text += i ? " × " : "";
                    // An equal pair prints as one number and an open range ends in "...", so
                    // ranges (1, 4), (3, 3) and (2, -1) give "1...4 × 3 × 2...".
                    if (lower == upper) text += std::to_string(lower);
                    else text += std::to_string(lower) + "..." + (upper < 0 ? "" : std::to_string(upper));
                }
                j["shapeRange"] = ranges + "]";
                j["shapeFlexibility"] = text;
                dims = text;
            } else if (!f.array.enumeratedShapes.empty()) {
                std::string shapes = "[", text;
                for (std::size_t i = 0; i < f.array.enumeratedShapes.size(); ++i) {
                    shapes += (i ? ", " : "") + listText(f.array.enumeratedShapes[i]);
                    text += (i ? " | " : "") + joinDims(f.array.enumeratedShapes[i]);
                }
                j["enumeratedShapes"] = shapes + "]";
                j["shapeFlexibility"] = text;
                dims = text;
            }
        }
        // For example, a Float32 array of shape [1, 10] gives "MultiArray (Float32 1 × 10)". A
        // flexible array shows its range or enumerated-shape text instead of the dimensions, and
        // an empty dims string drops the space.
        j["formattedType"] = std::string(state ? "State (" : "MultiArray (") + dt + (dims.empty() ? "" : " " + dims) + ")";
        break;
    }
    // For the scalar and other non-array kinds, type and formattedType hold the same text.
    case FeatureDescription::Kind::int64: j["type"] = j["formattedType"] = "Int64"; break;
    case FeatureDescription::Kind::float64: j["type"] = j["formattedType"] = "Double"; break;
    case FeatureDescription::Kind::string: j["type"] = j["formattedType"] = "String"; break;
    case FeatureDescription::Kind::image: j["type"] = j["formattedType"] = "Image"; break;
    case FeatureDescription::Kind::dictionary: j["type"] = j["formattedType"] = "Dictionary"; break;
    case FeatureDescription::Kind::sequence: j["type"] = j["formattedType"] = "Sequence"; break;
    case FeatureDescription::Kind::unknown: j["type"] = j["formattedType"] = "Invalid"; break;
    }
    return j;
}

// Always returns a JSON array, empty when there are no features, so every schema key is present
// even for a model without states.
OrderedJson schema(const std::vector<FeatureDescription>& features) {
    OrderedJson a = OrderedJson::array();
    for (const auto& f : features) a.push_back(featureRecord(f));
    return a;
}

// Skips "const" operations and recurses into the blocks nested in each operation, so the ops
// inside control-flow bodies are counted too. Every key goes through histogramKey, which throws
// unsupportedModel for an opset it cannot read.
void countOps(const MILBlock& block, const std::string& opset, std::map<std::string, int>& counts) {
    for (const auto& op : block.operations) {
        if (op.type != "const") ++counts[histogramKey(opset, op.type)];
        for (const auto& nested : op.blocks) countOps(nested, opset, counts);
    }
}

// Every program function with a matching name adds to the counts. Because std::map iterates in key
// order, the histogram's keys come out sorted.
OrderedJson histogram(const MILProgram& program, const std::string& function) {
    std::map<std::string, int> counts;
    for (const auto& fn : program.functions)
        if (fn.name == function) countOps(fn.block, fn.opset, counts);
    OrderedJson h = OrderedJson::object();
    for (const auto& [k, n] : counts) h[k] = n;
    return h;
}

// Writes the lowest byte first, e.g. value 7 over 8 bytes gives 07 followed by seven zero bytes.
void putLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

std::string compiledMetadataJson(const ModelProto& model, const std::string& defaultFunction,
                                 const std::string& modelName) {
    const auto& d = model.description;
    // The loop does not stop at a match, so when several functions share the name, the last one
    // wins. When none matches, top stays null and the model-level schemas are used instead.
    const FunctionDescription* top = nullptr;
    for (const auto& f : d.functions)
        if (f.name == defaultFunction) top = &f;

    OrderedJson j;
    j["metadataOutputVersion"] = "3.0";
    j["specificationVersion"] = model.formatVersion;
    j["modelType"] = {{"name", "MLModelType_mlProgram"}};
    j["inputSchema"] = schema(top ? top->inputs : d.inputs);
    j["outputSchema"] = schema(top ? top->outputs : d.outputs);
    j["stateSchema"] = schema(top ? top->states : d.states);
    // The functions list and defaultFunctionName are written only when the description lists
    // functions. Each entry carries its own schemas and its own histogram.
    if (!d.functions.empty()) {
        OrderedJson fns = OrderedJson::array();
        for (const auto& f : d.functions) {
            OrderedJson r;
            r["name"] = f.name;
            r["inputSchema"] = schema(f.inputs);
            r["outputSchema"] = schema(f.outputs);
            r["stateSchema"] = schema(f.states);
            r["mlProgramOperationTypeHistogram"] = histogram(model.program, f.name);
            fns.push_back(std::move(r));
        }
        j["functions"] = std::move(fns);
        j["defaultFunctionName"] = defaultFunction;
    }
    OrderedJson user = OrderedJson::object();
    // User metadata is always written, as an empty object when there is none. The four texts below
    // are written only when they are non-empty.
    for (const auto& [k, v] : d.metadata.userDefined) user[k] = v;
    j["userDefinedMetadata"] = std::move(user);
    if (!d.metadata.shortDescription.empty()) j["shortDescription"] = d.metadata.shortDescription;
    if (!d.metadata.author.empty()) j["author"] = d.metadata.author;
    if (!d.metadata.license.empty()) j["license"] = d.metadata.license;
    if (!d.metadata.versionString.empty()) j["version"] = d.metadata.versionString;
    j["mlProgramOperationTypeHistogram"] = histogram(model.program, defaultFunction);
    j["isUpdatable"] = model.isUpdatable ? "1" : "0";
    j["modelParameters"] = OrderedJson::array();
    j["generatedClassName"] = modelName;
    j["method"] = "predict";
    // The object is wrapped in a one-element array, dumped with an indent of 2, and ended with a
    // newline.
    try {
        return OrderedJson::array({j}).dump(2) + "\n";
    } catch (const OrderedJson::type_error&) {
        // Names and texts of a model are UTF-8; JSON cannot carry other bytes.
        throw CompileError(CompileError::Kind::malformedPackage, "model.mlmodel",
                           "a name or text of the model is not valid UTF-8");
    }
}

std::vector<std::uint8_t> compiledCoreMLData(const ModelProto& model) {
    // Written both at the head of the file and once per function record.
    constexpr std::uint32_t programType = 502;
    const auto version = static_cast<std::uint32_t>(model.formatVersion);
    std::vector<std::uint8_t> out;
    putLittleEndian(out, programType, 4);
    putLittleEndian(out, version, 4);
    // The header so far is 28 bytes (u32 + u32 + 20 zeros), so the length of "generic" starts at
    // offset 0x1C. Its u64 plus 7 characters end at byte 43.
    out.insert(out.end(), 20, 0);
    const std::string target = "generic";
    putLittleEndian(out, target.size(), 8);
    out.insert(out.end(), target.begin(), target.end());
    // Only the low byte of the format version is kept here. Together with the 31 zero bytes this
    // brings the description length field to offset 75.
    out.push_back(static_cast<std::uint8_t>(version));
    out.insert(out.end(), 31, 0);
    putLittleEndian(out, model.descriptionBytes.size(), 8);
    out.insert(out.end(), model.descriptionBytes.begin(), model.descriptionBytes.end());
    // A program with no functions still gets one function record.
    const std::size_t functions = std::max<std::size_t>(1, model.program.functions.size());
    for (std::size_t i = 0; i < functions; ++i) {
        putLittleEndian(out, programType, 4);
        out.insert(out.end(), 12, 0);
    }
    return out;
}

} // namespace coreml::compiler
