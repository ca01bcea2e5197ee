/*
 * Decodes a serialized Core ML Model by hand into the structs of ModelProto.hpp. It uses one
 * recursive decoder per message: program, function, block, operation, value and type on the MIL
 * side, and description, feature, array type and metadata on the other. Each decoder takes its
 * reader by value and loops over next(), dispatching on field numbers and skipping numbers it does
 * not know. For a singular field or oneof, the last occurrence wins. Map entries go through
 * putEntry or an equivalent search, so a later duplicate key replaces the earlier value in place.
 * Structural faults, such as a rank that does not match its dimensions, a binding with no content,
 * or a function without a body or without a block for its opset, are reported through the reader's
 * fail().
 */
#include "Platform/CoreML/Compiler/ModelProto.hpp"

#include "Platform/CoreML/Compiler/ProtobufReader.hpp"

#include <algorithm>

namespace coreml::compiler {

namespace {

// The only model-type field whose payload is decoded; any other field in the model-type range is
// recorded by number alone.
constexpr std::uint32_t mlProgramField = 502;

// Model type fields of the Model oneof (everything in 200..999 that is a model kind).
bool isModelTypeField(std::uint32_t n) { return n >= 200 && n < 1000; }

// Keeps entries in first-seen order with a linear search: a repeated key overwrites the value but
// keeps the position where the key first appeared, so the file order of distinct keys survives.
template <class T>
void putEntry(std::vector<std::pair<std::string, T>>& list, std::string key, T value) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; });
    if (it != list.end()) it->second = std::move(value);
    else list.emplace_back(std::move(key), std::move(value));
}

// ---- MIL ------------------------------------------------------------------------------------------------------

MILDimension decodeDimension(ProtobufReader r) {
    // A dimension is field 1 (constant, with its size) or field 2 (unknown); whichever comes last
    // decides. A message with neither keeps the defaults, known with size 0.
    MILDimension d;
    ProtobufField f;
    while (r.next(f)) {
        if (f.number == 1) {
            auto c = r.message(f, "constant");
            ProtobufField g;
            // The size is reset before the constant is read, so a constant without a size field
            // gives 0 rather than a value left by an earlier field.
            d.known = true;
            d.size = 0;
            while (c.next(g))
                if (g.number == 1) d.size = c.uint64(g);
        } else if (f.number == 2) {
            d.known = false;
            d.size = 0;
        }
    }
    return d;
}

MILValueType decodeValueType(ProtobufReader r);

// rank starts at 0, so a tensor type that lists dimensions but has no rank field fails the check
// below.
MILValueType decodeTensorType(ProtobufReader r) {
    MILValueType t;
    t.kind = MILValueType::Kind::tensor;
    ProtobufField f;
    while (r.next(f)) {
        switch (f.number) {
        case 1: t.dataType = static_cast<MILDataType>(r.int32(f)); break;
        case 2: t.rank = r.int64(f); break;
        case 3: t.dimensions.push_back(decodeDimension(r.message(f, "dimensions"))); break;
        default: break;
        }
    }
    // A rank of -1 (unknown) skips the check. Otherwise the count must match: rank 2 with three
    // dimension messages fails with "tensor type of rank 2 lists 3 dimensions".
    if (t.rank >= 0 && static_cast<std::size_t>(t.rank) != t.dimensions.size())
        r.fail("tensor type of rank " + std::to_string(t.rank) + " lists " + std::to_string(t.dimensions.size()) +
               " dimensions");
    return t;
}

