/*
 * Builds a compiled Core ML model folder in memory and writes it out with write(): the MIL program
 * text, a metadata JSON, a blob weight file and a fixed coremldata.bin header. Inputs, states,
 * constants and ops add statement strings to the last function, or to the innermost open block.
 * Ended blocks wait in a list and are attached to the next op at the same level. Constants sent to
 * the weight file are appended to weights_ as 64-byte-aligned records, and its file header is
 * filled only at write time. inputMeta_ and userMetadata_ feed only metadataJson, and every type
 * is spelled through typeText so the dialect decides how scalars look.
 */
#include "Support/MILModelBuilder.hpp"
#include "Support/FixtureFile.hpp"

#include "Platform/CoreML/Float16.hpp"
#include "Platform/Foundation/Json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace ondrel::test {

namespace fs = std::filesystem;

namespace {

// "%a" prints the exact binary value in hexadecimal (0.5 gives "0x1p-1"), so the text loses no
// precision. NaN and infinities are spelled out by hand instead.
std::string hexFloat(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

// Negative dims print as "?": {-1, 4} gives "[?, 4]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += shape[i] < 0 ? "?" : std::to_string(shape[i]);
    }
    return s + "]";
}

// Any dtype not listed here, including bool and all integer types, is reported as Int32 in
// metadata.json.
std::string arrayDataType(const std::string& dtype) {
    if (dtype == "fp16") return "Float16";
    if (dtype == "fp64") return "Double";
    if (dtype == "fp32") return "Float32";
    return "Int32";
}

// A result of 0 means the dtype cannot be stored in the weight file. constant() uses this both to
// choose blob storage and to reject a forced blob.
std::uint32_t blobCode(const std::string& dtype) {
    if (dtype == "fp16") return 1;
    if (dtype == "fp32") return 2;
    if (dtype == "uint8") return 3;
    if (dtype == "int8") return 4;
    if (dtype == "int16") return 6;
    if (dtype == "uint16") return 7;
    if (dtype == "int32") return 14;
    if (dtype == "uint32") return 15;
    if (dtype == "int4") return 8;
    if (dtype == "uint1") return 9;
    if (dtype == "uint2") return 10;
    if (dtype == "uint4") return 11;
    if (dtype == "uint3") return 12;
    if (dtype == "uint6") return 13;
    return 0;
}

// A non-zero result switches constant() to bit packing; 0 means whole bytes.
int subByteBits(const std::string& dtype) {
    if (dtype == "int4" || dtype == "uint4") return 4;
    if (dtype == "uint1") return 1;
    if (dtype == "uint2") return 2;
    if (dtype == "uint3") return 3;
    if (dtype == "uint6") return 6;
    return 0;
}

bool isFloatType(const std::string& dtype) { return dtype == "fp16" || dtype == "fp32" || dtype == "fp64"; }

// fp16 values go through roundToHalf before printing, so the inline text matches what the blob
// path would store. Integer types truncate toward zero through int64.
std::string valueText(const std::string& dtype, float v) {
    if (dtype == "bool") return v != 0 ? "true" : "false";
    if (isFloatType(dtype)) return hexFloat(dtype == "fp16" ? coreml::roundToHalf(v) : v);
    return std::to_string(static_cast<std::int64_t>(v));
}

// Nested brackets following the shape.
void nested(std::string& out, const std::vector<std::string>& items, const std::vector<std::int64_t>& shape, std::size_t dim,
            std::size_t& pos) {
    // Recurses once per dimension and consumes items in row-major order. For shape {2, 3} with
    // items a..f it emits "[[a, b, c], [d, e, f]]". pos must start at 0 and ends at the element
    // count.
    out += "[";
    for (std::int64_t k = 0; k < shape[dim]; ++k) {
        if (k) out += ", ";
        if (dim + 1 == shape.size()) out += items[pos++];
        else nested(out, items, shape, dim + 1, pos);
    }
    out += "]";
}

// An empty shape gives 1, which is what lets a scalar constant carry exactly one value.
std::int64_t count(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

} // namespace

