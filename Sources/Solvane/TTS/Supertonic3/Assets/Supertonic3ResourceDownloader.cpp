/*
 * Finds or fetches the Supertonic3 repository folder and single voice-style files below a models
 * root, which is the caller's directory or else the TTS cache's Models folder. ensureModels and
 * downloadVoiceStyle first test each expected path and call ModelHub only when a path is absent.
 * Either one wraps a download error as Supertonic3Error downloadFailed, with the original error
 * nested. loadVoiceStyle chains downloadVoiceStyle with ModelHub::loadRepairing, which uses
 * filesDamaged to decide whether a failed read should lead to a fresh fetch.
 */
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/FiniteValues.hpp"
#include "Solvane/TTS/Shared/TtsCacheDirectory.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"

#include <exception>

namespace solvane::Supertonic3ResourceDownloader {

namespace fs = std::filesystem;

namespace {

// Creates the default root when it is missing; errors from the cache lookup or from creating
// folders are not caught here.
fs::path defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    if (!fs::exists(root)) fs::create_directories(root);
    return root;
}

fs::path rootOf(const std::optional<fs::path>& directory) {
    return directory ? *directory : defaultCacheRoot();
}

// The error_code overload makes an unreadable path count as absent instead of throwing, so it
// leads to a download.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

} // namespace

const AppLogger& logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

fs::path ensureModels(const std::optional<fs::path>& directory, const std::optional<std::string>& veVariant,
                      const ProgressHandler& progressHandler) {
    const fs::path root = rootOf(directory);
    const fs::path folder = root / folderName(Repo::supertonic3);
    // Starts true, so an empty list of required files counts as complete; once a file is missing,
    // the && skips the remaining checks.
    bool complete = true;
    for (const auto& path : ModelNames::Supertonic3::requiredFiles(veVariant))
        complete = complete && present(folder / path);
    if (complete) {
        logger().info("Supertonic-3 assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        // The whole repository is fetched into the root for the given variant; the folder is
        // returned without testing the files again.
        ModelHub::download(Repo::supertonic3, root, veVariant, {}, progressHandler, std::nullopt);
    } catch (const std::exception& error) {
        std::throw_with_nested(Supertonic3Error::downloadFailed(error.what()));
    }
    return folder;
}

fs::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                            const ProgressHandler& progressHandler) {
    const fs::path folder = rootOf(directory) / folderName(Repo::supertonic3);
    const std::string raw(rawValue(voice));
    const std::string wanted = fileName(voice);
    const fs::path target = folder / wanted;
    if (present(target)) {
        logger().info("Supertonic-3 voice " + raw + " found in cache");
        return target;
    }
    logger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
    try {
        // The predicate is false only for the wanted file name, which limits the call to that one
        // entry of voice_styles.
        ModelHub::download(Repo::supertonic3, std::string("voice_styles"), folder, progressHandler,
                           [&wanted](const std::string& path) { return path != wanted; });
    } catch (const std::exception& error) {
        std::throw_with_nested(Supertonic3Error::downloadFailed("voice " + raw + ": " + error.what()));
    }
    // A download that succeeds without producing the file is still reported as a failure.
    if (!present(target)) throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
    return target;
}

bool filesDamaged(const std::exception_ptr& error) {
    if (ModelHub::filesAreDamaged(error)) return true;
    // Rethrowing is the only way to inspect the stored exception's type; Supertonic3Error kinds
    // not listed and unknown exceptions give false.
    try {
        std::rethrow_exception(error);
    } catch (const Supertonic3Error& e) {
        return e.kind() == Supertonic3Error::Kind::voiceStyleLoadFailed ||
               e.kind() == Supertonic3Error::Kind::voiceStyleShapeMismatch ||
               e.kind() == Supertonic3Error::Kind::unicodeIndexerLoadFailed;
    } catch (const NonFiniteValueError&) {
        return true;
    } catch (...) {
    }
    return false;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                                     const ProgressHandler& progressHandler) {
    const fs::path style = downloadVoiceStyle(voice, directory, progressHandler);
    const fs::path folder = rootOf(directory) / folderName(Repo::supertonic3);
    // A damaged style of the package's folder is fetched anew, as the models are.
    return ModelHub::loadRepairing(Repo::supertonic3, folder, std::nullopt, {fileName(voice)},
                                   [&] { return Supertonic3VoiceStyle::load(style); }, filesDamaged);
}

} // namespace solvane::Supertonic3ResourceDownloader