// ValueType is a oneof. Each case rebuilds t from scratch, so a later member replaces an earlier
// one completely; with no known member the kind stays none.
MILValueType decodeValueType(ProtobufReader r) {
    MILValueType t;
    ProtobufField f;
    while (r.next(f)) {
        switch (f.number) {
        case 1: t = decodeTensorType(r.message(f, "tensorType")); break;
        case 2: {
            auto l = r.message(f, "listType");
            t = {};
            t.kind = MILValueType::Kind::list;
            // A list always has exactly one element slot, which stays a none type if the message
            // has no type field.
            t.elements.resize(1);
            ProtobufField g;
            while (l.next(g)) {
                if (g.number == 1) t.elements[0] = decodeValueType(l.message(g, "type"));
                else if (g.number == 2) t.listLength = decodeDimension(l.message(g, "length"));
            }
            break;
        }
        case 3: {
            auto u = r.message(f, "tupleType");
            t = {};
            t.kind = MILValueType::Kind::tuple;
            ProtobufField g;
            while (u.next(g))
                if (g.number == 1) t.elements.push_back(decodeValueType(u.message(g, "types")));
            break;
        }
        case 4: {
            auto d = r.message(f, "dictionaryType");
            t = {};
            t.kind = MILValueType::Kind::dictionary;
            // A dictionary always has two slots, [key, value], whichever of them the message
            // actually carries.
            t.elements.resize(2);
            ProtobufField g;
            while (d.next(g)) {
                if (g.number == 1) t.elements[0] = decodeValueType(d.message(g, "keyType"));
                else if (g.number == 2) t.elements[1] = decodeValueType(d.message(g, "valueType"));
            }
            break;
        }
        case 5: {
            auto s = r.message(f, "stateType");
            t = {};
            t.kind = MILValueType::Kind::state;
            // A state always has one slot, for the wrapped type.
            t.elements.resize(1);
            ProtobufField g;
            while (s.next(g))
                if (g.number == 1) t.elements[0] = decodeValueType(s.message(g, "wrappedType"));
            break;
        }
        default: break;
        }
    }
    return t;
}

// Field numbers 1 to 7 are cast straight to Field, so the enum order must stay floats, ints,
// bools, strings, longInts, doubles, bytes. A later oneof member resets the whole value, and a
// later bytes chunk replaces an earlier one rather than adding to it.
MILTensorValue decodeTensorValue(ProtobufReader r) {
    MILTensorValue v;
    ProtobufField f;
    while (r.next(f)) {
        if (f.number < 1 || f.number > 7) continue;
        v = {};
        v.field = static_cast<MILTensorValue::Field>(f.number);
        auto inner = r.message(f, "values");
        ProtobufField g;
        while (inner.next(g)) {
            if (g.number != 1) continue;
            switch (v.field) {
            case MILTensorValue::Field::floats: inner.appendFloats(g, v.reals); break;
            case MILTensorValue::Field::doubles: inner.appendDoubles(g, v.reals); break;
            case MILTensorValue::Field::ints:
            case MILTensorValue::Field::bools:
            case MILTensorValue::Field::longInts: inner.appendVarints(g, v.integers); break;
            case MILTensorValue::Field::strings: v.strings.push_back(inner.string(g)); break;
            case MILTensorValue::Field::bytes: {
                auto b = inner.bytes(g);
                v.bytes.assign(b.begin(), b.end());
                break;
            }
            case MILTensorValue::Field::none: break;
            }
        }
        // Entries of the ints field are cut to their low 32 bits and sign-extended, so a value
        // read as 4294967295 becomes -1, as the 32-bit field means.
        if (v.field == MILTensorValue::Field::ints)
            for (auto& x : v.integers) x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x));
    }
    return v;
}

// Declared ahead because decodeValueList and decodeValue call each other.
MILValue decodeValue(ProtobufReader r);

void decodeValueList(ProtobufReader r, std::vector<MILValue>& out) {
    ProtobufField f;
    while (r.next(f))
        if (f.number == 1) out.push_back(decodeValue(r.message(f, "values")));
}