MILModelBuilder::MILModelBuilder(Dialect dialect, std::string opset) : dialect_(dialect) {
    // An empty opset picks a default from the dialect: ios18 for program13, ios16 otherwise.
    defaultOpset_ = opset.empty() ? (dialect == Dialect::program13 ? "ios18" : "ios16") : std::move(opset);
    functions_.push_back(Function{"main", defaultOpset_, {}, {}, {}, {}});
    // The first 64 bytes are the weight-file header. write() fills in the blob count and version
    // later, so the first record starts at offset 64.
    weights_.assign(64, 0);
}

void MILModelBuilder::beginFunction(const std::string& name, const std::string& opset) {
    // While the implicit main is still empty, the first beginFunction renames it instead of adding
    // a function, so main never survives as an empty function.
    if (functions_.size() == 1 && functions_[0].params.empty() && functions_[0].statements.empty() &&
        functions_[0].outputs.empty()) {
        functions_[0].name = name;
        if (!opset.empty()) functions_[0].opset = opset;
        return;
    }
    // Every later call appends a new function. All following inputs, constants and ops go to it
    // through fn(), which is always the last one.
    functions_.push_back(Function{name, opset.empty() ? defaultOpset_ : opset, {}, {}, {}, {}});
}

std::string MILModelBuilder::typeText(const std::string& dtype, const std::vector<std::int64_t>& shape) const {
    // List types are already complete text and pass through unchanged.
    if (dtype.rfind("list<", 0) == 0) return dtype;
    // Only program13 writes rank-0 values as bare dtypes; program10 writes "tensor<fp32, []>".
    if (shape.empty() && dialect_ == Dialect::program13) return dtype;
    return "tensor<" + dtype + ", " + shapeText(shape) + ">";
}

std::string MILModelBuilder::scalar(const std::string& dtype, const std::string& payload) const {
    return typeText(dtype, {}) + "(" + payload + ")";
}

std::string MILModelBuilder::attrs(const std::string& name) const { return "[name = " + scalar("string", "\"" + name + "\"") + "]"; }

MILModelBuilder::Var MILModelBuilder::input(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape) {
    Var v{name, dtype, std::move(shape)};
    // params and paramIsState are parallel vectors and must always grow together; milText and
    // metadataJson index both with the same k.
    fn().params.push_back(v);
    fn().paramIsState.push_back(false);
    return v;
}

MILModelBuilder::Var MILModelBuilder::flexibleInput(const std::string& name, const std::string& dtype,
                                                    std::vector<std::int64_t> shape,
                                                    std::vector<std::pair<std::int64_t, std::int64_t>> ranges,
                                                    std::vector<std::int64_t> defaults) {
    Var v = input(name, dtype, std::move(shape));
    // Metadata is keyed by input name only, so inputs with the same name in different functions
    // share one entry.
    inputMeta_[name].ranges = std::move(ranges);
    inputMeta_[name].defaults = std::move(defaults);
    return v;
}

MILModelBuilder::Var MILModelBuilder::enumeratedInput(const std::string& name, const std::string& dtype,
                                                      std::vector<std::int64_t> shape,
                                                      std::vector<std::vector<std::int64_t>> shapes) {
    Var v = input(name, dtype, std::move(shape));
    // With an empty shape list the default shape is left as it was, and metadata falls back to the
    // declared shape with -1 written as 1.
    if (!shapes.empty()) inputMeta_[name].defaults = shapes.front();
    inputMeta_[name].enumerated = std::move(shapes);
    return v;
}

MILModelBuilder::Var MILModelBuilder::state(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape) {
    Var v{name, dtype, std::move(shape)};
    fn().params.push_back(v);
    // States are parameters too. The flag makes milText wrap them in state<...> and makes
    // metadataJson list them under stateSchema.
    fn().paramIsState.push_back(true);
    return v;
}

void MILModelBuilder::setOptional(const std::string& inputName) { inputMeta_[inputName].optional = true; }

