#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezResourceDownloader.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/ModelRegistry.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AssetDownloader.hpp"
#include "Solvane/Shared/Download/FolderAccess.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/TTS/Shared/TtsCacheDirectory.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

#include <array>
#include <utility>

namespace solvane::ZezedoVezResourceDownloader {

namespace fs = std::filesystem;
namespace K = ZezedoVezConstants;

namespace {

using Pair = std::pair<std::string_view, std::string_view>; // local name, remote name

constexpr std::array<Pair, 2> pinyinAssets{{{K::g2pPinyinPhrasesFile, K::g2pPinyinPhrasesRemoteFile},
                                            {K::g2pPinyinSingleFile, K::g2pPinyinSingleRemoteFile}}};
constexpr std::array<Pair, 3> hmmAssets{{{K::jiebaHmmStartFile, K::jiebaHmmStartRemoteFile},
                                         {K::jiebaHmmTransFile, K::jiebaHmmTransRemoteFile},
                                         {K::jiebaHmmEmitFile, K::jiebaHmmEmitRemoteFile}}};
constexpr std::array<Pair, 2> polyphoneAssets{
    {{K::g2pwVocabFile, K::g2pwVocabRemoteFile},
     {K::g2pwPolyphonicCharsFile, K::g2pwPolyphonicCharsRemoteFile}}};

fs::path modelsRoot(const std::optional<fs::path>& directory) {
    if (directory) return *directory;
    return TtsCacheDirectory::ensure() / std::string(modelsSubdirectory);
}

bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::string kilobytes(std::size_t bytes) {
    return std::to_string(bytes / 1024);
}

// One file of a hub repository into `destination`, written only after a complete 2xx answer. `success` is
// logged with the size in KB appended in place of "{KB}".
void fetchSingleFile(std::string_view repository, const std::string& path, const std::string& description,
                     const fs::path& destination, const std::string& successPrefix,
                     const std::string& successSuffix) {
    const std::string url = ModelRegistry::resolveModel(repository, path);
    logger().debug("Fetching " + description + " from " + url);
    auto [body, response] = HFClient::session().data(HFClient::makeRequest(url));
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw AssetDownloader::Error(description, response.statusCode);
    }
    AssetDownloader::defaultDataWriter(body, destination);
    logger().info(successPrefix + kilobytes(body.size()) + successSuffix);
}

} // namespace

const AppLogger& logger() {
    static const AppLogger instance("ZezedoVezResourceDownloader");
    return instance;
}