// The value's type (field 2) is read apart from its content. kind comes only from the immediate
// (3) or blob-file (5) field, and stays none when neither is present.
MILValue decodeValue(ProtobufReader r) {
    MILValue v;
    ProtobufField f;
    while (r.next(f)) {
        switch (f.number) {
        case 2: v.type = decodeValueType(r.message(f, "type")); break;
        case 3: {
            auto imm = r.message(f, "immediateValue");
            ProtobufField g;
            while (imm.next(g)) {
                // Cleared before every member of the immediate oneof, so a later tuple, list or
                // dictionary does not add to the elements of an earlier one.
                v.elements.clear();
                v.entries.clear();
                switch (g.number) {
                case 1:
                    v.kind = MILValue::Kind::tensor;
                    v.tensor = decodeTensorValue(imm.message(g, "tensor"));
                    break;
                case 2:
                    v.kind = MILValue::Kind::tuple;
                    decodeValueList(imm.message(g, "tuple"), v.elements);
                    break;
                case 3:
                    v.kind = MILValue::Kind::list;
                    decodeValueList(imm.message(g, "list"), v.elements);
                    break;
                case 4: {
                    v.kind = MILValue::Kind::dictionary;
                    auto d = imm.message(g, "dictionary");
                    ProtobufField h;
                    while (d.next(h)) {
                        if (h.number != 1) continue;
                        auto kv = d.message(h, "values");
                        MILDictionaryEntry entry;
                        ProtobufField k;
                        while (kv.next(k)) {
                            // Keys and values are full Values; an entry that lacks either one
                            // keeps a none value in that half.
                            if (k.number == 1) entry.first = decodeValue(kv.message(k, "key"));
                            else if (k.number == 2) entry.second = decodeValue(kv.message(k, "value"));
                        }
                        v.entries.push_back(std::move(entry));
                    }
                    break;
                }
                default: break;
                }
            }
            break;
        }
        case 5: {
            auto b = r.message(f, "blobFileValue");
            v.kind = MILValue::Kind::blobFile;
            ProtobufField g;
            while (b.next(g)) {
                if (g.number == 1) v.blobFileName = b.string(g);
                else if (g.number == 2) v.blobOffset = b.uint64(g);
            }
            break;
        }
        default: break;
        }
    }
    return v;
}

MILNamedValueType decodeNamedValueType(ProtobufReader r) {
    MILNamedValueType n;
    ProtobufField f;
    while (r.next(f)) {
        if (f.number == 1) n.name = r.string(f);
        else if (f.number == 2) n.type = decodeValueType(r.message(f, "type"));
    }
    return n;
}

// A map<string, Value> entry.
std::pair<std::string, MILValue> decodeValueEntry(ProtobufReader r) {
    std::pair<std::string, MILValue> e;
    ProtobufField f;
    while (r.next(f)) {
        if (f.number == 1) e.first = r.string(f);
        else if (f.number == 2) e.second = decodeValue(r.message(f, "value"));
    }
    return e;
}

// Name (1) and value (2) are a oneof: each clears the other, so a binding holds at most one. One
// with neither fails, and that includes a name given as an empty string with no value.
std::vector<MILBinding> decodeArgument(ProtobufReader r) {
    std::vector<MILBinding> out;
    ProtobufField f;
    while (r.next(f)) {
        if (f.number != 1) continue;
        auto b = r.message(f, "arguments");
        MILBinding binding;
        ProtobufField g;
        while (b.next(g)) {
            if (g.number == 1) {
                binding.name = b.string(g);
                binding.value.reset();
            } else if (g.number == 2) {
                binding.name.clear();
                binding.value = decodeValue(b.message(g, "value"));
            }
        }
        if (binding.name.empty() && !binding.value) b.fail("argument binding holds neither a name nor a value");
        out.push_back(std::move(binding));
    }
    return out;
}

// Declared ahead because operations hold nested blocks and blocks hold operations.
MILBlock decodeBlock(ProtobufReader r);

