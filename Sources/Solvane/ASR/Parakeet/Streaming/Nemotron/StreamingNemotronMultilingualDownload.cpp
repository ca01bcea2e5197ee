// Language variants of the multilingual models on the model hub: one subdirectory per language group and
// chunk length, fetched into the local model cache (compiled models only), completed when a cached copy
// lacks files, and repaired when a cached tokenizer carries a known fault.
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Solvane/Shared/Download/ModelCache.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

#include <exception>
#include <fstream>
#include <iterator>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Level = AppLogger::Level;

bool fileExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool compiledModelExists(const fs::path& folder, const char* name) {
    return fileExists(folder / (std::string(name) + ".mlmodelc") / "coremldata.bin");
}

// The files a variant folder needs before it can be loaded: the configuration, the vocabulary, the encoder
// and a decode path (a fused model, or the bare decoder and joint).
bool variantComplete(const fs::path& folder) {
    if (!fileExists(folder / "metadata.json") || !fileExists(folder / "tokenizer.json")) return false;
    if (!compiledModelExists(folder, "encoder")) return false;
    const bool fused = compiledModelExists(folder, "decoder_joint_argmax") ||
                       compiledModelExists(folder, "decoder_joint_noencproj") ||
                       compiledModelExists(folder, "decoder_joint");
    return fused || (compiledModelExists(folder, "decoder") && compiledModelExists(folder, "joint"));
}

} // namespace

bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath,
                                                                          const fs::path& metadataPath) {
    std::int64_t blank = 0;
    try {
        blank = NemotronMultilingualStreamingConfig(metadataPath).blankIdx;
    } catch (const std::exception&) {
        return false;
    }
    foundation::Json root;
    try {
        root = foundation::json::parseFile(tokenizerPath);
    } catch (const std::exception&) {
        return false;
    }
    if (!root.is_object()) return false;
    for (const auto& [key, value] : root.items()) {
        if (!value.is_string()) return false;
    }
    for (const auto& [key, value] : root.items()) {
        if (value.get<std::string>() != "<blank>") continue;
        const auto id = Tokenizer::parseTokenId(key);
        if (id && *id != blank) return true;
    }
    return false;
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                                  const std::optional<fs::path>& to,
                                                                  const ProgressHandler& progressHandler) {
    const AppLogger logger("NemotronMultilingualStreaming");
    const std::string group = languageDirectory(languageCode);
    const std::string length = std::to_string(chunkMs) + "ms";
    const std::string variant = group + "/" + length;
    const fs::path repository = to.value_or(ModelHub::defaultModelsDirectory()) / folderName(Repo::nemotronMultilingual);
    const fs::path folder = repository / group / length;
    const auto fetch = [&] {
        ModelHub::download(
            Repo::nemotronMultilingual, variant, repository, progressHandler,
            [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
    };

    if (!fileExists(folder / "metadata.json")) {
        log(logger, Level::info, "Downloading multilingual variant " + variant + " (.mlmodelc only)...");
        fetch();
        return folder;
    }

    const fs::path tokenizer = folder / "tokenizer.json";
    const bool complete = variantComplete(folder);
    if (!tokenizerHasCorruptBlankEntry(tokenizer, folder / "metadata.json")) {
        if (complete) {
            log(logger, Level::info, "Using cached multilingual variant at " + folder.string());
            return folder;
        }
        // An interrupted download: the hub download leaves the files already there alone.
        log(logger, Level::info, "Cached multilingual variant at " + folder.string() + " is incomplete");
        log(logger, Level::info, "Downloading multilingual variant " + variant + " (.mlmodelc only)...");
        fetch();
        return folder;
    }

    log(logger, Level::warning, "Cached tokenizer.json at " + tokenizer.string() +
                                    " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
    const fs::path aside = folder / "tokenizer.json.corrupt";
    std::error_code ignored;
    fs::remove(aside, ignored);
    fs::rename(tokenizer, aside); // its error ends the call: nothing is fetched
    try {
        fetch();
    } catch (const std::exception& e) {
        const std::string reason = e.what();
        const bool repaired = fileExists(tokenizer); // the new file arrived before another one failed
        if (repaired) {
            fs::remove(aside, ignored);
        } else {
            std::error_code restore;
            fs::rename(aside, tokenizer, restore);
            if (restore) {
                throw ASRError::processingFailed("Could not re-download tokenizer.json (" + reason +
                                                 ") and could not restore the cached copy from " + aside.string() +
                                                 ": " + restore.message());
            }
        }
        // Without its models the folder is of no use: the download's error is the caller's.
        if (!complete) throw;
        if (repaired) {
            log(logger, Level::info, "Repaired tokenizer.json for " + variant);
        } else {
            log(logger, Level::warning,
                "Could not re-download tokenizer.json (" + reason + "); keeping the cached copy");
        }
        return folder;
    }
    fs::remove(aside, ignored);
    log(logger, Level::info, "Repaired tokenizer.json for " + variant);
    return folder;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, std::int64_t chunkMs, const std::optional<fs::path>& to,
    std::shared_ptr<coreml::MLModelConfiguration> configuration, const ProgressHandler& progressHandler) {
    return preloadShared(downloadVariant(languageCode, chunkMs, to, progressHandler), std::move(configuration));
}

} // namespace solvane
