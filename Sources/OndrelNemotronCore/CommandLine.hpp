// The engine's command line: "--model-dir", "--compute-units", "--language", "--allowed-languages".
// An option's value is the element after its first occurrence (the program path is scanned too); an
// option given last, or not at all, is absent. Any other argument is refused (refusedArgument).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel_nemotron {

// Which model and which language the process runs, fixed at start-up.
struct LanguageRequest {
    // `automatic` is the "auto" request (automatic language identification).
    enum class Kind { english, automatic, specific };
    Kind kind = Kind::english;
    std::string tag; // the tag of a `specific` request, case unchanged

    static LanguageRequest english() { return {}; }
    static LanguageRequest automatic() { return {Kind::automatic, {}}; }
    static LanguageRequest specific(std::string tag) { return {Kind::specific, std::move(tag)}; }

    bool usesMultilingualModel() const { return kind != Kind::english; }
    // "auto", or the tag of a specific request.
    std::string tagOrAuto() const { return kind == Kind::automatic ? "auto" : tag; }
    // What the multilingual recognizer's setLanguage receives: none for automatic, the tag otherwise.
    std::optional<std::string> recognizerLanguage() const {
        if (kind == Kind::specific) return tag;
        return std::nullopt;
    }
    bool operator==(const LanguageRequest&) const = default;
};

// The compute units of the one model configuration and the label the "ready" event reports.
struct ComputeUnitChoice {
    bool neuralEngine = false; // CPU and Neural Engine; otherwise CPU and GPU
    std::string label = "gpu"; // "ane" or "gpu"
    bool operator==(const ComputeUnitChoice&) const = default;
};

using Arguments = std::vector<std::string>;

std::optional<std::string> optionValue(const Arguments& arguments, std::string_view option);
std::optional<std::string> modelDirectory(const Arguments& arguments);
ComputeUnitChoice computeUnitChoice(const Arguments& arguments);
LanguageRequest languageRequest(const Arguments& arguments);
std::set<std::string> allowedLanguageRoots(const Arguments& arguments);
// The first argument after the program path that is neither one of the four options, its value, nor
// "--help" / "-h", said as the line that refuses it ("unknown option \"--lang\""); none when all are known.
std::optional<std::string> refusedArgument(const Arguments& arguments);
// The values the engine takes but will not use, each said as one line for standard error: roots of
// --allowed-languages other than en and hi, and the whole list when the English model runs (it is only
// for --language auto).
std::vector<std::string> ignoredValues(const Arguments& arguments);
// "--help" or "-h" after the program path, other than as the value of one of the four options.
bool helpRequested(const Arguments& arguments);

// Removes Unicode space separators and tabs (not line breaks) from both ends of UTF-8 text.
std::string trimSpaceSeparators(std::string_view text);

} // namespace ondrel_nemotron