MILModelBuilder::Var MILModelBuilder::constant(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                                               const std::vector<float>& values, std::optional<bool> inlineValues) {
    // A scalar (empty shape) needs exactly one value, and a shape with a 0 dim needs none.
    if (static_cast<std::int64_t>(values.size()) != count(shape))
        throw std::invalid_argument("constant '" + name + "': value count does not match its shape");
    Var v{name, dtype, shape};
    // An explicit inlineValues wins: true keeps the constant inline, false forces the weight file
    // even for one value. Unset, 10 or more values of a blob-capable type go to the file.
    const bool toBlob = inlineValues ? !*inlineValues : (values.size() >= 10 && blobCode(dtype) != 0);
    std::string val;
    if (toBlob) {
        const std::uint32_t code = blobCode(dtype);
        if (code == 0) throw std::invalid_argument("constant '" + name + "': " + dtype + " cannot go to a weight file");
        std::vector<std::uint8_t> data;
        std::uint64_t paddingBits = 0;
        if (const int bits = subByteBits(dtype)) {
            // LSB first; the unused high bits of the last byte are padding.
            const std::size_t totalBits = values.size() * static_cast<std::size_t>(bits);
            data.assign((totalBits + 7) / 8, 0);
            for (std::size_t k = 0; k < values.size(); ++k) {
                // Going through int32 first truncates the float, and only the low `bits` bits are
                // kept.
                const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(values[k]));
                for (int b = 0; b < bits; ++b)
                    if ((v >> b) & 1u) {
                        const std::size_t bit = k * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
                        data[bit / 8] = static_cast<std::uint8_t>(data[bit / 8] | (1u << (bit % 8)));
                    }
            }
            paddingBits = data.size() * 8 - totalBits;
        }
        if (!subByteBits(dtype)) {
            // One pass per type into a buffer of the final size: model-sized constants hold millions of values.
            const auto fill = [&](auto convert) {
                using Stored = decltype(convert(0.0f));
                data.resize(values.size() * sizeof(Stored));
                std::uint8_t* out = data.data();
                for (const float x : values) {
                    const Stored stored = convert(x);
                    std::memcpy(out, &stored, sizeof(Stored));
                    out += sizeof(Stored);
                }
            };
            if (dtype == "fp32") fill([](float x) { return x; });
            else if (dtype == "fp16") fill([](float x) { return static_cast<std::uint16_t>(coreml::floatToHalf(x)); });
            else if (dtype == "int8" || dtype == "uint8") fill([](float x) { return static_cast<std::uint8_t>(static_cast<std::int32_t>(x)); });
            else if (dtype == "int16" || dtype == "uint16") fill([](float x) { return static_cast<std::uint16_t>(static_cast<std::int32_t>(x)); });
            else fill([](float x) { return static_cast<std::int32_t>(x); });
        }
        // Each record starts on a 64-byte boundary. With a header of 64 bytes and a first blob of
        // 40 bytes, record 1 is at 64 with data at 128, weights_ grows to 168, and the next record
        // goes to 192.
        const std::uint64_t recordOffset = (weights_.size() + 63) / 64 * 64;
        weights_.resize(recordOffset + 64, 0);
        const std::uint32_t sentinel = 0xDEADBEEFu;
        const std::uint64_t size = data.size(), dataOffset = recordOffset + 64, padding = paddingBits;
        // Record layout: a 4-byte marker, the 4-byte type code, then 8-byte data size, data offset
        // and padding-bit count, all in host byte order. The rest of the 64 bytes stays zero.
        std::memcpy(weights_.data() + recordOffset, &sentinel, 4);
        std::memcpy(weights_.data() + recordOffset + 4, &code, 4);
        std::memcpy(weights_.data() + recordOffset + 8, &size, 8);
        std::memcpy(weights_.data() + recordOffset + 16, &dataOffset, 8);
        std::memcpy(weights_.data() + recordOffset + 24, &padding, 8);
        weights_.insert(weights_.end(), data.begin(), data.end());
        ++blobCount_;
        // The BLOBFILE offset points at the record, not at the data, which starts 64 bytes later.
        val = typeText(dtype, shape) + "(BLOBFILE(path = " + scalar("string", "\"@model_path/weights/weight.bin\"") +
              ", offset = " + scalar("uint64", std::to_string(recordOffset)) + "))";
    } else {
        std::vector<std::string> items;
        for (float x : values) items.push_back(valueText(dtype, x));
        std::string payload;
        if (shape.empty()) {
            // at(0) is safe here because the count check above guarantees one value for an empty
            // shape.
            payload = items.at(0);
        } else if (count(shape) == 0) {
            payload = "[]";
        } else {
            std::size_t pos = 0;
            nested(payload, items, shape, 0, pos);
        }
        val = typeText(dtype, shape) + "(" + payload + ")";
    }
    // The const statement goes to the open block when there is one, so constants made inside a
    // block stay local to it.
    sink().push_back(typeText(dtype, shape) + " " + name + " = const()[name = " +
                              scalar("string", "\"" + name + "\"") + ", val = " + val + "];");
    return v;
}

