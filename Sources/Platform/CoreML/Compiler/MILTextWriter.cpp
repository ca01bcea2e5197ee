/*
 * Prints a decoded MIL program as MIL text. writeMILText picks the dialect from the format version
 * and builds one Writer. It then calls writeFunction for each function, writeOperation for each
 * statement, and writeBlock for nested blocks, which recurse back into writeOperation. The Writer
 * turns value types and literal values into text: scalars, immediate tensors decoded from float,
 * integer, string or packed byte fields, BLOBFILE references, tuples, lists and dictionaries.
 * Names are checked as identifiers before they are printed. Any value the text form cannot express
 * throws a CompileError: malformedPackage for broken contents, unsupportedModel for types or
 * opsets this writer does not know.
 */
#include "Platform/CoreML/Compiler/MILTextWriter.hpp"

#include "Platform/CoreML/Compiler/CompileError.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace coreml::compiler {

namespace {

// 2^26 = 67,108,864 elements, the most an immediate tensor may hold. This bounds both the product
// of its dimensions and the text built for it.
constexpr std::uint64_t maxImmediateElements = std::uint64_t{1} << 26;

// All errors from this file name model.mlmodel as the file at fault.
[[noreturn]] void malformed(const std::string& reason) {
    throw CompileError(CompileError::Kind::malformedPackage, "model.mlmodel", reason);
}
[[noreturn]] void unsupported(const std::string& reason) {
    throw CompileError(CompileError::Kind::unsupportedModel, "model.mlmodel", reason);
}

// The first character must be a letter or '_'. Later characters may also be digits or '@', so
// "x@1" passes while "1x" and "" fail.
bool isIdentifier(const std::string& s) {
    if (s.empty()) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9') || c == '@'; });
}

// Returns its argument so that it can be appended to the output in the same expression, throwing
// before anything invalid gets into the text.
const std::string& identifier(const std::string& s, const char* what) {
    if (!isIdentifier(s)) malformed(std::string("invalid ") + what + " name \"" + s + "\"");
    return s;
}

// Bits per element in the packed bytes field. Types not listed here, such as string, give 0, which
// elements() rejects for byte data.
int bitsOf(MILDataType t) {
    switch (t) {
    case MILDataType::uint1: return 1;
    case MILDataType::uint2: return 2;
    case MILDataType::uint3: return 3;
    case MILDataType::int4:
    case MILDataType::uint4: return 4;
    case MILDataType::uint6: return 6;
    case MILDataType::boolean:
    case MILDataType::int8:
    case MILDataType::uint8: return 8;
    case MILDataType::float16:
    case MILDataType::bfloat16:
    case MILDataType::int16:
    case MILDataType::uint16: return 16;
    case MILDataType::float32:
    case MILDataType::int32:
    case MILDataType::uint32: return 32;
    case MILDataType::float64:
    case MILDataType::int64:
    case MILDataType::uint64: return 64;
    default: return 0;
    }
}

bool isFloatType(MILDataType t) {
    return t == MILDataType::float16 || t == MILDataType::bfloat16 || t == MILDataType::float32 ||
           t == MILDataType::float64;
}
bool isSignedType(MILDataType t) {
    return t == MILDataType::int4 || t == MILDataType::int8 || t == MILDataType::int16 || t == MILDataType::int32 ||
           t == MILDataType::int64;
}

// Printing with %a gives an exact hexadecimal form, e.g. 1.5 becomes "0x1.8p+0", so no precision
// is lost. NaN and infinities get their own words.
std::string formatFloat(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

// Only the quote, backslash and newline characters are escaped; every other byte is copied as it
// is.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Holds only the dialect flag: true for format version 9 and later, the program(1.3) text.
class Writer {
public:
    explicit Writer(bool newDialect) : newDialect_(newDialect) {}

    // The recursion covers state, list, tuple and dictionary types, which wrap their element
    // types. Each dimension prints its size or "?" when unknown, e.g. "tensor<fp32, [1, ?]>".
    std::string type(const MILValueType& t) const {
        switch (t.kind) {
        case MILValueType::Kind::tensor: {
            const std::string dt = milTypeName(t.dataType);
            if (dt.empty()) unsupported("data type code " + std::to_string(static_cast<int>(t.dataType)) + " in a tensor type");
            if (t.rank < 0) unsupported("tensor of unknown rank");
            // In the new dialect a scalar is printed as its bare type name, e.g. "fp32", rather
            // than "tensor<fp32, []>".
            if (t.rank == 0 && newDialect_) return dt;
            std::string s = "tensor<" + dt + ", [";
            for (std::size_t i = 0; i < t.dimensions.size(); ++i) {
                if (i) s += ", ";
                s += t.dimensions[i].known ? std::to_string(t.dimensions[i].size) : "?";
            }
            return s + "]>";
        }
        case MILValueType::Kind::state:
            // The wrapped type must be exactly one tensor, e.g. "state<tensor<fp16, [1, 4]>>".
            if (t.elements.size() != 1 || t.elements[0].kind != MILValueType::Kind::tensor)
                malformed("a state type must wrap a tensor type");
            return "state<" + type(t.elements[0]) + ">";
        case MILValueType::Kind::list: {
            // A list without a length, or with an unknown one, prints "?" as its length.
            const auto len = t.listLength.value_or(MILDimension{false, 0});
            return "list<" + type(t.elements.at(0)) + ", " + (len.known ? std::to_string(len.size) : "?") + ">";
        }
        case MILValueType::Kind::tuple: {
            std::string s = "tuple<";
            for (std::size_t i = 0; i < t.elements.size(); ++i) s += (i ? ", " : "") + type(t.elements[i]);
            return s + ">";
        }
        case MILValueType::Kind::dictionary:
            return "dict<" + type(t.elements.at(0)) + ", " + type(t.elements.at(1)) + ">";
        case MILValueType::Kind::none: break;
        }
        malformed("value without a type");
    }

    // TYPE(PAYLOAD)
    std::string literal(const MILValue& v) const {
        // A literal is its type followed by its payload in parentheses, e.g. "tensor<int32,
        // [2]>([1, 2])".
        if (v.type.kind == MILValueType::Kind::none) malformed("literal value without a type");
        return type(v.type) + "(" + payload(v) + ")";
    }

private:
    // Builds the scalar arguments of a BLOBFILE in the same dialect as the rest of the text.
    std::string scalarLiteral(const std::string& dt, const std::string& text) const {
        return newDialect_ ? dt + "(" + text + ")" : "tensor<" + dt + ", []>(" + text + ")";
    }

    // The payload is the part inside the literal's parentheses. Tuples and lists recurse over
    // their elements without repeating the element types.
    std::string payload(const MILValue& v) const {
        switch (v.kind) {
        case MILValue::Kind::blobFile:
            if (v.type.kind != MILValueType::Kind::tensor) malformed("a BLOBFILE value must be a tensor");
            for (const auto& d : v.type.dimensions)
                if (!d.known) malformed("a BLOBFILE value needs a fixed shape");
            // A BLOBFILE value only points into a weight file, so it needs a tensor type with
            // every dimension known. For example: BLOBFILE(path = string("w.bin"), offset =
            // uint64(64)) in the new dialect.
            return "BLOBFILE(path = " + scalarLiteral("string", quote(v.blobFileName)) +
                   ", offset = " + scalarLiteral("uint64", std::to_string(v.blobOffset)) + ")";
        case MILValue::Kind::tensor: return tensorPayload(v);
        case MILValue::Kind::tuple:
        case MILValue::Kind::list: {
            std::string s = v.kind == MILValue::Kind::tuple ? "(" : "[";
            for (std::size_t i = 0; i < v.elements.size(); ++i) s += (i ? ", " : "") + payload(v.elements[i]);
            return s + (v.kind == MILValue::Kind::tuple ? ")" : "]");
        }
        case MILValue::Kind::dictionary: {
            std::string s = "{";
            for (std::size_t i = 0; i < v.entries.size(); ++i)
                s += (i ? ", {" : "{") + payload(v.entries[i].first) + ", " + payload(v.entries[i].second) + "}";
            return s + "}";
        }
        case MILValue::Kind::none: break;
        }
        malformed("value without contents");
    }

    // The elements of an immediate tensor as text, converted from whichever field holds them.
    std::vector<std::string> elements(const MILValue& v, std::uint64_t expected, bool countKnown) const {
        // Which field holds the values is taken from t.field, while how each value prints depends
        // on the tensor's declared data type.
        const MILDataType dt = v.type.dataType;
        const MILTensorValue& t = v.tensor;
        std::vector<std::string> out;
        // Reals going into an integer tensor must be whole and finite; %.0f then prints them
        // without a fraction, e.g. 3.0 gives "3". Booleans print as true or false by whether the
        // value is nonzero.
        const auto number = [&](double x) {
            if (dt == MILDataType::boolean) return std::string(x != 0 ? "true" : "false");
            if (isFloatType(dt)) return formatFloat(x);
            if (!std::isfinite(x) || x != std::floor(x)) malformed("non-integer value for an integer tensor");
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.0f", x);
            return std::string(buf);
        };
        // For uint64 the stored int64 is reinterpreted as unsigned, so -1 prints as
        // 18446744073709551615.
        const auto integer = [&](std::int64_t x) {
            if (dt == MILDataType::boolean) return std::string(x != 0 ? "true" : "false");
            if (isFloatType(dt)) return formatFloat(static_cast<double>(x));
            if (dt == MILDataType::uint64) return std::to_string(static_cast<std::uint64_t>(x));
            return std::to_string(x);
        };
        switch (t.field) {
        case MILTensorValue::Field::floats:
        case MILTensorValue::Field::doubles:
            for (double x : t.reals) out.push_back(number(x));
            break;
        case MILTensorValue::Field::ints:
        case MILTensorValue::Field::bools:
        case MILTensorValue::Field::longInts:
            for (auto x : t.integers) out.push_back(integer(x));
            break;
        case MILTensorValue::Field::strings:
            if (dt != MILDataType::string) malformed("string values for a " + milTypeName(dt) + " tensor");
            for (const auto& s : t.strings) out.push_back(quote(s));
            break;
        case MILTensorValue::Field::bytes: {
            // With a known shape the element count must come exactly from the shape; without one,
            // as many elements as the bytes hold are read. For example, uint4 with 3 bytes: 6
            // values fit, and 5 expected values pass because (5·4+7)/8 is 3 bytes. Eight-bit and
            // wider types must fill the bytes exactly, e.g. 6 bytes of fp16 for 3 values.
            const int bits = bitsOf(dt);
            if (bits == 0) malformed("byte values for a " + milTypeName(dt) + " tensor");
            const std::uint64_t available = t.bytes.size() * 8 / static_cast<std::uint64_t>(bits);
            const std::uint64_t n = countKnown ? expected : available;
            if (n > available || (bits >= 8 && t.bytes.size() * 8 != n * static_cast<std::uint64_t>(bits)) ||
                (bits < 8 && (n * static_cast<std::uint64_t>(bits) + 7) / 8 != t.bytes.size()))
                malformed(std::to_string(t.bytes.size()) + " bytes do not hold " + std::to_string(n) + " " +
                          milTypeName(dt) + " values");
            for (std::uint64_t i = 0; i < n; ++i) out.push_back(element(t.bytes, i, bits, dt, integer));
            break;
        }
        case MILTensorValue::Field::none: break;
        }
        return out;
    }

    template <class Integer>
    std::string element(const std::vector<std::uint8_t>& bytes, std::uint64_t i, int bits, MILDataType dt,
                        const Integer& integer) const {
        // Sub-byte values are packed least significant bit first, and element i starts at bit
        // i·bits. For uint3, element 2 takes bits 6 and 7 of byte 0 and bit 0 of byte 1.
        if (bits < 8) {
            std::uint32_t v = 0;
            for (int b = 0; b < bits; ++b) {
                const std::uint64_t bit = i * static_cast<std::uint64_t>(bits) + static_cast<std::uint64_t>(b);
                v |= static_cast<std::uint32_t>((bytes[bit / 8] >> (bit % 8)) & 1u) << b;
            }
            std::int64_t x = v;
            // Sign extension for int4: 0b1111 (15) becomes 15 − 16 = −1.
            if (dt == MILDataType::int4 && (v & 8u)) x -= 16;
            return integer(x);
        }
        const std::size_t n = static_cast<std::size_t>(bits / 8);
        std::uint64_t raw = 0;
        // Assembles the element little-endian by reading its bytes from the highest down. The
        // bytes 34 12 give 0x1234.
        for (std::size_t k = n; k-- > 0;) raw = (raw << 8) | bytes[static_cast<std::size_t>(i) * n + k];
        switch (dt) {
        case MILDataType::float16:
            return formatFloat(static_cast<double>(std::bit_cast<_Float16>(static_cast<std::uint16_t>(raw))));
        case MILDataType::bfloat16:
            // A bfloat16 value is the upper half of a float32, so shifting it up 16 bits gives the
            // same number as a float.
            return formatFloat(std::bit_cast<float>(static_cast<std::uint32_t>(raw << 16)));
        case MILDataType::float32: return formatFloat(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
        case MILDataType::float64: return formatFloat(std::bit_cast<double>(raw));
        default: break;
        }
        // Signed types narrower than 64 bits are sign-extended, e.g. int8 0xFF gives 255 − 256 =
        // −1. For int64 the plain cast already yields the two's-complement value.
        if (isSignedType(dt) && bits < 64 && (raw >> (bits - 1)) & 1u) return integer(static_cast<std::int64_t>(raw) - (std::int64_t{1} << bits));
        return integer(static_cast<std::int64_t>(raw));
    }

    // The element count comes only from known dimensions. The size check runs before multiplying,
    // so the product can never wrap around.
    std::string tensorPayload(const MILValue& v) const {
        if (v.type.kind != MILValueType::Kind::tensor) malformed("an immediate tensor value needs a tensor type");
        const auto& dims = v.type.dimensions;
        bool known = true;
        std::uint64_t count = 1;
        for (const auto& d : dims) {
            if (!d.known) {
                known = false;
                continue;
            }
            // A zero dimension is skipped by this check and makes the count 0, so an empty tensor
            // needs no values at all.
            if (d.size != 0 && count > maxImmediateElements / d.size) malformed("immediate tensor too large");
            count *= d.size;
        }
        if (known && count > maxImmediateElements) malformed("immediate tensor too large");
        auto values = elements(v, count, known);
        if (known && values.size() != count)
            malformed("immediate tensor " + type(v.type) + " holds " + std::to_string(values.size()) + " values");
        // A rank-0 tensor prints its single value with no brackets.
        if (dims.empty()) {
            if (values.size() != 1) malformed("a rank-0 tensor needs exactly one value");
            return values[0];
        }
        // With an unknown dimension the nesting cannot be rebuilt, so the values are printed as
        // one flat list.
        if (!known) {
            std::string s = "[";
            for (std::size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + values[i];
            return s + "]";
        }
        std::size_t next = 0;
        return nested(values, dims, 0, next);
    }

    // Walks the dimensions in row-major order and takes values from `next` in turn. Dims [2, 3]
    // with values a to f give "[[a, b, c], [d, e, f]]". The count check in tensorPayload makes
    // sure there are enough values.
    static std::string nested(const std::vector<std::string>& values, const std::vector<MILDimension>& dims,
                              std::size_t axis, std::size_t& next) {
        std::string s = "[";
        for (std::uint64_t i = 0; i < dims[axis].size; ++i) {
            if (i) s += ", ";
            s += axis + 1 == dims.size() ? values[next++] : nested(values, dims, axis + 1, next);
        }
        return s + "]";
    }

    bool newDialect_;
};

// Only "CoreML" followed by one to three digits is accepted. Adding 10 to the number gives the
// tag, so "CoreML7" becomes "ios17".
std::string opsetTag(const std::string& opset) {
    // CoreML5 ... CoreML8 are printed <ios15> ... <ios18>; later versions follow the same rule.
    const std::string prefix = "CoreML";
    if (opset.rfind(prefix, 0) != 0 || opset.size() == prefix.size() || opset.size() > prefix.size() + 3)
        unsupported("unknown opset \"" + opset + "\"");
    int n = 0;
    for (std::size_t i = prefix.size(); i < opset.size(); ++i) {
        if (opset[i] < '0' || opset[i] > '9') unsupported("unknown opset \"" + opset + "\"");
        n = n * 10 + (opset[i] - '0');
    }
    return "ios" + std::to_string(n + 10);
}

// Declared ahead because writeBlock and writeOperation call each other to handle nested blocks.
void writeOperation(std::string& out, const Writer& w, const MILOperation& op, const std::string& indent);

// A nested block: "(type name, ...) {" statements "} -> (names)", after its operation's attributes.
void writeBlock(std::string& out, const Writer& w, const MILBlock& block, const std::string& indent) {
    // The block starts on a new line at the given indent, and its statements sit four spaces
    // deeper.
    out += "\n" + indent + "(";
    for (std::size_t i = 0; i < block.inputs.size(); ++i)
        out += (i ? ", " : "") + w.type(block.inputs[i].type) + " " + identifier(block.inputs[i].name, "block input");
    out += ") {\n";
    for (const auto& op : block.operations) writeOperation(out, w, op, indent + "    ");
    out += indent + "} -> (";
    for (std::size_t i = 0; i < block.outputs.size(); ++i) out += (i ? ", " : "") + identifier(block.outputs[i], "block output");
    out += ")";
}

// Prints "outputs = type(inputs)[attributes]" followed by any blocks and ";". An operation without
// outputs starts directly with its type.
void writeOperation(std::string& out, const Writer& w, const MILOperation& op, const std::string& indent) {
    identifier(op.type, "operation");
    out += indent;
    for (std::size_t i = 0; i < op.outputs.size(); ++i) {
        if (i) out += ", ";
        out += w.type(op.outputs[i].type) + " " + identifier(op.outputs[i].name, "variable");
    }
    if (!op.outputs.empty()) out += " = ";
    out += op.type + "(";
    // Inputs are sorted by name on a copy, so the text does not depend on the order in the model
    // and the model itself stays unchanged.
    auto inputs = op.inputs;
    std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& [name, bindings] = inputs[i];
        if (bindings.empty()) malformed("input \"" + name + "\" of \"" + op.type + "\" is bound to nothing");
        out += (i ? ", " : "") + identifier(name, "input") + " = ";
        // An input bound to more than one value is printed as a parenthesized tuple, e.g. "values
        // = (a, b)".
        if (bindings.size() > 1) out += "(";
        for (std::size_t k = 0; k < bindings.size(); ++k) {
            if (k) out += ", ";
            // A binding with a value is printed as an inline literal; otherwise it refers to a
            // variable by name.
            out += bindings[k].value ? w.literal(*bindings[k].value) : identifier(bindings[k].name, "variable");
        }
        if (bindings.size() > 1) out += ")";
    }
    out += ")";
    // Attributes are sorted by name like the inputs and printed only when there are any.
    auto attributes = op.attributes;
    std::sort(attributes.begin(), attributes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!attributes.empty()) {
        out += "[";
        for (std::size_t i = 0; i < attributes.size(); ++i)
            out += (i ? ", " : "") + identifier(attributes[i].first, "attribute") + " = " + w.literal(attributes[i].second);
        out += "]";
    }
    // Nested blocks follow the attributes and come before the semicolon that ends the statement.
    for (const auto& block : op.blocks) writeBlock(out, w, block, indent + "    ");
    out += ";\n";
}

// The indentation is fixed: "func" at four spaces, statements at twelve and the closing brace at
// eight. Deeper statements come from writeBlock.
void writeFunction(std::string& out, const Writer& w, const MILFunction& fn) {
    out += "    func " + identifier(fn.name, "function") + "<" + opsetTag(fn.opset) + ">(";
    for (std::size_t i = 0; i < fn.inputs.size(); ++i) {
        if (i) out += ", ";
        out += w.type(fn.inputs[i].type) + " " + identifier(fn.inputs[i].name, "parameter");
    }
    out += ") {\n";
    for (const auto& op : fn.block.operations) writeOperation(out, w, op, "            ");
    out += "        } -> (";
    for (std::size_t i = 0; i < fn.block.outputs.size(); ++i)
        out += (i ? ", " : "") + identifier(fn.block.outputs[i], "output");
    out += ");\n";
}

} // namespace

// Gives an empty string for any type without a MIL name. type() treats that as unsupported, while
// error messages simply print it empty.
std::string milTypeName(MILDataType type) {
    switch (type) {
    case MILDataType::boolean: return "bool";
    case MILDataType::string: return "string";
    case MILDataType::float16: return "fp16";
    case MILDataType::float32: return "fp32";
    case MILDataType::float64: return "fp64";
    case MILDataType::bfloat16: return "bf16";
    case MILDataType::int8: return "int8";
    case MILDataType::int16: return "int16";
    case MILDataType::int32: return "int32";
    case MILDataType::int64: return "int64";
    case MILDataType::int4: return "int4";
    case MILDataType::uint8: return "uint8";
    case MILDataType::uint16: return "uint16";
    case MILDataType::uint32: return "uint32";
    case MILDataType::uint64: return "uint64";
    case MILDataType::uint4: return "uint4";
    case MILDataType::uint2: return "uint2";
    case MILDataType::uint1: return "uint1";
    case MILDataType::uint6: return "uint6";
    case MILDataType::uint3: return "uint3";
    default: return {};
    }
}

// The tag's first letter is capitalized and each underscore is dropped, capitalizing a lowercase
// letter that follows it. So "CoreML6" with "conv_transpose" gives "Ios16.convTranspose".
std::string histogramKey(const std::string& opset, const std::string& opType) {
    std::string tag = opsetTag(opset);
    tag[0] = 'I';
    std::string name;
    bool upper = false;
    for (char c : opType) {
        if (c == '_') {
            upper = true;
            continue;
        }
        name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return tag + "." + name;
}

// Program attributes, if any, are printed sorted by name in brackets between the version line and
// the body.
std::string writeMILText(const MILProgram& program, int formatVersion, const std::string& defaultFunction) {
    // Format version 9 and later use the new dialect (program(1.3), bare scalar types); earlier
    // versions use program(1.0).
    const Writer w(formatVersion >= 9);
    std::string out = formatVersion >= 9 ? "program(1.3)\n" : "program(1.0)\n";
    if (!program.attributes.empty()) {
        auto attributes = program.attributes;
        std::sort(attributes.begin(), attributes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out += "[";
        for (std::size_t i = 0; i < attributes.size(); ++i)
            out += (i ? ", " : "") + identifier(attributes[i].first, "attribute") + " = " + w.literal(attributes[i].second);
        out += "]\n";
    }
    out += "{\n";
    // Functions named defaultFunction come first, then the others in program order. If no function
    // has that name, the program order is kept as it is.
    std::vector<const MILFunction*> order;
    for (const auto& fn : program.functions)
        if (fn.name == defaultFunction) order.push_back(&fn);
    for (const auto& fn : program.functions)
        if (fn.name != defaultFunction) order.push_back(&fn);
    for (const auto* fn : order) writeFunction(out, w, *fn);
    out += "}\n";
    return out;
}

} // namespace coreml::compiler