fs::path ensureModels(ZezedoVezVariant variant, const std::optional<fs::path>& directory,
                      const ProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const Repo repository = repo(variant);
    const fs::path folder = root / folderName(repository);
    const ModelNames::NameSet required =
        variant == ZezedoVezVariant::english    ? ModelNames::ZezedoVez::requiredModels()
        : variant == ZezedoVezVariant::mandarin ? ModelNames::ZezedoVez::requiredModelsZh()
                                                : ModelNames::ZezedoVez::requiredModelsJa();
    const std::string raw(rawValue(variant));
    bool complete = true;
    for (const auto& name : required)
        complete = complete && present(folder / name);
    if (complete) {
        logger().info("Kokoro models (" + raw + ") found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Kokoro models (" + raw + ") from HuggingFace...");
    ModelHub::download(repository, root, std::nullopt, {}, progressHandler, std::nullopt);
    return folder;
}

fs::path ensureVoicePack(const std::string& voice, const fs::path& repoDirectory, ZezedoVezVariant variant) {
    std::string clean;
    for (const std::string& character : foundation::text::graphemeClusters(voice)) {
        const std::u32string scalars = foundation::text::scalars(character);
        // A character is a letter or a number when its first scalar is (marks that follow belong to it).
        const char32_t first = scalars.empty() ? U'\0' : scalars.front();
        if (character == "_" || foundation::text::isLetter(first) || foundation::text::isNumber(first)) {
            clean += character;
        }
    }
    if (clean.empty()) throw ZezedoVezError::downloadFailed("Invalid voice name: " + voice);

    const std::string file = (useVoicesSubdir(variant) ? "voices/" : "") + clean + ".bin";
    const fs::path local = repoDirectory / file;
    if (present(local)) return local;
    ModelHub::requireFetchAllowed(local.parent_path(), {local.filename().string()});
    fs::create_directories(local.parent_path());
    const std::string raw(rawValue(variant));
    logger().info("Downloading voice pack '" + clean + "' (" + raw + ") from HuggingFace...");
    const Repo repository = repo(variant);
    const auto sub = subPath(repository);
    fetchSingleFile(remotePath(repository), sub ? *sub + "/" + file : file, clean + " voice pack", local,
                    "Downloaded voice pack '" + clean + "' (", " KB)");
    return local;
}

fs::path ensureMandarinG2P(const fs::path& repoDirectory, const ProgressHandler&) {
    const fs::path folder = repoDirectory / std::string(K::g2pSubdir);
    fs::create_directories(folder);
    for (const auto& [local, remote] : pinyinAssets) {
        const fs::path destination = folder / std::string(local);
        if (present(destination)) continue;
        logger().info("Downloading Mandarin G2P asset '" + std::string(remote) + "' from " +
                      std::string(K::g2pRemoteRepo) + "/" + std::string(K::g2pRemoteSubdir) + "/...");
        fetchSingleFile(K::g2pRemoteRepo, std::string(K::g2pRemoteSubdir) + "/" + std::string(remote),
                        "Mandarin G2P asset " + std::string(remote), destination,
                        "Cached " + std::string(local) + " (", " KB)");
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
    for (const auto& [local, remote] : hmmAssets) {
        const fs::path destination = folder / std::string(local);
        if (present(destination)) continue;
        logger().info("Downloading jieba HMM asset '" + std::string(remote) + "' from " +
                      std::string(K::g2pRemoteRepo) + "/" + std::string(K::g2pRemoteSubdir) + "/...");
        try {
            fetchSingleFile(K::g2pRemoteRepo, std::string(K::g2pRemoteSubdir) + "/" + std::string(remote),
                            "jieba HMM asset " + std::string(remote), destination,
                            "Cached " + std::string(local) + " (", " KB)");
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
        const fs::path destination = folder / std::string(local);
        if (present(destination)) continue;
        try {
            fetchSingleFile(K::g2pRemoteRepo, std::string(K::g2pwRemoteSubdir) + "/" + std::string(remote),
                            "Mandarin g2pW asset " + std::string(remote), destination,
                            "Cached " + std::string(local) + " (", " KB)");
        } catch (const std::exception& failure) {
            logger().info("g2pW asset '" + std::string(remote) + "' unavailable (" + failure.what() + ")" +
                          " \u2014 Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    const fs::path bundle = folder / std::string(K::g2pwModelBundle);
    if (!present(bundle)) {
        logger().info("g2pW CoreML bundle missing at " + bundle.string() +
                      " \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    return folder;
}

std::optional<fs::path> ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    try {
        const fs::path folder = modelsRoot(directory) / folderName(Repo::kokoro);
        fs::create_directories(folder);
        const fs::path file = folder / "us_lexicon_cache.json";
        if (present(file)) return file;
        AssetDownloader::Descriptor descriptor{
            .description = "us_lexicon_cache.json",
            .remoteURL = ModelRegistry::resolveModel(K::g2pRemoteRepo, "us_lexicon_cache.json"),
            .destinationURL = file,
            .skipIfExists = true,
            .transferMode = AssetDownloader::DataMode{AssetDownloader::defaultDataWriter},
        };
        return AssetDownloader::ensure(descriptor, HFClient::session(), logger());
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
    for (const auto& name : ModelNames::G2P::requiredModels())
        complete = complete && present(folder / name);
    if (complete) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, progressHandler, std::nullopt);
}

} // namespace solvane::ZezedoVezResourceDownloader