MILModelBuilder::Var MILModelBuilder::op(const std::string& type, const std::string& outName, const Args& args,
                                         const std::string& dtype, std::vector<std::int64_t> shape) {
    return ops(type, {Var{outName, dtype, std::move(shape)}}, args).at(0);
}

std::vector<MILModelBuilder::Var> MILModelBuilder::ops(const std::string& type, const std::vector<Var>& outputs, const Args& args) {
    Args sorted = args;
    // Sorting by name makes the text independent of the order arguments were given; stable_sort
    // keeps repeated names in their given order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string s;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        if (k) s += ", ";
        s += typeText(outputs[k].dtype, outputs[k].shape) + " " + outputs[k].name;
    }
    if (!outputs.empty()) s += " = ";
    s += type + "(";
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        if (k) s += ", ";
        s += sorted[k].first + " = " + sorted[k].second.text;
    }
    // Ops without outputs get a name built from their type and the current statement count, so two
    // write_state calls at the same level get different names.
    s += ")" + attrs(outputs.empty() ? type + "_" + std::to_string(sink().size()) : outputs[0].name + "_op");
    // Blocks ended since the last op at this level are attached here in the order they ended, then
    // cleared, so each block belongs to exactly one op.
    for (const auto& block : endedBlocks()) s += "\n" + block;
    endedBlocks().clear();
    sink().push_back(s + ";");
    return outputs;
}

// Both accessors follow the innermost open block, so nesting works to any depth.
std::vector<std::string>& MILModelBuilder::sink() { return openBlocks_.empty() ? fn().statements : openBlocks_.back().statements; }
std::vector<std::string>& MILModelBuilder::endedBlocks() { return openBlocks_.empty() ? endedBlocks_ : openBlocks_.back().ended; }

void MILModelBuilder::beginBlock(const std::vector<Var>& params) {
    std::string head = "(";
    for (std::size_t k = 0; k < params.size(); ++k) head += (k ? ", " : "") + typeText(params[k].dtype, params[k].shape) + " " + params[k].name;
    // Only the head is fixed now. Statements made until endBlock collect in this entry.
    openBlocks_.push_back({head + ")", {}, {}});
}

void MILModelBuilder::endBlock(const std::vector<Var>& results) {
    if (openBlocks_.empty()) throw std::logic_error("endBlock without beginBlock");
    // The block is popped before it is stored, so endedBlocks() now refers to the enclosing level
    // and the op that owns the block is written there.
    OpenBlock block = std::move(openBlocks_.back());
    openBlocks_.pop_back();
    std::string t = block.head + " {\n";
    for (const auto& st : block.statements) t += "    " + st + "\n";
    t += "} -> (";
    // The results list only names; their types are taken from how they were declared in the block.
    for (std::size_t k = 0; k < results.size(); ++k) t += (k ? ", " : "") + results[k].name;
    endedBlocks().push_back(t + ")");
}

std::string MILModelBuilder::listType(const std::string& dtype, const std::vector<std::int64_t>& shape) const {
    return "list<" + typeText(dtype, shape) + ", ?>";
}

void MILModelBuilder::call(const std::string& type, const Args& args) { ops(type, {}, args); }

void MILModelBuilder::output(const Var& v) { fn().outputs.push_back(v); }

void MILModelBuilder::setUserMetadata(const std::string& key, const std::string& value) { userMetadata_[key] = value; }

// Integer literals are always int32, whatever the int64 argument holds.
MILModelBuilder::Value MILModelBuilder::i(std::int64_t v) const { return Value(scalar("int32", std::to_string(v))); }
MILModelBuilder::Value MILModelBuilder::f(float v, const std::string& dtype) const { return Value(scalar(dtype, valueText(dtype, v))); }
MILModelBuilder::Value MILModelBuilder::b(bool v) const { return Value(scalar("bool", v ? "true" : "false")); }
MILModelBuilder::Value MILModelBuilder::s(const std::string& v) const { return Value(scalar("string", "\"" + v + "\"")); }

