/*
 * Folder handling shared by the utterance recognizers. It covers the models root, a check for
 * compiled models plus vocab.json, model loading that compiles an .mlpackage when no .mlmodelc is
 * present, vocabulary parsing, and configurations with chosen compute units.
 */
#include "Solvane/ASR/SenseVoice/UtteranceModelFolder.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/Shared/Download/FileError.hpp"

#include "Platform/CoreML/CompiledModelRemoval.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TextNumbers.hpp"

#include <algorithm>
#include <system_error>

namespace solvane::UtteranceModelFolder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVocabularyFile = "vocab.json";

// A damaged vocabulary, named: in the package's folder it is fetched anew.
FileError notAVocabulary(const fs::path& file) {
    return FileError(FileError::Code::fileReadCorruptFile, file,
                     file.string() + ": not a valid vocabulary (expected an array or a dictionary of pieces)");
}

} // namespace

fs::path modelsRoot(const std::optional<fs::path>& applicationSupport) {
    // Without an application-support folder the root falls back to the system temporary folder,
    // for example <temp>/Solvane/Models.
    const fs::path base = applicationSupport ? *applicationSupport : fs::temp_directory_path();
    return base / "Solvane" / "Models";
}

bool hasCompiledModels(const fs::path& folder, std::span<const std::string_view> names) {
    std::error_code ignored;
    // The error_code overload makes an unreadable path count as missing instead of throwing. With
    // no names, only vocab.json is checked.
    for (const std::string_view name : names)
        if (!fs::exists(folder / (std::string(name) + ".mlmodelc"), ignored)) return false;
    return fs::exists(folder / kVocabularyFile, ignored);
}

std::shared_ptr<CoreMLUtteranceModel> loadModel(std::string_view family, const std::string& named,
                                                const fs::path& from,
                                                const coreml::MLModelConfiguration& configuration) {
    std::error_code ignored;
    const fs::path compiled = from / (named + ".mlmodelc");
    // A compiled model wins over a package of the same name.
    if (fs::exists(compiled, ignored))
        return std::make_shared<CoreMLUtteranceModel>(coreml::MLModel::load(compiled, configuration));
    const fs::path package = from / (named + ".mlpackage");
    if (!fs::exists(package, ignored))
        throw ASRError::processingFailed(std::string(family) + " model not found: " + named);
    // The guard owns the temporary compiled copy for the rest of this function, and the model is
    // loaded from its path before the guard goes out of scope.
    const coreml::CompiledModelGuard temporary{coreml::MLModel::compileModel(package)};
    return std::make_shared<CoreMLUtteranceModel>(coreml::MLModel::load(temporary.path, configuration));
}

CtcVocabulary loadVocabulary(const fs::path& from) {
    const fs::path file = from / kVocabularyFile;
    foundation::Json document;
    try {
        document = foundation::json::parseFile(file);
    } catch (const foundation::json::ParseError&) {
        throw notAVocabulary(file);
    }
    const auto isString = [](const foundation::Json& value) { return value.is_string(); };
    CtcVocabulary vocabulary;
    // In array form, the position is the id: ["x", "y"] gives 0 → "x" and 1 → "y". An empty array
    // gives an empty vocabulary.
    if (document.is_array() && std::all_of(document.begin(), document.end(), isString)) {
        std::int64_t id = 0;
        for (const auto& piece : document)
            vocabulary[id++] = piece.get<std::string>();
        return vocabulary;
    }
    // In object form, every value must be a string, but keys that do not parse as integers are
    // skipped without error.
    if (document.is_object() && std::all_of(document.begin(), document.end(), isString)) {
        for (const auto& [key, piece] : document.items())
            if (const auto id = foundation::text::parseInteger(key))
                vocabulary[*id] = piece.get<std::string>();
        return vocabulary;
    }
    // Anything else is rejected, such as a number or an array holding a non-string.
    throw notAVocabulary(file);
}

coreml::MLModelConfiguration configuration(coreml::MLComputeUnits computeUnits) {
    coreml::MLModelConfiguration result;
    result.computeUnits = computeUnits;
    return result;
}

} // namespace solvane::UtteranceModelFolder