// Inputs and attributes are map entries, and a repeated key replaces the earlier entry. Outputs
// and nested blocks are appended in file order.
MILOperation decodeOperation(ProtobufReader r) {
    MILOperation op;
    ProtobufField f;
    while (r.next(f)) {
        switch (f.number) {
        case 1: op.type = r.string(f); break;
        case 2: {
            auto e = r.message(f, "inputs");
            std::string key;
            std::vector<MILBinding> arg;
            ProtobufField g;
            while (e.next(g)) {
                if (g.number == 1) key = e.string(g);
                else if (g.number == 2) arg = decodeArgument(e.message(g, "value"));
            }
            // An input entry without a value field is stored with an empty binding list; one
            // without a key is stored under the empty name.
            putEntry(op.inputs, std::move(key), std::move(arg));
            break;
        }
        case 3: op.outputs.push_back(decodeNamedValueType(r.message(f, "outputs"))); break;
        case 4: op.blocks.push_back(decodeBlock(r.message(f, "blocks"))); break;
        case 5: {
            auto [k, v] = decodeValueEntry(r.message(f, "attributes"));
            putEntry(op.attributes, std::move(k), std::move(v));
            break;
        }
        default: break;
        }
    }
    return op;
}

MILBlock decodeBlock(ProtobufReader r) {
    MILBlock b;
    ProtobufField f;
    while (r.next(f)) {
        if (f.number == 1) b.inputs.push_back(decodeNamedValueType(r.message(f, "inputs")));
        else if (f.number == 2) b.outputs.push_back(r.string(f));
        else if (f.number == 3) b.operations.push_back(decodeOperation(r.message(f, "operations")));
    }
    return b;
}

// Every block_specialization is decoded, but only the block keyed by the function's own opset is
// kept. Opset "CoreML7" with only a "CoreML5" specialization fails, and a function with no opset
// field needs a block under the empty key.
MILFunction decodeFunction(ProtobufReader r, std::string name) {
    MILFunction fn;
    fn.name = std::move(name);
    std::vector<std::pair<std::string, MILBlock>> blocks;
    ProtobufField f;
    while (r.next(f)) {
        switch (f.number) {
        case 1: fn.inputs.push_back(decodeNamedValueType(r.message(f, "inputs"))); break;
        case 2: fn.opset = r.string(f); break;
        case 3: {
            auto e = r.message(f, "block_specializations");
            std::string key;
            MILBlock block;
            ProtobufField g;
            while (e.next(g)) {
                if (g.number == 1) key = e.string(g);
                else if (g.number == 2) block = decodeBlock(e.message(g, "value"));
            }
            putEntry(blocks, std::move(key), std::move(block));
            break;
        }
        case 4: {
            auto [k, v] = decodeValueEntry(r.message(f, "attributes"));
            putEntry(fn.attributes, std::move(k), std::move(v));
            break;
        }
        default: break;
        }
    }
    auto it = std::find_if(blocks.begin(), blocks.end(), [&](const auto& e) { return e.first == fn.opset; });
    if (it == blocks.end())
        r.fail("function \"" + fn.name + "\" has no block for its opset \"" + fn.opset + "\"");
    fn.block = std::move(it->second);
    return fn;
}

// Field 3 and any other number not handled here are skipped. A repeated function name replaces the
// earlier function in place, keeping its position in file order.
MILProgram decodeProgram(ProtobufReader r) {
    MILProgram p;
    ProtobufField f;
    while (r.next(f)) {
        switch (f.number) {
        case 1: p.version = r.int64(f); break;
        case 2: {
            auto e = r.message(f, "functions");
            std::string key;
            // The body is held as a raw field until the whole entry is read, so the function gets
            // its name even when the key follows the value in the entry.
            std::optional<ProtobufField> value;
            ProtobufField g;
            while (e.next(g)) {
                if (g.number == 1) key = e.string(g);
                else if (g.number == 2) value = g;
            }
            if (!value) e.fail("function \"" + key + "\" has no body");
            MILFunction fn = decodeFunction(e.message(*value, key), key);
            auto it = std::find_if(p.functions.begin(), p.functions.end(), [&](const auto& x) { return x.name == key; });
            if (it != p.functions.end()) *it = std::move(fn);
            else p.functions.push_back(std::move(fn));
            break;
        }
        case 4: {
            auto [k, v] = decodeValueEntry(r.message(f, "attributes"));
            putEntry(p.attributes, std::move(k), std::move(v));
            break;
        }
        default: break;
        }
    }
    return p;
}

