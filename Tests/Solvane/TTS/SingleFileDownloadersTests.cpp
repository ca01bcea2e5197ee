// Every downloader of single files (Kokoro voice packs, the Mandarin dictionary, HMM and polyphone files, the
// English lexicon, PocketTTS voices and bos_before_voice.bin) against a hostile hub: a body of 3 GB with and
// without a length, an HTML page, a file of the wrong size and garbage. Each is refused with the transfer cut at
// the kind's limit and nothing kept, neither the file nor its partial, as the hub's fault naming the file as it
// would be kept; a good answer afterwards is kept. A cached
// file that fails its check is fetched again, or refused naming the file when fetching is off.
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/Repo.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Shared/Download/FetchSource.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezResourceDownloader.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Support/MandarinAssets.hpp"
#include "Support/PocketTtsFixtures.hpp"
#include "Support/ZezedoVezAssets.hpp"

#include <functional>

namespace solvane {
namespace {

namespace fs = std::filesystem;
namespace K = ZezedoVezConstants;
using ondrel::test::LocalHub;

struct Downloader {
    std::string name;
    std::string repo, path;  // where the hub serves the file
    fs::path destination;    // where it is kept
    std::string good, wrongSize;
    std::uint64_t limit;     // the kind's limit
    std::function<bool()> run; // true when the downloader reports the file in place
};

struct Answer {
    std::string name;
    std::function<LocalHub::Fault(const Downloader&)> fault;
};

class SingleFileDownloadersTest : public ondrel::test::HubTest {
  protected:
    fs::path models() const { return tmp.path() / "Models"; }

    std::vector<Downloader> downloaders() {
        const fs::path english = models() / folderName(Repo::zezedoVez);
        const fs::path mandarin = models() / folderName(Repo::zezedoVezZh);
        const fs::path pocket = PocketTtsResourceDownloader::repositoryFolder(tmp.path()) / "v2" / "english";
        const auto bytes = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
        const std::string voice = ondrel::test::kokoroVoiceBytes();
        const std::string pocketVoice = bytes(ondrel::test::pocketTtsVoiceBytes(ondrel::test::pocketTtsVoiceLayers(2, 3)));
        const std::string lexicon = R"({"lower": {"cat": ["k", "æ", "t"]}, "caseSensitive": {}})";
        const std::string bos(4096, '\0');
        const auto mandarinFile = [&](std::string_view sub, std::string_view local) {
            return HubTest::read(mandarinAssets_.path() / std::string(sub == K::g2pRemoteSubdir ? K::g2pSubdir : K::g2pwSubdir) /
                                 std::string(local));
        };
        const std::string single = mandarinFile(K::g2pRemoteSubdir, K::g2pPinyinSingleFile);
        const std::string emit = mandarinFile(K::g2pRemoteSubdir, K::jiebaHmmEmitFile);
        const std::string vocab = mandarinFile(K::g2pwRemoteSubdir, K::g2pwVocabFile);
        const std::string zh(K::g2pRemoteRepo);
        const std::string assets = std::string(K::g2pRemoteSubdir) + "/", g2pw = std::string(K::g2pwRemoteSubdir) + "/";
        return {
            {"Kokoro voice pack", remotePath(Repo::zezedoVez), "ane-en/af_bella.bin", english / "af_bella.bin",
             voice, voice + "1234", 522240,
             [=, this] {
                 return ZezedoVezResourceDownloader::ensureVoicePack("af_bella", english, ZezedoVezVariant::english) ==
                        english / "af_bella.bin";
             }},
            {"pinyin_single.bin", zh, assets + "pinyin_single.bin", mandarin / "g2p" / "pinyin_single.bin", single,
             single + "\x01", 8ULL << 20,
             [=, this] { return ZezedoVezResourceDownloader::ensureMandarinG2P(mandarin) == mandarin / "g2p"; }},
            {"jieba_hmm_emit.bin", zh, assets + "jieba_hmm_emit.bin", mandarin / "g2p" / "jieba_hmm_emit.bin", emit,
             emit + "1234", 8ULL << 20,
             [=, this] { return ZezedoVezResourceDownloader::ensureMandarinJiebaHmm(mandarin).has_value(); }},
            {"g2pW vocab.txt", zh, g2pw + "vocab.txt", mandarin / "g2pw" / "vocab.txt", vocab, "\xFF" + vocab,
             4ULL << 20,
             [=, this] { return ZezedoVezResourceDownloader::ensureMandarinG2pw(mandarin).has_value(); }},
            {"us_lexicon_cache.json", remotePath(Repo::kokoro), "us_lexicon_cache.json",
             models() / folderName(Repo::kokoro) / "us_lexicon_cache.json", lexicon, lexicon + "}", 64ULL << 20,
             [=, this] { return ZezedoVezResourceDownloader::ensureEnglishLexicon(models()).has_value(); }},
            {"PocketTTS voice", remotePath(Repo::pocketTts), "v2/english/constants_bin/marius.safetensors",
             pocket / "constants_bin" / "marius.safetensors", pocketVoice, pocketVoice.substr(0, pocketVoice.size() - 4),
             64ULL << 20,
             [=, this] {
                 return PocketTtsResourceDownloader::ensureVoice("marius", PocketTtsLanguage::english, pocket)
                     .cacheSnapshot.has_value();
             }},
            {"bos_before_voice.bin", remotePath(Repo::pocketTts), "v2/english/constants_bin/bos_before_voice.bin",
             pocket / "constants_bin" / "bos_before_voice.bin", bos, bos + "1234", 4096,
             [=, this] {
                 PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage::english, tmp.path(),
                                                           PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
                 return PocketTtsConstantsLoader::loadBosBeforeVoiceIfPresent(pocket / "constants_bin").has_value();
             }},
        };
    }

