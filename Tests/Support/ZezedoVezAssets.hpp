// Kokoro model folders and hub repositories for tests: seven minimal stage bundles under their real folder
// names (each passes its input "x" [1, 1] through, so it loads and runs; the chain's own tests give them real
// graphs), a "vocab.json", voice packs with known values, and loopback-hub repositories laid out as the
// published ones: the three variant repositories below their sub paths, Repo::kokoro with the English G2P
// files and the lexicon, and the Mandarin assets below the Mandarin sub path.
#pragma once

#include "Solvane/TTS/ZezedoVez/ZezedoVezVariant.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ondrel::test {

class LocalHub;

// The seven stage bundles in `folder`.
void writeKokoroStageBundles(const std::filesystem::path& folder);
// {"a": 1, "b": 2, ... "z": 26, "ə": 27} as "vocab.json" in `folder`.
std::string kokoroVocabJson();
// 130,560 floats, element i = seed + i / 1000 (so every row and half differs).
std::vector<float> kokoroVoiceValues(float seed = 0.0f);
std::string kokoroVoiceBytes(float seed = 0.0f);
// The files of a complete model folder of the variant, relative path to content (the stage bundles' files
// included): what the repository download fetches.
std::map<std::string, std::string> kokoroVariantFiles(solvane::ZezedoVezVariant variant);
// Writes those files below `modelFolder`.
void writeKokoroVariantFolder(const std::filesystem::path& modelFolder, solvane::ZezedoVezVariant variant);

// Publishes the variant's files below its repository's sub path.
void publishKokoroVariant(LocalHub& hub, solvane::ZezedoVezVariant variant);
// Publishes Repo::kokoro: the letter-copy English G2P files and "us_lexicon_cache.json" at the root.
void publishKokoroSharedAssets(LocalHub& hub);
// Publishes the five Mandarin dictionary and HMM files below g2pRemoteSubdir and the two polyphone text files
// below g2pwRemoteSubdir, as writeMandarinAssets (MandarinAssets.hpp) writes them.
void publishMandarinAssets(LocalHub& hub);

} // namespace ondrel::test
