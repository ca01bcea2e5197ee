/*
 * Implements the downloader's ensure functions on top of ModelHub for whole repositories and
 * SingleFileDownload for single files, with all paths resolved below modelsRoot(). Whole-folder
 * checks test only that each required name exists. Single files go through SingleFileDownload with
 * a Kind that gives a description, a byte cap and a check function. For required assets (variant
 * models, pinyin dictionaries, voice packs), failures reach the caller. The optional ones (HMM
 * tables, g2pW, English lexicon) catch failures, log them and return nothing, so the caller can
 * carry on without them.
 */
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezResourceDownloader.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/FolderAccess.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/Download/SingleFileDownload.hpp"
#include "Solvane/TTS/Shared/LexiconAssetCache.hpp"
#include "Solvane/TTS/Shared/TtsCacheDirectory.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezVoicePack.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

#include <array>
#include <utility>

namespace solvane::ZezedoVezResourceDownloader {

namespace fs = std::filesystem;
namespace K = ZezedoVezConstants;

namespace {

using Pair = std::pair<std::string_view, std::string_view>; // local name, remote name

// Pairs of local file name and remote file name, fetched in array order; for the HMM and g2pW
// sets, the first failure ends the loop.
constexpr std::array<Pair, 2> pinyinAssets{{{K::g2pPinyinPhrasesFile, K::g2pPinyinPhrasesRemoteFile},
                                            {K::g2pPinyinSingleFile, K::g2pPinyinSingleRemoteFile}}};
constexpr std::array<Pair, 3> hmmAssets{{{K::jiebaHmmStartFile, K::jiebaHmmStartRemoteFile},
                                         {K::jiebaHmmTransFile, K::jiebaHmmTransRemoteFile},
                                         {K::jiebaHmmEmitFile, K::jiebaHmmEmitRemoteFile}}};
constexpr std::array<Pair, 2> polyphoneAssets{
    {{K::g2pwVocabFile, K::g2pwVocabRemoteFile},
     {K::g2pwPolyphonicCharsFile, K::g2pwPolyphonicCharsRemoteFile}}};

// A caller's directory is used as given; otherwise the Models subfolder of the TTS cache is used.
fs::path modelsRoot(const std::optional<fs::path>& directory) {
    if (directory) return *directory;
    return TtsCacheDirectory::ensure() / std::string(modelsSubdirectory);
}

// Uses the error_code overload, so a path whose status cannot be read counts as absent instead of
// throwing.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// One file of a hub repository at `destination`, checked when it is there already and fetched (again) when it
// is missing or fails its check; see SingleFileDownload.
void ensureSingleFile(std::string_view repository, const std::string& path, const fs::path& destination,
                      const SingleFileDownload::Kind& kind) {
    SingleFileDownload::ensure(std::string(repository), path, kind, destination, logger());
}

// The Kind for one Mandarin file: a description such as "Mandarin G2P asset <local>", the per-file
// byte cap, and a check chosen by local name. The name is copied into the lambda so that the
// closure owns its string.
SingleFileDownload::Kind mandarinAssetKind(std::string_view local, std::string_view description) {
    return {std::string(description) + " " + std::string(local), mandarinAssetMaxBytes(local),
            [name = std::string(local)](const fs::path& file) { checkMandarinAsset(file, name); }};
}

} // namespace

const AppLogger& logger() {
    // A function-local static, constructed once on first call and shared by every function here.
    static const AppLogger instance("ZezedoVezResourceDownloader");
    return instance;
}

fs::path ensureModels(ZezedoVezVariant variant, const std::optional<fs::path>& directory,
                      const ProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const Repo repository = repo(variant);
    const fs::path folder = root / folderName(repository);
    // Any variant that is neither english nor mandarin takes the Japanese name set.
    const ModelNames::NameSet required =
        variant == ZezedoVezVariant::english    ? ModelNames::ZezedoVez::requiredModels()
        : variant == ZezedoVezVariant::mandarin ? ModelNames::ZezedoVez::requiredModelsZh()
                                                : ModelNames::ZezedoVez::requiredModelsJa();
    const std::string raw(rawValue(variant));
    bool complete = true;
    // Existence only: a present but damaged file passes this check. The && stops testing after the
    // first missing name.
    for (const auto& name : required)
        complete = complete && present(folder / name);
    if (complete) {
        logger().info("Kokoro models (" + raw + ") found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Kokoro models (" + raw + ") from HuggingFace...");
    // One missing file triggers the download of the whole repository into root, and the folder is
    // returned without checking the required names again.
    ModelHub::download(repository, root, std::nullopt, {}, progressHandler, std::nullopt);
    return folder;
}

bool repairModels(ZezedoVezVariant variant, const std::optional<fs::path>& directory,
                  const std::set<std::string>& names) {
    const fs::path root = modelsRoot(directory);
    const Repo repository = repo(variant);
    const ModelHub::FolderAccess access = ModelHub::folderAccess(root / folderName(repository));
    // The folder must allow both repair and fetching and the hub must be online; otherwise nothing
    // is touched and false is returned.
    if (!access.mayRepair || !access.mayFetch || ModelHub::offlineMode()) return false;
    ModelHub::repairModels(repository, root, std::nullopt, names);
    return true;
}

fs::path ensureVoicePack(const std::string& voice, const fs::path& repoDirectory, ZezedoVezVariant variant) {
    std::string clean;
    // Filters the name cluster by cluster. "af_heart!" keeps "af_heart", and "../af" loses its
    // dots and slash to become "af", so the result holds no path separators.
    for (const std::string& character : foundation::text::graphemeClusters(voice)) {
        const std::u32string scalars = foundation::text::scalars(character);
        // A character is a letter or a number when its first scalar is (marks that follow belong to it).
        const char32_t first = scalars.empty() ? U'\0' : scalars.front();
        if (character == "_" || foundation::text::isLetter(first) || foundation::text::isNumber(first)) {
            clean += character;
        }
    }
    // A name that leaves nothing after filtering, such as "--", is rejected here before any path
    // is built.
    if (clean.empty()) throw ZezedoVezError::downloadFailed("Invalid voice name: " + voice);

    // For mandarin and japanese the relative path is "voices/<clean>.bin"; for english it is
    // "<clean>.bin" at the folder top.
    const std::string file = (useVoicesSubdir(variant) ? "voices/" : "") + clean + ".bin";
    const fs::path local = repoDirectory / file;
    // A folder the user named without --download: the pack is read as it is (a damaged one fails when loaded,
    // naming the file), and a missing one is not fetched.
    if (!ModelHub::folderAccess(local.parent_path()).mayFetch) {
        if (present(local)) return local;
        ModelHub::requireFetchAllowed(local.parent_path(), {local.filename().string()});
    }
    fs::create_directories(local.parent_path());
    const Repo repository = repo(variant);
    const auto sub = subPath(repository);
    // The check loads the file as a voice pack and discards the result, so a fetched file is kept
    // only if it parses; byteCount is its size cap.
    const SingleFileDownload::Kind kind{clean + " voice pack", ZezedoVezVoicePack::byteCount,
                                        [](const fs::path& at) { ZezedoVezVoicePack::load(at); }};
    // The remote path is the repository's subpath, when it has one, followed by the same relative
    // path used locally.
    ensureSingleFile(remotePath(repository), sub ? *sub + "/" + file : file, local, kind);
    return local;
}

fs::path ensureMandarinG2P(const fs::path& repoDirectory, const ProgressHandler&) {
    const fs::path folder = repoDirectory / std::string(K::g2pSubdir);
    // The throwing overload: a directory that cannot be created fails the call, unlike in the
    // optional asset functions below.
    fs::create_directories(folder);
    for (const auto& [local, remote] : pinyinAssets) {
        ensureSingleFile(K::g2pRemoteRepo, std::string(K::g2pRemoteSubdir) + "/" + std::string(remote),
                         folder / std::string(local), mandarinAssetKind(local, "Mandarin G2P asset"));
    }
    return folder;
}

std::optional<fs::path> ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / std::string(K::g2pSubdir);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        logger().warning("Could not create jieba HMM cache dir: " + error.message());
        return std::nullopt;
    }
    // The first file that cannot be had ends the loop. Files fetched before it stay on disk and go
    // through the same check on the next call.
    for (const auto& [local, remote] : hmmAssets) {
        try {
            ensureSingleFile(K::g2pRemoteRepo, std::string(K::g2pRemoteSubdir) + "/" + std::string(remote),
                             folder / std::string(local), mandarinAssetKind(local, "jieba HMM asset"));
        } catch (const std::exception& failure) {
            logger().warning("Jieba HMM asset '" + std::string(remote) + "' unavailable (" + failure.what() +
                             "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

std::optional<fs::path> ensureMandarinG2pw(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / std::string(K::g2pwSubdir);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        logger().info("g2pW assets unavailable (could not create cache dir: " + error.message() + ")");
        return std::nullopt;
    }
    for (const auto& [local, remote] : polyphoneAssets) {
        try {
            ensureSingleFile(K::g2pRemoteRepo, std::string(K::g2pwRemoteSubdir) + "/" + std::string(remote),
                             folder / std::string(local), mandarinAssetKind(local, "Mandarin g2pW asset"));
        } catch (const std::exception& failure) {
            logger().info("g2pW asset '" + std::string(remote) + "' unavailable (" + failure.what() + ")" +
                          " \u2014 Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    // The CoreML bundle is not downloaded here, only tested for presence. Without it the folder is
    // not returned, even though both files were fetched.
    const fs::path bundle = folder / std::string(K::g2pwModelBundle);
    if (!present(bundle)) {
        logger().info("g2pW CoreML bundle missing at " + bundle.string() +
                      " \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    return folder;
}

std::optional<fs::path> ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    // Creating the folder is inside the try as well, so any failure ends in nullopt.
    try {
        const fs::path folder = modelsRoot(directory) / folderName(Repo::kokoro);
        fs::create_directories(folder);
        const fs::path file = folder / LexiconAssetCache::fileName;
        ensureSingleFile(K::g2pRemoteRepo, LexiconAssetCache::fileName, file,
                         {LexiconAssetCache::fileName, LexiconAssetCache::maxFileBytes, LexiconAssetCache::checkFile});
        return file;
    } catch (const std::exception& failure) {
        logger().warning(std::string("English lexicon cache unavailable (") + failure.what() + ") \u2014 " +
                         "falling back to BART G2P only");
        return std::nullopt;
    }
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const ProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / folderName(Repo::kokoro);
    bool complete = true;
    // The same existence-only test as ensureModels, over the shared G2P names in the Repo::kokoro
    // folder.
    for (const auto& name : ModelNames::G2P::requiredModels())
        complete = complete && present(folder / name);
    if (complete) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    // Passes "g2p-only" where ensureModels passes no value; the download lands under root like the
    // variant repositories.
    ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, progressHandler, std::nullopt);
}

} // namespace solvane::ZezedoVezResourceDownloader