    // Every file of the Mandarin assets and a complete PocketTTS pack but bos_before_voice.bin are on the hub or
    // on disk, so each downloader fetches only the file under test.
    void publishTheRest() {
        ondrel::test::publishMandarinAssets(hub);
        ondrel::test::publishKokoroSharedAssets(hub);
        ondrel::test::writeMandarinAssets(mandarinAssets_.path());
        const fs::path pocket = PocketTtsResourceDownloader::repositoryFolder(tmp.path()) / "v2" / "english";
        for (const auto& entry : ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16,
                                                                        PocketTtsModelPlacement::gpu))
            write(pocket / entry / "model.mil", "x");
        // The polyphone model comes only with the repository download.
        write(models() / folderName(Repo::zezedoVezZh) / "g2pw" / "g2pw.mlmodelc" / "model.mil", "program");
    }

    foundation::ScopedTemporaryDirectory mandarinAssets_;
};

std::vector<Answer> hostileAnswers() {
    const auto flood = [](bool withLength) {
        return [withLength](const Downloader&) {
            LocalHub::Fault f;
            f.flood = 3ULL << 30; // 3 GB
            f.floodLength = withLength;
            return f;
        };
    };
    return {
        {"3 GB with Content-Length", flood(true)},
        {"3 GB without a length", flood(false)},
        {"an HTML page", [](const Downloader&) {
             return LocalHub::Fault::answer(200, "<!DOCTYPE html><html><body>Not here</body></html>", "text/html");
         }},
        {"the wrong size", [](const Downloader& d) {
             return LocalHub::Fault::answer(200, d.wrongSize, "application/octet-stream");
         }},
        {"garbage", [](const Downloader&) { return LocalHub::Fault::answer(200, "PWN!", "application/octet-stream"); }},
    };
}

bool hasPartial(const fs::path& destination) {
    return fs::exists(fs::symlink_status(destination.string() + ".partial"));
}

TEST_F(SingleFileDownloadersTest, HostileAnswersAreCutAtTheLimitAndNothingIsKept) {
    publishTheRest();
    for (const auto& d : downloaders()) {
        hub.addFile(d.repo, d.path, d.good);
        const std::string served = LocalHub::resolvePath(d.repo, d.path);
        for (const auto& answer : hostileAnswers()) {
            SCOPED_TRACE(d.name + ", " + answer.name);
            hub.clearLog();
            hub.pushFault(served, answer.fault(d));
            bool inPlace = false;
            try {
                inPlace = d.run();
            } catch (const std::exception& error) {
                // The hub's fault (so a command names the repository and the file, status 3), the file named
                // as it would be kept and never by its temporary name.
                const std::string what = error.what();
                EXPECT_TRUE(fetchSource(std::current_exception()).has_value()) << what;
                EXPECT_EQ(what.find(".partial"), std::string::npos) << what;
            }
            EXPECT_FALSE(inPlace);
            EXPECT_FALSE(fs::exists(fs::symlink_status(d.destination)));
            EXPECT_FALSE(hasPartial(d.destination));
            // What was read is bounded by the limit (plus what the sockets held), not by the body.
            EXPECT_LE(hub.bytesServed(served), d.limit + (16ULL << 20));
        }
        SCOPED_TRACE(d.name);
        EXPECT_TRUE(d.run());
        EXPECT_EQ(read(d.destination), d.good);
        EXPECT_FALSE(hasPartial(d.destination));
    }
}

TEST_F(SingleFileDownloadersTest, ACachedFileThatFailsItsCheckIsFetchedAgainOrRefusedOffline) {
    publishTheRest();
    for (const auto& d : downloaders()) {
        SCOPED_TRACE(d.name);
        hub.addFile(d.repo, d.path, d.good);
        const std::string served = LocalHub::resolvePath(d.repo, d.path);
        EXPECT_TRUE(d.run()); // the files fetched beside it are in place
        for (const std::string& damage : {std::string(), std::string("PWN!"), d.wrongSize}) {
            write(d.destination, damage);
            HFClient::setOfflineMode(true);
            try {
                EXPECT_FALSE(d.run());
            } catch (const std::exception& error) {
                EXPECT_NE(std::string(error.what()).find(d.destination.filename().string()), std::string::npos)
                    << error.what();
            }
            EXPECT_EQ(read(d.destination), damage); // left for the user to see
            HFClient::setOfflineMode(false);
            hub.clearLog();
            EXPECT_TRUE(d.run());
            EXPECT_EQ(read(d.destination), d.good);
            EXPECT_EQ(hub.requestCount(served), 1u);
        }
        hub.clearLog();
        EXPECT_TRUE(d.run()); // a good cached file costs no request
        EXPECT_EQ(hub.requestCount(served), 0u);
    }
}

} // namespace
} // namespace solvane
