/*
 * Finds or downloads PocketTTS files under one repository folder. ensureModels fetches a language
 * subdirectory when any required model is missing. ensureMimiEncoder and ensureVoice fetch single
 * files, and fetchAnew downloads named entries again. Local paths are the repository folder plus a
 * relative path that the remote paths mirror. Single files go through SingleFileDownload with the
 * loader's byte figure and a check that reads the file back through PocketTtsConstantsLoader.
 */
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/Download/SingleFileDownload.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Solvane/TTS/Shared/TtsCacheDirectory.hpp"

namespace solvane::PocketTtsResourceDownloader {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;

namespace {

// A filesystem error counts as absent rather than throwing.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::string precisionName(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

// The embedding before a cloned voice: exactly 1,024 floats.
const SingleFileDownload::Kind& bosBeforeVoiceKind() {
    // Built once on first use. The check throws LoadError::invalidSize unless the file holds
    // exactly bosBeforeVoiceBytes.
    static const SingleFileDownload::Kind kind{
        "bos_before_voice.bin", PocketTtsConstantsLoader::bosBeforeVoiceBytes,
        [](const fs::path& file) { PocketTtsConstantsLoader::loadBosBeforeVoiceFile(file); }};
    return kind;
}

void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot) {
    const fs::path folder = languageRoot / std::string(Names::constantsBinDir);
    fs::create_directories(folder);
    const std::string raw(rawValue(language));
    // A copy, so adding the language leaves the shared Kind unchanged; raw value R gives
    // "bos_before_voice.bin (R)".
    SingleFileDownload::Kind kind = bosBeforeVoiceKind();
    kind.description += " (" + raw + ")";
    // The remote path mirrors the local one: the language subdirectory, then constants_bin, then
    // the file.
    SingleFileDownload::ensure(remotePath(Repo::pocketTts),
                               repoSubdirectory(language) + "/constants_bin/bos_before_voice.bin", kind,
                               folder / "bos_before_voice.bin", logger());
}

} // namespace

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

fs::path repositoryFolder(const std::optional<fs::path>& directory) {
    // Without a directory, the shared TTS cache directory is used, created if needed.
    const fs::path base = directory ? *directory : TtsCacheDirectory::ensure();
    return base / std::string(PocketTtsConstants::defaultModelsSubdirectory) / folderName(Repo::pocketTts);
}

// Skips ".DS_Store" and "verify.wav" by last component, anything ending in or inside ".mlpackage",
// and any path with a component exactly "constants". "xx/constants/a.bin" is skipped, while
// "xx/constants_bin/a.bin" is kept because components compare whole.
bool shouldSkipAsset(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".DS_Store" || last == "verify.wav") return true;
    if (last.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string_view::npos) return true;
    std::size_t start = 0;
    // `<=` lets an empty last component, after a trailing "/", still be compared before the loop
    // breaks.
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const auto component =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component == "constants") return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

fs::path ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                      PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                      const ProgressHandler& progressHandler) {
    const fs::path repository = repositoryFolder(directory);
    const std::string subdirectory = repoSubdirectory(language);
    const fs::path languageRoot = repository / subdirectory;
    const std::string raw(rawValue(language));

    // Only existence is checked, not whether a model is intact.
    bool complete = true;
    for (const auto& entry : Names::requiredModels(precision, placement))
        complete = complete && present(languageRoot / entry);
    if (complete) {
        logger().info("PocketTTS " + raw + " (" + precisionName(precision) + ") models found in cache");
        // A cached pack still backfills bos_before_voice.bin. A failure is only logged, so the
        // cached models are still returned.
        try {
            ensureBosBeforeVoice(language, languageRoot);
        } catch (const std::exception& error) {
            logger().warning("Failed to backfill bos_before_voice.bin for " + raw + ": " + error.what() +
                             ". Cloned-voice v1 prefill will fail until this file is available; shipped "
                             "snapshot voices are unaffected.");
        }
        return languageRoot;
    }

    logger().info("Downloading PocketTTS " + raw + " (" + precisionName(precision) +
                  ") language pack from HuggingFace (" + subdirectory + ")...");
    ModelHub::download(Repo::pocketTts, subdirectory, repository, progressHandler,
                       [](const std::string& path) { return shouldSkipAsset(path); });
    // Both flow-LM precisions stay: switching between them loads what is here, never fetches again.
    if (placement == PocketTtsModelPlacement::aneState) {
        const fs::path stateModel = languageRoot / std::string(Names::pocketStateFile);
        if (!present(stateModel))
            throw PocketTTSError::modelNotFound(
                "pocket_state.mlmodelc is required for the `.aneState` placement but is not published "
                "upstream. "
                "Install the stateful multifunction flow-LM model (pocket_flowlm_mf_state.mlmodelc) at " +
                stateModel.string() + ".");
    }
    return languageRoot;
}

// Each entry must be an absolute path under the repository.
// repository/R/constants_bin/tokenizer.model becomes "R/constants_bin/tokenizer.model", with "/"
// separators from generic_string.
void fetchAnew(const std::optional<fs::path>& directory, const std::vector<fs::path>& entries) {
    const fs::path repository = repositoryFolder(directory);
    for (const fs::path& entry : entries)
        ModelHub::fetchAnew(Repo::pocketTts, entry.lexically_relative(repository).generic_string(), repository);
}

fs::path ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path repository = repositoryFolder(directory);
    const fs::path encoder = repository / std::string(Names::mimiEncoderFile);
    if (present(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    fs::create_directories(repository);
    logger().info("Downloading Mimi encoder for voice cloning...");
    ModelHub::download(Repo::pocketTts, std::string(Names::mimiEncoderFile), repository);
    // A download that returns without the file still fails here.
    if (!present(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language,
                               const fs::path& languageRoot) {
    // A name with no letters, numbers or "_", such as "!!", is rejected before any download.
    const std::string clean = PocketTtsConstantsLoader::sanitizedVoiceName(voice);
    if (clean.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
    const std::string file = clean + ".safetensors";
    const fs::path folder = languageRoot / std::string(Names::constantsBinDir);
    const std::string raw(rawValue(language));
    fs::create_directories(folder);
    const SingleFileDownload::Kind kind{clean + " voice prompt (" + raw + ")", PocketTtsConstantsLoader::maxVoiceFileBytes,
                                        [clean](const fs::path& at) {
                                            PocketTtsConstantsLoader::loadVoiceFile(at, clean);
                                        }};
    SingleFileDownload::ensure(remotePath(Repo::pocketTts),
                               repoSubdirectory(language) + "/constants_bin/" + file, kind, folder / file,
                               logger());
    // Reads the file again with the original name. loadVoice sanitizes that name to the same file.
    return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
}

} // namespace solvane::PocketTtsResourceDownloader
