/*
 * Describes each Repo through one constant table row: the hub repository, an optional variant and
 * sub-path, and a rule for the local folder. info() finds a row by the enum's numeric value, so
 * row i must describe the enumerator whose value is i. The public functions read that row and
 * combine its fields. allRepos copies the table's order once at startup, and RepoFromRawValue
 * searches the table backwards from the string form that rawValue builds.
 */
#include "Solvane/Repo.hpp"

namespace solvane {
namespace {

// suffixRemoved drops "-coreml" from name(). explicitFolder uses folder as it is. nameKept uses
// name() unchanged. familyFolder joins folder with the last component of variant.
enum class FolderRule { suffixRemoved, explicitFolder, nameKept, familyFolder };

// variant and subPath are separate fields because they can differ: nemotronStreaming560 has
// variant "560ms" but sub-path "nemotron_streaming_560ms".
struct RepoInfo {
    Repo repo;
    std::string_view repository; // hub repository name, no owner
    std::string_view variant;    // last component of name() for sub-path cases ("" when none)
    std::string_view subPath;    // "" when none
    FolderRule rule;
    std::string_view folder;     // explicit folder, or the family folder (variant folder appended)
};

constexpr std::string_view eou = "parakeet-realtime-eou-120m-coreml";
constexpr std::string_view nemotronEn = "nemotron-speech-streaming-en-0.6b-coreml";
constexpr std::string_view kokoroRepo = "kokoro-82m-coreml";
constexpr std::string_view lseend = "ls-eend-coreml";

// The identifiers under which the models are published.
constexpr std::array<RepoInfo, 32> table{{
    {Repo::vad, "silero-vad-coreml", "", "", FolderRule::suffixRemoved, ""},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "", "", FolderRule::suffixRemoved, ""},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "", "", FolderRule::suffixRemoved, ""},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "", "", FolderRule::nameKept, ""},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "", "", FolderRule::nameKept, ""},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", "", "", FolderRule::suffixRemoved, ""},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "", "", FolderRule::suffixRemoved, ""},
    {Repo::parakeetJa, "parakeet-tdt-0.6b-ja-coreml", "", "", FolderRule::explicitFolder, "parakeet-ja"},
    {Repo::parakeetEou160, eou, "160ms", "160ms", FolderRule::familyFolder, "parakeet-eou-streaming"},
    {Repo::parakeetEou320, eou, "320ms", "320ms", FolderRule::familyFolder, "parakeet-eou-streaming"},
    {Repo::parakeetEou1280, eou, "1280ms", "1280ms", FolderRule::familyFolder, "parakeet-eou-streaming"},
    {Repo::nemotronStreaming2240, nemotronEn, "2240ms", "nemotron_streaming_2240ms", FolderRule::familyFolder,
     "nemotron-streaming"},
    {Repo::nemotronStreaming1120, nemotronEn, "1120ms", "nemotron_streaming_1120ms", FolderRule::familyFolder,
     "nemotron-streaming"},
    {Repo::nemotronStreaming560, nemotronEn, "560ms", "nemotron_streaming_560ms", FolderRule::familyFolder,
     "nemotron-streaming"},
    {Repo::parakeetUnified, "parakeet-unified-0.6b-coreml", "", "", FolderRule::suffixRemoved, ""},
    {Repo::nemotronMultilingual, "nemotron-speech-streaming-multilingual-0.6b-coreml", "", "",
     FolderRule::explicitFolder, "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", "", "", FolderRule::suffixRemoved, ""},
    {Repo::kokoro, kokoroRepo, "", "", FolderRule::explicitFolder, "kokoro"},
    {Repo::zezedoVez, kokoroRepo, "ane-en", "ane-en", FolderRule::nameKept, ""},
    {Repo::zezedoVezZh, kokoroRepo, "ane-zh", "ane-zh", FolderRule::nameKept, ""},
    {Repo::zezedoVezJa, kokoroRepo, "ane-ja", "ane-ja", FolderRule::nameKept, ""},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "", "", FolderRule::explicitFolder, "sortformer"},
    {Repo::lseendAmi, lseend, "models/ami", "models/ami", FolderRule::familyFolder, "ls-eend"},
    {Repo::lseendCallHome, lseend, "models/callhome", "models/callhome", FolderRule::familyFolder, "ls-eend"},
    {Repo::lseendDihard2, lseend, "models/dihard2", "models/dihard2", FolderRule::familyFolder, "ls-eend"},
    {Repo::lseendDihard3, lseend, "models/dihard3", "models/dihard3", FolderRule::familyFolder, "ls-eend"},
    {Repo::pocketTts, "pocket-tts-coreml", "", "", FolderRule::suffixRemoved, ""},
    {Repo::multilingualG2p, "multilingual-g2p-coreml", "", "", FolderRule::suffixRemoved, ""},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "", "", FolderRule::explicitFolder,
     "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-coreml", "q8", "q8", FolderRule::familyFolder,
     "cohere-transcribe"},
    {Repo::styletts2, "styletts2-coreml", "libritts/fp16", "libritts/fp16", FolderRule::explicitFolder, "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", "", "", FolderRule::explicitFolder, "supertonic3"},
}};

