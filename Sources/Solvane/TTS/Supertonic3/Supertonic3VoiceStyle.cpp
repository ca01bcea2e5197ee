/*
 * Loads a voice style: reads the file (at most 16 MiB), parses it, and decodes both components
 * into flat values and dims. It then checks each shape and that every value is finite. Read and
 * decode failures become voiceStyleLoadFailed, and a wrong shape becomes voiceStyleShapeMismatch.
 */
#include "Solvane/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Platform/Foundation/BoundedFile.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Solvane/Shared/FiniteValues.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace solvane {

namespace fs = std::filesystem;
namespace K = Supertonic3Constants;

namespace {

// One decoded tensor: values flattened in file order, and dims as the file gave them.
struct Component {
    std::vector<float> values;
    std::vector<std::int64_t> dims;
};

// A decoding failure; its text follows "decode: ".
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decodes json[key] strictly, and every error names the key path, such as "style_dp.dims".
Component decodeComponent(const foundation::Json& json, const std::string& key) {
    const auto found = json.find(key);
    if (found == json.end()) throw DecodeError("missing key \"" + key + "\"");
    const foundation::Json& c = *found;
    if (!c.is_object()) throw DecodeError("\"" + key + "\" is not an object");
    for (const char* required : {"data", "dims", "type"})
        if (!c.contains(required)) throw DecodeError("missing key \"" + key + "." + required + "\"");
    // "type" must be a string, but its content is not read.
    if (!c["type"].is_string()) throw DecodeError("\"" + key + ".type\" is not a string");

    Component out;
    const foundation::Json& dims = c["dims"];
    if (!dims.is_array()) throw DecodeError("\"" + key + ".dims\" is not an array");
    for (const auto& d : dims) {
        if (!d.is_number_integer())
            throw DecodeError("\"" + key + ".dims\" holds a value that is not an integer");
        out.dims.push_back(d.get<std::int64_t>());
    }

    const foundation::Json& data = c["data"];
    // data must nest exactly three levels deep. Inner arrays may differ in length and are
    // concatenated, so [[[1, 2], [3]]] gives {1, 2, 3}.
    const std::string notNested = "\"" + key + ".data\" is not a three-level nested array of numbers";
    if (!data.is_array()) throw DecodeError(notNested);
    for (const auto& outer : data) {
        if (!outer.is_array()) throw DecodeError(notNested);
        for (const auto& middle : outer) {
            if (!middle.is_array()) throw DecodeError(notNested);
            for (const auto& v : middle) {
                if (!v.is_number()) throw DecodeError(notNested);
                // Numbers are narrowed to float.
                out.values.push_back(v.get<float>());
            }
        }
    }
    return out;
}

// Compares the whole vector, so a missing or extra dimension fails as well.
void checkDims(const char* component, const std::vector<std::int64_t>& got,
               std::vector<std::int64_t> expected) {
    if (got != expected) throw Supertonic3Error::voiceStyleShapeMismatch(component, std::move(expected), got);
}

} // namespace

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const fs::path& file) {
    const std::string path = file.string();
    std::string text;
    // Only FileReadError is mapped here; anything else readFile throws propagates.
    try {
        // A real style is a few hundred KB of numbers as text.
        text = foundation::readFile(file, 16ULL * 1024 * 1024);
    } catch (const foundation::FileReadError& e) {
        throw Supertonic3Error::voiceStyleLoadFailed(path, e.what());
    }

    Component ttl, dp;
    try {
        const foundation::Json json = foundation::json::parse(text, path);
        if (!json.is_object()) throw DecodeError("the top level is not an object");
        ttl = decodeComponent(json, "style_ttl");
        dp = decodeComponent(json, "style_dp");
    } catch (const std::exception& e) {
        throw Supertonic3Error::voiceStyleLoadFailed(path, std::string("decode: ") + e.what());
    }
    // Shapes are checked before values, and style_ttl before style_dp, so the first problem found
    // is the one reported.
    checkDims("style_ttl", ttl.dims, {1, K::ttlStyleTokens, K::ttlStyleDim});
    checkDims("style_dp", dp.dims, {1, K::dpStyleTokens, K::dpStyleDim});
    requireFinite(ttl.values, file, "style_ttl");
    requireFinite(dp.values, file, "style_dp");

    // The name is the file stem, so "voice_styles/M1.json" gives "M1".
    return {file.stem().string(), std::move(ttl.values), std::move(ttl.dims), std::move(dp.values),
            std::move(dp.dims)};
}

} // namespace solvane