// Integer tensors are always written as int32 rank-1 tensors, even in program13.
MILModelBuilder::Value MILModelBuilder::ints(const std::vector<std::int64_t>& v) const {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + std::to_string(v[k]);
    return Value(s + "])");
}

MILModelBuilder::Value MILModelBuilder::bools(const std::vector<bool>& v) const {
    std::string s = "tensor<bool, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t k = 0; k < v.size(); ++k) s += std::string(k ? ", " : "") + (v[k] ? "true" : "false");
    return Value(s + "])");
}

MILModelBuilder::Value MILModelBuilder::floats(const std::vector<float>& v, const std::string& dtype) const {
    std::string s = "tensor<" + dtype + ", [" + std::to_string(v.size()) + "]>([";
    for (std::size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + valueText(dtype, v[k]);
    return Value(s + "])");
}

// Static because it only joins names: list({a, c}) gives "(a, c)".
MILModelBuilder::Value MILModelBuilder::list(const std::vector<Var>& vars) {
    std::string s = "(";
    for (std::size_t k = 0; k < vars.size(); ++k) s += (k ? ", " : "") + vars[k].name;
    return Value(s + ")");
}

std::string MILModelBuilder::milText() const {
    // The dialect sets only the version line here; scalar spelling comes from typeText.
    std::string t = dialect_ == Dialect::program13 ? "program(1.3)\n" : "program(1.0)\n";
    t += "[buildInfo = dict<" + typeText("string", {}) + ", " + typeText("string", {}) +
         ">({{\"coremlc-version\", \"ondrel-test\"}})]\n{\n";
    for (const auto& f : functions_) {
        t += "    func " + f.name + "<" + f.opset + ">(";
        for (std::size_t k = 0; k < f.params.size(); ++k) {
            if (k) t += ", ";
            // State parameters always use the full tensor form, even for rank 0 in program13,
            // because state<> wraps a tensor.
            const std::string ty = "tensor<" + f.params[k].dtype + ", " + shapeText(f.params[k].shape) + ">";
            t += (f.paramIsState[k] ? "state<" + ty + ">" : typeText(f.params[k].dtype, f.params[k].shape)) + " " + f.params[k].name;
        }
        t += ") {\n";
        for (const auto& s : f.statements) t += "            " + s + "\n";
        t += "        } -> (";
        for (std::size_t k = 0; k < f.outputs.size(); ++k) t += (k ? ", " : "") + f.outputs[k].name;
        t += ");\n";
    }
    return t + "}\n";
}

// Produces the JSON array holding one model object. The top-level schemas come from the first
// function; a per-function list and a default name are added only when there is more than one
// function.
std::string MILModelBuilder::metadataJson() const {
    using foundation::Json;
    auto feature = [&](const Var& v, const char* type) {
        Json j;
        j["name"] = v.name;
        j["type"] = type;
        j["dataType"] = arrayDataType(v.dtype);
        j["shortDescription"] = "";
        auto shape = v.shape;
        auto meta = inputMeta_.find(v.name);
        // Flexibility is judged on the declared shape, before defaults replace it. {1, -1} with no
        // defaults shows "[1, 1]" and hasShapeFlexibility "1".
        const bool flexible = std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; });
        // Outputs are looked up here too, so an output that shares an input's name picks up that
        // input's metadata.
        if (meta != inputMeta_.end() && !meta->second.defaults.empty()) shape = meta->second.defaults;
        for (auto& d : shape)
            if (d < 0) d = 1;
        j["shape"] = shapeText(shape);
        j["isOptional"] = meta != inputMeta_.end() && meta->second.optional ? "1" : "0";
        j["hasShapeFlexibility"] = flexible ? "1" : "0";
        // Ranges and enumerated shapes appear only when a declared dim is negative; on a fixed
        // shape they are dropped.
        if (flexible && meta != inputMeta_.end() && !meta->second.ranges.empty()) {
            std::string r = "[";
            for (std::size_t k = 0; k < meta->second.ranges.size(); ++k)
                r += (k ? ", [" : "[") + std::to_string(meta->second.ranges[k].first) + ", " +
                     std::to_string(meta->second.ranges[k].second) + "]";
            j["shapeRange"] = r + "]";
        }
        if (flexible && meta != inputMeta_.end() && !meta->second.enumerated.empty()) {
            std::string e = "[", shown;
            for (std::size_t k = 0; k < meta->second.enumerated.size(); ++k) {
                e += (k ? ", " : "") + shapeText(meta->second.enumerated[k]);
                std::string dims;
                for (std::size_t d = 0; d < meta->second.enumerated[k].size(); ++d)
                    dims += (d ? " \u00d7 " : "") + std::to_string(meta->second.enumerated[k][d]);
                shown += (k ? " | " : "") + dims;
            }
            j["enumeratedShapes"] = e + "]";
            j["shapeFlexibility"] = shown;
        }
        // The formatted type repeats the feature kind and the mapped data type, for example
        // "MultiArray (Float32)".
        j["formattedType"] = std::string(type) + " (" + arrayDataType(v.dtype) + ")";
        return j;
    };
    auto schema = [&](const Function& f) {
        Json in = Json::array(), out = Json::array(), st = Json::array();
        for (std::size_t k = 0; k < f.params.size(); ++k)
            (f.paramIsState[k] ? st : in).push_back(feature(f.params[k], f.paramIsState[k] ? "State" : "MultiArray"));
        for (const auto& o : f.outputs) out.push_back(feature(o, "MultiArray"));
        return std::make_tuple(in, out, st);
    };
    Json m;
    m["metadataOutputVersion"] = "3.0";
    m["specificationVersion"] = dialect_ == Dialect::program13 ? 9 : 7;
    m["modelType"] = {{"name", "MLModelType_mlProgram"}};
    auto [in, out, st] = schema(functions_.front());
    m["inputSchema"] = in;
    m["outputSchema"] = out;
    m["stateSchema"] = st;
    m["userDefinedMetadata"] = Json::object();
    for (const auto& [k, v] : userMetadata_) m["userDefinedMetadata"][k] = v;
    if (functions_.size() > 1) {
        m["defaultFunctionName"] = functions_.front().name;
        Json fns = Json::array();
        for (const auto& f : functions_) {
            auto [fi, fo, fs2] = schema(f);
            fns.push_back({{"name", f.name}, {"inputSchema", fi}, {"outputSchema", fo}, {"stateSchema", fs2}});
        }
        m["functions"] = fns;
    }
    // Indented by two spaces so the file is stable, readable text.
    return Json::array({m}).dump(2);
}

