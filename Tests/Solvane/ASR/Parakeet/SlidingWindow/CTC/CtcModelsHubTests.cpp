// The CTC models fetched through the catalogue from the loopback hub: nothing fetched when the folder is
// complete, everything again when forced or when the vocabulary is missing, and the catalogue's folder used
// whatever folder name the caller gives.
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyCtcTokens.hpp"
#include "Solvane/Repo.hpp"
#include "Support/LogCapture.hpp"
#include "Support/MILModelBuilder.hpp"

#include "TokenizerFixture.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;

// Fixture over the loopback hub: each test publishes one repository's files to the hub, then
// drives CtcModels against folders under the fixture's temporary directory.
class CtcModelsHubTest : public ondrel::test::HubTest {
  protected:
    // Builds a bundle on disk and registers each regular file with the hub under the repository's
    // remote path, so the hub serves the same layout that a download writes back. When the
    // repository has a sub-path, every file name is prefixed with it and a slash.
    void publish(Repo repo) {
        const fs::path bundle = tmp.path() / "published";
        for (const char* name : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}) {
            ondrel::test::MILModelBuilder b;
            auto x = b.input("x", "fp32", {1, 4});
            b.output(b.op("relu", "y", {{"x", x}}, "fp32", {1, 4}));
            b.write(bundle / name);
        }
        // Three entries, which is why the loaded vocabularies below have size 3.
        write(bundle / "vocab.json", R"({"0": "\u2581a", "1": "b", "2": "c"})");
        // The tokenizer lets loadWithCtcTokens turn term texts into the ids listed in
        // TokenizerFixture.hpp.
        ondrel::test::writeTokenizer(bundle);
        const std::string prefix = subPath(repo) ? *subPath(repo) + "/" : "";
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            // Directories are skipped: a folder exists on the hub only through the files inside
            // it.
            if (!entry.is_regular_file()) continue;
            hub.addFile(remotePath(repo), prefix + fs::relative(entry.path(), bundle).generic_string(),
                        read(entry.path()));
        }
    }
    fs::path models() const { return tmp.path() / "Models"; }
};

TEST_F(CtcModelsHubTest, DownloadFetchesOnlyWhatIsMissing) {
    publish(Repo::parakeetCtc110m);
    const fs::path folder = models() / folderName(Repo::parakeetCtc110m);
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m), folder);
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    // Any path counts, and the first download into an empty folder must fetch something.
    EXPECT_GT(hub.requestCount("/"), 0u);

    // Resets the request count, so the next check sees only the second download's requests.
    hub.clearLog();
    {
        ondrel::test::LogCapture log;
        CtcModels::download(folder, CtcModelVariant::ctc110m);
        EXPECT_EQ(hub.requestCount("/"), 0u);
        EXPECT_TRUE(
            log.contains(AppLogger::Level::info, "CTC models already present at: " + folder.string()));
    }

    // Removing only the vocabulary makes the folder incomplete, so the next download fetches again
    // even though both models are still there.
    fs::remove(folder / "vocab.json");
    CtcModels::download(folder, CtcModelVariant::ctc110m);
    EXPECT_GT(hub.requestCount("/"), 0u);
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));

    hub.clearLog();
    // The hub never served this file, so its absence afterwards shows that a forced download
    // empties the folder rather than writing over it.
    write(folder / "stale.txt", "left from before");
    CtcModels::download(folder, CtcModelVariant::ctc110m, true);
    EXPECT_GT(hub.requestCount("/"), 0u);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));

    // Forced with nothing there fetches without error.
    fs::remove_all(folder);
    CtcModels::download(folder, CtcModelVariant::ctc110m, true);
    EXPECT_TRUE(CtcModels::modelsExist(folder));
}

TEST_F(CtcModelsHubTest, LoadingUsesTheCataloguesFolderAndTheDefaultOne) {
    publish(Repo::parakeetCtc06b);
    Env dataHome{"XDG_DATA_HOME", tmp.path().string()};
    // With no folder given, the models go to the default directory under XDG_DATA_HOME, which is
    // set here to the temporary directory.
    const CtcModels models = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc06b);
    const fs::path expected = tmp.path() / "Solvane" / "Models" / folderName(Repo::parakeetCtc06b);
    EXPECT_TRUE(CtcModels::modelsExist(expected));
    EXPECT_EQ(models.vocabulary.size(), 3u);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);

    // A folder of another name stands for the repository's folder beside it: present, so nothing is fetched,
    // and the vocabulary comes from beside the models.
    hub.clearLog();
    const fs::path other = expected.parent_path() / "my-ctc";
    // download returns the catalogue's folder, not the one asked for, and creates nothing at the
    // given path.
    EXPECT_EQ(CtcModels::download(other, CtcModelVariant::ctc06b), expected);
    const CtcModels again = CtcModels::load(other, CtcModelVariant::ctc06b);
    EXPECT_EQ(again.vocabulary, models.vocabulary);
    EXPECT_EQ(hub.requestCount("/"), 0u);
    EXPECT_FALSE(fs::exists(other));

    // Written with a trailing separator, the folder still stands for its sibling, not for a folder inside it.
    for (const std::string& spelled :
         {other.string() + "/", expected.string() + "/", other.string() + "/./"}) {
        SCOPED_TRACE(spelled);
        EXPECT_EQ(CtcModels::download(spelled, CtcModelVariant::ctc06b), expected);
        EXPECT_EQ(CtcModels::load(spelled, CtcModelVariant::ctc06b).vocabulary, models.vocabulary);
    }
    // No spelling caused a fetch, since each one resolved to the folder already filled.
    EXPECT_EQ(hub.requestCount("/"), 0u);
}

TEST_F(CtcModelsHubTest, VocabularyTermsGetTheirCtcTokenIds) {
    publish(Repo::parakeetCtc110m);
    Env dataHome{"XDG_DATA_HOME", tmp.path().string()};
    const fs::path file = tmp.path() / "vocab.json";
    write(file, R"({"terms": [{"text": "AB C", "aliases": ["abc"], "tokenIds": [1, 2], "ctcTokenIds": [9],
                               "minSimilarity": 0.8, "weight": 2}, {"text": "c"}]})");
    const auto loaded = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
    ASSERT_EQ(loaded.vocab.terms.size(), 2u);
    const CustomVocabularyTerm& first = loaded.vocab.terms[0];
    // The file's tokenIds and ctcTokenIds are not kept. The expected term has no tokenIds, and its
    // CTC ids come from the tokenizer: lowercased "AB C" gives "▁ab" 7 and "▁c" 8, and "c" gives
    // 8.
    EXPECT_EQ(first, (CustomVocabularyTerm{"AB C", 2.0f, std::vector<std::string>{"abc"}, std::nullopt,
                                           std::vector<std::int64_t>{7, 8}, 0.8f}));
    EXPECT_EQ(loaded.vocab.terms[1].ctcTokenIds(), (std::vector<std::int64_t>{8}));
    // The loaded models are the CTC models fetched into the default directory, with the published
    // three-entry vocabulary.
    EXPECT_EQ(loaded.models.vocabulary.size(), 3u);
}

} // namespace
} // namespace solvane
