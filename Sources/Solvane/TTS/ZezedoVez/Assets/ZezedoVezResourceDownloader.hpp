// Makes sure every file the Kokoro synthesizer reads is on disk before it is read: a variant's model
// repository, single voice packs, the Mandarin dictionary, segmentation and polyphone assets, and the English
// lexicon and G2P model in the folder of Repo::kokoro. Local files are checked first; only what is missing is
// fetched. A single file is written only after a complete 2xx answer, through a temporary file in its folder
// renamed over it, so a broken transfer leaves nothing behind. Keeps no state; safe from any thread.
//
// Layout below the models root (the caller's directory, else <TTS cache>/Models):
//   <folder of the variant's repository>/  the seven stage bundles, "vocab.json", voice packs (english at the
//                                           top, mandarin and japanese in "voices/"), mandarin "g2p/" (pinyin
//                                           dictionary, HMM tables) and "g2pw/" (polyphone model)
//   <folder of Repo::kokoro>/              "us_lexicon_cache.json", "G2PEncoder.mlmodelc",
//                                           "G2PDecoder.mlmodelc", "g2p_vocab.json"
#pragma once

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezVariant.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace solvane::ZezedoVezResourceDownloader {

inline constexpr std::string_view modelsSubdirectory = "Models";

const AppLogger& logger();

// The model folder of the variant, after the repository download when a required file is missing.
std::filesystem::path ensureModels(ZezedoVezVariant variant,
                                   const std::optional<std::filesystem::path>& directory,
                                   const ProgressHandler& progressHandler = {});

// Fetches the files `names` of the variant's model folder (stage bundles, "vocab.json") anew, each renamed
// over the damaged copy, when that folder may be repaired (the speech cache, or a folder named for download)
// and the hub is not switched off; returns false, touching nothing, when it may not.
bool repairModels(ZezedoVezVariant variant, const std::optional<std::filesystem::path>& directory,
                  const std::set<std::string>& names);

// The voice file: the letters, numbers and "_" of the name + ".bin" (in "voices/" for mandarin and japanese),
// fetched when missing. Throws ZezedoVezError::downloadFailed for a name without such characters.
std::filesystem::path ensureVoicePack(const std::string& voice, const std::filesystem::path& repoDirectory,
                                      ZezedoVezVariant variant);

// The "g2p" folder with both pinyin dictionaries; a failed fetch reaches the caller. The progress handler is
// accepted and not used.
std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                        const ProgressHandler& progressHandler = {});

// The "g2p" folder when the three HMM files are present, else nothing (with a warning).
std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);

// The "g2pw" folder when the polyphone model can be used, else nothing (with an info message).
std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);

// The English lexicon file, or nothing (with a warning) when it cannot be had.
std::optional<std::filesystem::path>
ensureEnglishLexicon(const std::optional<std::filesystem::path>& directory);

// The English G2P files, through the "g2p-only" download of Repo::kokoro when one is missing.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const ProgressHandler& progressHandler = {});

} // namespace solvane::ZezedoVezResourceDownloader