fs::path MILModelBuilder::write(const fs::path& folder) const {
    // Any earlier folder is deleted first, so files from a previous build never mix with this one.
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto put = [](const fs::path& p, const std::string& bytes) { ondrel::test::writeFixtureFile(p, bytes); };
    put(folder / "model.mil", milText());
    put(folder / "metadata.json", metadataJson());
    // The weights folder is written only when some constant went to the blob file.
    if (blobCount_ > 0) {
        fs::create_directories(folder / "weights");
        // The copy lets write() stay const while it fills in the blob count and the version in the
        // first 8 bytes of the header.
        std::vector<std::uint8_t> w = weights_;
        const std::uint32_t version = 2;
        std::memcpy(w.data(), &blobCount_, 4);
        std::memcpy(w.data() + 4, &version, 4);
        put(folder / "weights" / "weight.bin", std::string(w.begin(), w.end()));
    }
    // coremldata.bin: the container header with an empty description.
    std::string c(0x53 + 8, '\0');
    const std::uint32_t kind = 502, spec = dialect_ == Dialect::program13 ? 9 : 7;
    const std::uint64_t len = 7;
    std::memcpy(c.data(), &kind, 4);
    std::memcpy(c.data() + 4, &spec, 4);
    std::memcpy(c.data() + 0x1C, &len, 8);
    std::memcpy(c.data() + 0x24, "generic", 7);
    // The spec number is also stored as a single byte at this offset.
    c[0x2B] = static_cast<char>(spec);
    put(folder / "coremldata.bin", c);
    return folder;
}

} // namespace ondrel::test
