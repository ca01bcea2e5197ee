// Makes sure every file the StyleTTS2 back end reads is on disk before it is loaded: the eight default
// models, the token-bucket bundles (fetched the first time a longer text needs them), the English G2P model
// assets and the English lexicon cache. Presence is checked first; only what is missing is fetched. Keeps no
// state.
//
// Layout below the models root (the caller's directory, else <TTS cache>/Models):
//   <folder of Repo::styletts2>/  the default models and the bucket bundles, side by side
//   <folder of Repo::kokoro>/     "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json" and the
//                                 lexicon "us_lexicon_cache.json" (the lexicon always below the default root)
#pragma once

#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <filesystem>
#include <optional>

namespace solvane::StyleTTS2ResourceDownloader {

const AppLogger& logger();

// <TTS cache>/Models, created when missing.
std::filesystem::path defaultCacheRoot();

// The StyleTTS2 repository folder below `directory` (else the default root), after the repository download
// when a default model is missing. Throws StyleTTS2Error::downloadFailed.
std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          const ProgressHandler& progressHandler = {});

// The two bundles of bucket `T` in `repoDirectory`, each fetched when missing. Throws noBucketAvailable for a
// T without bucket and downloadFailed ("bucket T=… bundle … — …") for a failed bundle.
void ensureBucket(int T, const std::filesystem::path& repoDirectory);

// The folder of Repo::kokoro below the default root (created), holding "us_lexicon_cache.json" after a
// download when it was missing or failed its check. Throws downloadFailed when it is missing and cannot be
// fetched; a present copy that cannot be fetched again is left for the caller's load to refuse.
std::filesystem::path ensureLexiconCache();

// The English G2P files in the folder of Repo::kokoro below `directory` (else the default root), through
// the "g2p-only" download when one is missing. Throws downloadFailed.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const ProgressHandler& progressHandler = {});

} // namespace solvane::StyleTTS2ResourceDownloader
