/*
 * Turns the text of metadata.json into a ModelMetadata and lays one function's feature schemas
 * onto a model description. parseModelMetadata takes either a bare object or an array whose first
 * entry is the object. From it, it reads the format version, the string-valued user metadata, the
 * info strings, and the schema lists of the top level and of each object in "functions". Shapes,
 * ranges and enumerated shapes are JSON text held inside strings, so they are parsed a second
 * time. applyFeatureMetadata picks the top-level schema or a named function's and changes only
 * descriptions whose names already exist. Every malformed piece throws malformedModel naming
 * metadata.json.
 */
#include "Platform/CoreML/MIL/ModelMetadata.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/Json.hpp"

namespace coreml::mil {

namespace {

using foundation::Json;

// Every parse failure in this file ends here, so each error carries metadata.json as its context.
[[noreturn]] void bad(const std::string& what) {
    throw MLModelError(MLModelError::Kind::malformedModel, what, MLModelError::Context("metadata.json"));
}

// A missing key or a value of another JSON type gives an empty string, which callers read as
// absent; integers become decimal text, so isOptional written as 1 or "1" both read as true.
std::string str(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return {};
}

// A shape written as JSON text inside a metadata string.
Json parseInner(const std::string& text, const std::string& what) {
    // On failure the message quotes at most 64 characters of the text, followed by "...".
    try {
        return foundation::json::parse(text, "metadata.json");
    } catch (const foundation::json::ParseError&) {
        bad("invalid " + what + " '" + (text.size() > 64 ? text.substr(0, 64) + "..." : text) + "'");
    }
}

// Every element must be a JSON integer; "[1, 2.5]" fails as a whole.
std::vector<std::int64_t> intList(const Json& j, const std::string& what) {
    if (!j.is_array()) bad("invalid " + what);
    std::vector<std::int64_t> v;
    for (const auto& e : j) {
        if (!e.is_number_integer()) bad("invalid " + what);
        v.push_back(e.get<std::int64_t>());
    }
    return v;
}

std::vector<FeatureSchema> features(const Json& obj, const char* key) {
    std::vector<FeatureSchema> out;
    auto it = obj.find(key);
    if (it == obj.end()) return out;
    // A missing key gives an empty list, but a present key that is not an array throws.
    if (!it->is_array()) bad(std::string(key) + " must be a list");
    for (const auto& f : *it) {
        if (!f.is_object()) bad(std::string(key) + " entries must be objects");
        FeatureSchema s;
        s.name = str(f, "name");
        s.type = str(f, "type");
        s.dataType = str(f, "dataType");
        s.shortDescription = str(f, "shortDescription");
        s.isOptional = str(f, "isOptional") == "1";
        if (auto shape = str(f, "shape"); !shape.empty()) s.shape = intList(parseInner(shape, "shape"), "shape");
        if (auto range = str(f, "shapeRange"); !range.empty()) {
            const Json r = parseInner(range, "shapeRange");
            if (!r.is_array()) bad("invalid shapeRange");
            // Each dimension must be exactly one pair: "[[1, 10], [3, 3]]" gives the ranges (1,
            // 10) and (3, 3).
            for (const auto& dim : r) {
                auto pair = intList(dim, "shapeRange");
                if (pair.size() != 2) bad("invalid shapeRange");
                s.shapeRange.emplace_back(pair[0], pair[1]);
            }
        }
        if (auto en = str(f, "enumeratedShapes"); !en.empty()) {
            const Json r = parseInner(en, "enumeratedShapes");
            if (!r.is_array()) bad("invalid enumeratedShapes");
            for (const auto& shape : r) s.enumeratedShapes.push_back(intList(shape, "enumeratedShapes"));
        }
        out.push_back(std::move(s));
    }
    return out;
}

FunctionSchema schema(const Json& obj) {
    return FunctionSchema{features(obj, "inputSchema"), features(obj, "outputSchema"), features(obj, "stateSchema")};
}

// Schema entries with no description of the same name are skipped; the flag and description are
// overwritten even when the schema's are empty.
void apply(std::map<std::string, MLFeatureDescription>& byName, const std::vector<FeatureSchema>& list) {
    for (const auto& s : list) {
        auto it = byName.find(s.name);
        if (it == byName.end()) continue;
        MLFeatureDescription& d = it->second;
        d.isOptional = s.isOptional;
        d.shortDescription = s.shortDescription;
        if (!d.multiArrayConstraint) continue;
        auto& c = *d.multiArrayConstraint;
        // Only dimensions the description leaves negative are filled, and only when the ranks
        // match: a description of [-1, 10] with a schema shape of [1, 10] becomes [1, 10].
        if (s.shape.size() == c.shape.size()) {
            for (std::size_t i = 0; i < c.shape.size(); ++i)
                if (c.shape[i] < 0) c.shape[i] = s.shape[i];
        }
        // Enumerated shapes win over ranges and clear any range; a range list is used only when it
        // is non-empty and has one pair per dimension.
        if (!s.enumeratedShapes.empty()) {
            c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
            c.shapeConstraint.enumeratedShapes = s.enumeratedShapes;
            c.shapeConstraint.sizeRangeForDimension.clear();
        } else if (s.shapeRange.size() == c.shape.size() && !s.shapeRange.empty()) {
            c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
            c.shapeConstraint.sizeRangeForDimension = s.shapeRange;
        }
    }
}

} // namespace

ModelMetadata parseModelMetadata(const std::string& text) {
    Json root;
    try {
        root = foundation::json::parse(text, "metadata.json");
    } catch (const foundation::json::ParseError& e) {
        bad(e.reason());
    }
    if (root.is_array() && root.empty()) bad("empty list");
    const Json& j = root.is_array() ? root[0] : root; // a reference: the first entry may be deep
    if (!j.is_object()) bad("expected an object");
    ModelMetadata m;
    // Fields of the wrong JSON type are ignored rather than failing the parse.
    if (auto it = j.find("specificationVersion"); it != j.end() && it->is_number_integer())
        m.formatVersion = it->get<int>();
    if (auto it = j.find("userDefinedMetadata"); it != j.end() && it->is_object())
        for (const auto& [k, v] : it->items())
            if (v.is_string()) m.userDefined[k] = v.get<std::string>();
    for (const char* key : {"shortDescription", "author", "license", "version"})
        if (auto v = str(j, key); !v.empty()) m.info[key] = v;
    m.schema = schema(j);
    m.defaultFunctionName = str(j, "defaultFunctionName");
    // Entries that are not objects are skipped; an entry without a name is stored under the empty
    // key, and a later entry with the same name replaces an earlier one.
    if (auto it = j.find("functions"); it != j.end() && it->is_array())
        for (const auto& f : *it)
            if (f.is_object()) m.functionSchemas[str(f, "name")] = schema(f);
    return m;
}

void applyFeatureMetadata(MLModelDescription& d, const ModelMetadata& meta, const std::string& function) {
    const FunctionSchema* s = &meta.schema;
    // An unknown function name leaves the description untouched rather than failing.
    if (!function.empty()) {
        auto it = meta.functionSchemas.find(function);
        if (it == meta.functionSchemas.end()) return;
        s = &it->second;
    }
    apply(d.inputDescriptionsByName, s->inputs);
    apply(d.outputDescriptionsByName, s->outputs);
    apply(d.stateDescriptionsByName, s->states);
}

} // namespace coreml::mil