// Indexes by the enum's underlying value with no bounds check, so the table order must follow the
// enumerators of Repo.
const RepoInfo& info(Repo repo) { return table[static_cast<std::size_t>(repo)]; }

// After each erase, the search starts again at the same position. A match formed where the pieces
// join is therefore removed too: "silero-vad-coreml" becomes "silero-vad".
std::string removeAll(std::string text, std::string_view what) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
    return text;
}

// The variant folder of a family-folder case: the last component of its variant.
std::string_view lastComponent(std::string_view text) {
    // For example "models/ami" gives "ami", and "q8", which has no slash, is returned whole.
    const auto slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

} // namespace

// Built once during static initialization, in table order.
const std::array<Repo, 32> allRepos = [] {
    std::array<Repo, 32> cases{};
    for (std::size_t i = 0; i < table.size(); ++i) cases[i] = table[i].repo;
    return cases;
}();

// For example parakeetEou160 gives "parakeet-realtime-eou-120m-coreml/160ms", and vad gives
// "silero-vad-coreml" with no slash.
std::string name(Repo repo) {
    const auto& i = info(repo);
    std::string n(i.repository);
    if (!i.variant.empty()) {
        n += '/';
        n += i.variant;
    }
    return n;
}

std::string rawValue(Repo repo) { return std::string(repoOwner) + "/" + name(repo); }

// Linear scan that rebuilds every raw value and compares exactly; unknown text gives no value.
std::optional<Repo> RepoFromRawValue(std::string_view text) {
    for (const auto& i : table)
        if (rawValue(i.repo) == text) return i.repo;
    return std::nullopt;
}

// Leaves out the variant, so every row sharing a repository, such as the three EOU rows, gives the
// same remote path.
std::string remotePath(Repo repo) { return std::string(repoOwner) + "/" + std::string(info(repo).repository); }

std::optional<std::string> subPath(Repo repo) {
    const auto& i = info(repo);
    if (i.subPath.empty()) return std::nullopt;
    return std::string(i.subPath);
}

// Worked cases: parakeetV3 gives "parakeet-tdt-0.6b-v3" and lseendAmi gives "ls-eend/ami".
// zezedoVez keeps "kokoro-82m-coreml/ane-en", and styletts2 gives just "styletts2" even though it
// has a variant.
std::string folderName(Repo repo) {
    const auto& i = info(repo);
    switch (i.rule) {
    case FolderRule::suffixRemoved: return removeAll(name(repo), "-coreml");
    case FolderRule::explicitFolder: return std::string(i.folder);
    case FolderRule::nameKept: return name(repo);
    case FolderRule::familyFolder: return std::string(i.folder) + "/" + std::string(lastComponent(i.variant));
    }
    // Reached only if rule holds a value outside the four FolderRule cases.
    return name(repo);
}

// True for the eight listed cases and false for every other Repo.
bool isSpeechRepo(Repo repo) {
    switch (repo) {
    case Repo::kokoro:
    case Repo::zezedoVez:
    case Repo::zezedoVezZh:
    case Repo::zezedoVezJa:
    case Repo::pocketTts:
    case Repo::multilingualG2p:
    case Repo::styletts2:
    case Repo::supertonic3: return true;
    default: return false;
    }
}

} // namespace solvane
