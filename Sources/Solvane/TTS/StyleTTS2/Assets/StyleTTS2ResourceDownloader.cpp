/*
 * Makes sure the StyleTTS2 model files, the bucket bundles, the kokoro G2P files and the English
 * lexicon are on disk before loading, and returns the folders that hold them. Each public function
 * checks what is already present with `present` and downloads only when something is missing. Any
 * download error is rethrown as StyleTTS2Error::downloadFailed with the original exception nested.
 * Bucket bundles sit beside the default models, so ensureBucket takes the same repository folder
 * that ensureDefaultModels returns. The only state is the function-local static logger.
 */
#include "Solvane/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/Download/SingleFileDownload.hpp"
#include "Solvane/TTS/Shared/LexiconAssetCache.hpp"
#include "Solvane/TTS/Shared/TtsCacheDirectory.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <exception>
#include <string>

namespace solvane::StyleTTS2ResourceDownloader {

namespace fs = std::filesystem;

namespace {

// Serves three roles: the remote file name, the local file name and the prefix of the failure
// message.
constexpr const char* lexiconFile = "us_lexicon_cache.json";

// The error_code overload of fs::exists returns false instead of throwing, so an unreadable path
// counts as missing and is fetched again.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// defaultCacheRoot, which creates folders, runs only when the caller gives no directory.
fs::path baseFolder(const std::optional<fs::path>& directory) {
    return directory ? *directory : defaultCacheRoot();
}

// Fetches one bundle folder of the repository into `repoDirectory`/<name>. The hub keeps the bundles below
// the repository's sub path, and the sub-folder download writes each file under its full repository path, so
// the bundle is fetched into a staging folder beside the models and then moved up to its place; a failed
// transfer leaves the staging folder for the next attempt to resume.
void fetchBundle(const std::string& name, const fs::path& repoDirectory) {
    const auto sub = subPath(Repo::styletts2);
    // With a sub path S and a bundle B, remote is "S/B": the file lands in staging/S/B and then
    // moves to repoDirectory/B.
    const std::string remote = sub ? *sub + "/" + name : name;
    const fs::path staging = repoDirectory / ".bucket-download";
    ModelHub::download(Repo::styletts2, remote, staging);
    const fs::path fetched = staging / remote;
    if (!present(fetched)) throw StyleTTS2Error::modelFileNotFound(name); // the hub listed nothing
    const fs::path target = repoDirectory / name;
    // Renaming a directory onto a non-empty one fails, so any partial old copy is removed first; a
    // throw here reaches ensureBucket's downloadFailed.
    fs::remove_all(target);
    fs::rename(fetched, target);
    std::error_code ignored;
    // The bundle is already in place, so a failed cleanup is ignored.
    fs::remove_all(staging, ignored);
}

} // namespace

const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

// Runs on every call, so a deleted cache folder is recreated.
fs::path defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    if (!present(root)) fs::create_directories(root);
    return root;
}

fs::path ensureDefaultModels(const std::optional<fs::path>& directory,
                             const ProgressHandler& progressHandler) {
    const fs::path base = baseFolder(directory);
    const fs::path folder = base / folderName(Repo::styletts2);
    // The && stops calling `present` once one model is missing.
    bool complete = true;
    for (const auto& name : ModelNames::StyleTTS2::requiredModels())
        complete = complete && present(folder / name);
    if (complete) {
        logger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (" + subPath(Repo::styletts2).value_or("") +
                  ") from HuggingFace\u2026");
    try {
        // Downloads into `base`, not `folder`. The returned path is the same folder the presence
        // check read, and the download is not checked again afterwards.
        ModelHub::download(Repo::styletts2, base, std::nullopt, {}, progressHandler, std::nullopt);
    } catch (const std::exception& error) {
        std::throw_with_nested(StyleTTS2Error::downloadFailed(error.what()));
    }
    return folder;
}

void ensureBucket(int T, const fs::path& repoDirectory) {
    const ModelNames::NameSet names = ModelNames::StyleTTS2::bucketModels(T);
    // An empty name set means ModelNames has no bucket for this T.
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(T);
    std::vector<std::string> missing;
    for (const auto& name : names)
        if (!present(repoDirectory / name)) missing.push_back(name);
    // When every bundle is present, the function returns without logging or touching the network.
    if (missing.empty()) return;
    logger().info("Fetching StyleTTS2 bucket T=" + std::to_string(T) + " (" + std::to_string(missing.size()) +
                  " bundles)");
    // Bundles are fetched one by one and the first failure stops the loop. Bundles already moved
    // into place stay there, so a retry fetches only the rest.
    for (const std::string& name : missing) {
        try {
            fetchBundle(name, repoDirectory);
        } catch (const std::exception& error) {
            std::throw_with_nested(StyleTTS2Error::downloadFailed(
                "bucket T=" + std::to_string(T) + " bundle " + name + " \u2014 " + error.what()));
        }
    }
}

fs::path ensureLexiconCache() {
    // Always uses the default root, whatever directory the other functions were given.
    const fs::path folder = defaultCacheRoot() / folderName(Repo::kokoro);
    fs::create_directories(folder);
    const fs::path file = folder / lexiconFile;
    const std::string failure = std::string(lexiconFile) + ": ";
    try {
        // Hands SingleFileDownload the expected name, the size limit and the check function, which
        // decide whether the local copy is kept or fetched again.
        SingleFileDownload::ensure(
            remotePath(Repo::kokoro), lexiconFile,
            {lexiconFile, LexiconAssetCache::maxFileBytes, LexiconAssetCache::checkFile}, file, logger());
    } catch (const std::exception& error) {
        // A copy that is there but unusable and cannot be fetched again: loading it fails, and the caller
        // speaks through the G2P model alone.
        if (present(file)) return folder;
        std::throw_with_nested(StyleTTS2Error::downloadFailed(failure + error.what()));
    }
    return folder;
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const ProgressHandler& progressHandler) {
    const fs::path base = baseFolder(directory);
    const fs::path folder = base / folderName(Repo::kokoro);
    bool complete = true;
    for (const auto& name : ModelNames::G2P::requiredModels())
        complete = complete && present(folder / name);
    // Returns without logging when all three G2P files are present.
    if (complete) return;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    try {
        // The "g2p-only" variant limits the kokoro download to the G2P files.
        ModelHub::download(Repo::kokoro, base, std::string("g2p-only"), {}, progressHandler, std::nullopt);
    } catch (const std::exception& error) {
        std::throw_with_nested(
            StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + error.what()));
    }
}

} // namespace solvane::StyleTTS2ResourceDownloader