// ---- Description ------------------------------------------------------------------------------------------------

std::vector<std::int64_t> decodeShape(ProtobufReader r) {
    // The packed or repeated dimension sizes of one enumerated shape.
    std::vector<std::int64_t> shape;
    ProtobufField f;
    while (r.next(f))
        if (f.number == 1) r.appendVarints(f, shape);
    return shape;
}

// enumeratedShapes (21) and shapeRange (31) clear each other, so only the last of them is kept.
// The integer, float and double defaults (41, 51, 61) all land in one double, and the last one
// wins.
ArrayFeature decodeArrayFeature(ProtobufReader r) {
    ArrayFeature a;
    ProtobufField f;
    while (r.next(f)) {
        switch (f.number) {
        case 1: r.appendVarints(f, a.shape); break;
        case 2: a.dataType = static_cast<ArrayDataType>(r.int32(f)); break;
        case 21: {
            a.shapeRange.clear();
            a.enumeratedShapes.clear();
            auto e = r.message(f, "enumeratedShapes");
            ProtobufField g;
            while (e.next(g))
                if (g.number == 1) a.enumeratedShapes.push_back(decodeShape(e.message(g, "shapes")));
            break;
        }
        case 31: {
            a.shapeRange.clear();
            a.enumeratedShapes.clear();
            auto s = r.message(f, "shapeRange");
            ProtobufField g;
            while (s.next(g)) {
                if (g.number != 1) continue;
                auto range = s.message(g, "sizeRanges");
                // A missing upperBound stays -1, which the header defines as unbounded, so
                // sizeRanges{1: 1} becomes (1, -1). A missing lowerBound gives 0.
                std::int64_t lower = 0, upper = -1;
                ProtobufField h;
                while (range.next(h)) {
                    if (h.number == 1) lower = range.int64(h);
                    else if (h.number == 2) upper = range.int64(h);
                }
                a.shapeRange.emplace_back(lower, upper);
            }
            break;
        }
        case 41: a.defaultValue = r.int32(f); break;
        case 51: a.defaultValue = r.float32(f); break;
        case 61: a.defaultValue = r.float64(f); break;
        default: break;
        }
    }
    return a;
}

// The last type field sets kind. Only multiArray and state carry decoded details; image,
// dictionary, sequence and the scalar kinds set the kind alone. isOptional (1000) is read in the
// same loop as the type fields.
FeatureDescription decodeFeature(ProtobufReader r) {
    FeatureDescription d;
    ProtobufField f;
    while (r.next(f)) {
        if (f.number == 1) d.name = r.string(f);
        else if (f.number == 2) d.shortDescription = r.string(f);
        else if (f.number == 3) {
            auto t = r.message(f, "type");
            ProtobufField g;
            while (t.next(g)) {
                switch (g.number) {
                case 1: d.kind = FeatureDescription::Kind::int64; break;
                case 2: d.kind = FeatureDescription::Kind::float64; break;
                case 3: d.kind = FeatureDescription::Kind::string; break;
                case 4: d.kind = FeatureDescription::Kind::image; break;
                case 5:
                    d.kind = FeatureDescription::Kind::multiArray;
                    d.array = decodeArrayFeature(t.message(g, "multiArrayType"));
                    break;
                case 6: d.kind = FeatureDescription::Kind::dictionary; break;
                case 7: d.kind = FeatureDescription::Kind::sequence; break;
                case 8: {
                    d.kind = FeatureDescription::Kind::state;
                    auto s = t.message(g, "stateType");
                    ProtobufField h;
                    while (s.next(h))
                        if (h.number == 1) d.array = decodeArrayFeature(s.message(h, "arrayType"));
                    break;
                }
                case 1000: d.isOptional = t.boolean(g); break;
                default: break;
                }
            }
        }
    }
    return d;
}

