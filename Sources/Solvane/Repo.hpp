// The closed list of model repositories on the model hub that the package can fetch. Each case is
// one hub repository, or one sub-folder of a repository that several variants share.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace solvane {

enum class Repo {
    vad,
    parakeetV3,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    zezedoVez,
    zezedoVezZh,
    zezedoVezJa,
    sortformer,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    styletts2,
    supertonic3,
};

// Every case, in declaration order.
extern const std::array<Repo, 32> allRepos;

inline constexpr std::string_view repoOwner = "Kelvaro";

// "Kelvaro/<name>".
std::string rawValue(Repo repo);
// Exact, case-sensitive match of a raw value.
std::optional<Repo> RepoFromRawValue(std::string_view rawValue);
// The repository name without the owner; for a sub-path case "<repository>/<variant component>".
std::string name(Repo repo);
// "Kelvaro/<hub repository>": what listings and downloads address. Shared by cases of one repository.
std::string remotePath(Repo repo);
// The folder inside the hub repository that holds the case's files, if any.
std::optional<std::string> subPath(Repo repo);
// The cache folder of the case, relative to the models folder.
std::string folderName(Repo repo);
// Whether the case belongs to the speech synthesizers, kept in the speech cache's models folder rather than
// the package's (ModelHub::modelsDirectory).
bool isSpeechRepo(Repo repo);

} // namespace solvane