// In a userDefined entry a missing key or value reads as an empty string, and a repeated key keeps
// the last value through the map's operator[].
ModelMetadataSpec decodeMetadata(ProtobufReader r) {
    ModelMetadataSpec m;
    ProtobufField f;
    while (r.next(f)) {
        switch (f.number) {
        case 1: m.shortDescription = r.string(f); break;
        case 2: m.versionString = r.string(f); break;
        case 3: m.author = r.string(f); break;
        case 4: m.license = r.string(f); break;
        case 100: {
            auto e = r.message(f, "userDefined");
            std::string k, v;
            ProtobufField g;
            while (e.next(g)) {
                if (g.number == 1) k = e.string(g);
                else if (g.number == 2) v = e.string(g);
            }
            m.userDefined[k] = v;
            break;
        }
        default: break;
        }
    }
    return m;
}

FunctionDescription decodeFunctionDescription(ProtobufReader r) {
    FunctionDescription d;
    ProtobufField f;
    while (r.next(f)) {
        switch (f.number) {
        case 1: d.name = r.string(f); break;
        case 2: d.inputs.push_back(decodeFeature(r.message(f, "input"))); break;
        case 3: d.outputs.push_back(decodeFeature(r.message(f, "output"))); break;
        case 6: d.states.push_back(decodeFeature(r.message(f, "state"))); break;
        default: break;
        }
    }
    return d;
}

// The top-level inputs, outputs and states are kept apart from the per-function descriptions
// (field 20); this decoder does not check one set against the other.
ModelDescriptionSpec decodeDescription(ProtobufReader r) {
    ModelDescriptionSpec d;
    ProtobufField f;
    while (r.next(f)) {
        switch (f.number) {
        case 1: d.inputs.push_back(decodeFeature(r.message(f, "input"))); break;
        case 10: d.outputs.push_back(decodeFeature(r.message(f, "output"))); break;
        case 13: d.states.push_back(decodeFeature(r.message(f, "state"))); break;
        case 20: d.functions.push_back(decodeFunctionDescription(r.message(f, "functions"))); break;
        case 21: d.defaultFunctionName = r.string(f); break;
        case 100: d.metadata = decodeMetadata(r.message(f, "metadata")); break;
        default: break;
        }
    }
    return d;
}

} // namespace

ModelDescriptionSpec decodeModelDescription(std::span<const std::uint8_t> bytes) {
    return decodeDescription(ProtobufReader(bytes, "ModelDescription"));
}

// Unknown top-level fields are skipped, and a missing description leaves the defaults with empty
// descriptionBytes.
ModelProto decodeModelProto(std::span<const std::uint8_t> bytes) {
    ModelProto m;
    ProtobufReader r(bytes, "Model");
    ProtobufField f;
    while (r.next(f)) {
        if (f.number == 1) {
            m.formatVersion = r.int32(f);
        } else if (f.number == 2) {
            // The description is kept both as its verbatim bytes and decoded. Both come from the
            // same field, and a repeated description field replaces both.
            auto b = r.bytes(f);
            m.descriptionBytes.assign(b.begin(), b.end());
            m.description = decodeDescription(r.message(f, "description"));
        } else if (f.number == 10) {
            m.isUpdatable = r.boolean(f);
        } else if (isModelTypeField(f.number)) {
            m.modelTypeField = f.number;
            if (f.number == mlProgramField) m.program = decodeProgram(r.message(f, "mlProgram"));
        }
    }
    return m;
}

} // namespace coreml::compiler
