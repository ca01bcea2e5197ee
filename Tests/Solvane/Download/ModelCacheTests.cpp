/*
 * Exercises ModelCache and ModelHub on real folders inside a scoped temporary directory. The cases
 * cover which wanted names are missing from a repository folder and how a compiled model folder is
 * validated. They also cover how prepareFolders creates folders below a root while reporting the
 * first thing in the way, and which folders are removed by the cache-clearing calls, driven by XDG
 * variables.
 */
#include "Solvane/Shared/Download/ModelCache.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FileError.hpp"
#include "Support/StderrCapture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace solvane;

namespace {
// Creates parent folders, then writes the content as a regular file, which may be empty.
void touch(const fs::path& p, const std::string& content = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
}
} // namespace

TEST(ModelCache, PresenceAndValidation) {
    foundation::ScopedTemporaryDirectory tmp;
    const fs::path repo = tmp.path() / "repo";
    const ModelNames::NameSet wanted{"b.mlmodelc", "a.mlmodelc", "vocab.json", "sub/c.mlmodelc"};
    // A folder that does not exist: everything is missing, sorted.
    EXPECT_EQ(ModelCache::missingModels(repo, wanted),
              (std::vector<std::string>{"a.mlmodelc", "b.mlmodelc", "sub/c.mlmodelc", "vocab.json"}));
    // An empty wanted set gives an empty result even when the folder does not exist.
    EXPECT_TRUE(ModelCache::missingModels(repo, {}).empty());

    touch(repo / "b.mlmodelc"); // an empty file counts as present
    touch(repo / "sub/c.mlmodelc/coremldata.bin");
    touch(repo / "vocab.json", "{}");
    // sub/c.mlmodelc counts as present because its folder exists, even though only a file inside
    // it was created.
    EXPECT_EQ(ModelCache::missingModels(repo, wanted), std::vector<std::string>{"a.mlmodelc"});
    try {
        // Both z.json and a.mlmodelc are missing, and the error names a.mlmodelc.
        ModelCache::verifyModelsPresent(repo, {"z.json", "a.mlmodelc", "vocab.json"});
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(e.path(), "a.mlmodelc");
    }
    EXPECT_NO_THROW(ModelCache::verifyModelsPresent(repo, {"vocab.json", "b.mlmodelc"}));

    fs::create_directories(repo / "empty.mlmodelc");
    struct Case {
        std::string name;
        std::optional<FileError::Code> code;
        std::string message;
        fs::path errorPath;
    };
    // A folder holding coremldata.bin passes. A missing model is fileNoSuchFile. A plain file, or
    // a folder without coremldata.bin, is fileReadCorruptFile, and in the latter case the error
    // path points at the missing coremldata.bin.
    const std::vector<Case> cases{
        {"sub/c.mlmodelc", std::nullopt, "", {}},
        {"a.mlmodelc", FileError::Code::fileNoSuchFile, "Model file not found: a.mlmodelc", repo / "a.mlmodelc"},
        {"b.mlmodelc", FileError::Code::fileReadCorruptFile, "Model path is not a directory: b.mlmodelc", repo / "b.mlmodelc"},
        {"empty.mlmodelc", FileError::Code::fileReadCorruptFile, "Missing coremldata.bin in model: empty.mlmodelc",
         repo / "empty.mlmodelc/coremldata.bin"},
    };
    for (const auto& c : cases) {
        ondrel::test::StderrCapture capture;
        try {
            // The full path is checked, while the short name is the one that appears in the
            // message.
            ModelCache::validateCompiledModelLayout(repo / c.name, c.name);
            EXPECT_FALSE(c.code) << c.name;
        } catch (const FileError& e) {
            ASSERT_TRUE(c.code) << c.name;
            EXPECT_EQ(e.code(), *c.code);
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.path(), c.errorPath);
        }
        const auto lines = capture.finish();
        // The caller reports the error: nothing of it reaches standard error here.
        EXPECT_TRUE(lines.empty()) << lines.front();
    }
}

// Folders are made below the repository folder and nothing is ever removed: what blocks a folder (a file, a
// link that leads to no folder) is returned for its staged copy to replace; a link to a folder is written through.
TEST(ModelCache, PrepareFoldersRemovesNothingAndStaysInsideItsFolder) {
    foundation::ScopedTemporaryDirectory tmp;
    const fs::path root = tmp.path() / "models/repo";
    touch(tmp.path() / "outside/secret.txt", "keep");

    EXPECT_FALSE(ModelCache::prepareFolders(root / "a/b/c", root).has_value());
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));

    touch(root / "f/b", "blocking");
    fs::create_symlink(tmp.path() / "nowhere", root / "dangling");
    fs::create_symlink(tmp.path() / "outside/secret.txt", root / "to-file");
    fs::create_symlink(root / "loop", root / "loop");
    for (const char* blocked : {"f/b", "dangling", "to-file", "loop"}) {
        SCOPED_TRACE(blocked);
        // The returned blocker is the first component below root that is not a folder, whatever
        // lies beyond it. A self-referencing link counts as well.
        EXPECT_EQ(ModelCache::prepareFolders(root / blocked / "c/d", root).value_or(""), root / blocked);
        // The blocker is left as it was: no folder is made in its place.
        EXPECT_FALSE(fs::is_directory(fs::symlink_status(root / blocked)));
    }
    // "blocking" is 8 bytes, so the file's content survived.
    EXPECT_EQ(fs::file_size(root / "f/b"), 8u);

    // A link to a folder elsewhere is the user's: written through, never replaced.
    fs::create_directory_symlink(tmp.path() / "outside", root / "link");
    EXPECT_FALSE(ModelCache::prepareFolders(root / "link/deeper", root).has_value());
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "outside/deeper"));

    // Targets that leave the folder are refused before anything is touched.
    EXPECT_THROW(ModelCache::prepareFolders(root / "../../outside/secret.txt/x", root), std::invalid_argument);
    EXPECT_THROW(ModelCache::prepareFolders(tmp.path() / "elsewhere", root), std::invalid_argument);
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "outside/secret.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));

    // A plain file above the folder is never removed: the creation fails instead.
    touch(tmp.path() / "blocked", "x");
    // A blocker above root is not reported as an optional: creating root itself fails with a
    // filesystem error.
    EXPECT_THROW(ModelCache::prepareFolders(tmp.path() / "blocked/repo/x", tmp.path() / "blocked/repo"),
                 fs::filesystem_error);
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "blocked"));
}

TEST(ModelCache, ClearCaches) {
    foundation::ScopedTemporaryDirectory tmp;
    foundation::environment::ScopedOverride data("XDG_DATA_HOME", (tmp.path() / "data").string());
    foundation::environment::ScopedOverride cache("XDG_CACHE_HOME", (tmp.path() / "cache").string());
    // The default models folder is derived from XDG_DATA_HOME.
    EXPECT_EQ(ModelHub::defaultModelsDirectory(), tmp.path() / "data/Solvane/Models");
    touch(tmp.path() / "data/Solvane/Models" / folderName(Repo::vad) / "x");
    touch(tmp.path() / "data/Solvane/Models" / folderName(Repo::parakeetV2) / "y");
    touch(tmp.path() / "cache/solvane/lexicon.json");
    touch(tmp.path() / "cache/other/keep");
    // Only the named repository's folder goes; the other repository's folder stays.
    ModelHub::clearCache(Repo::vad, ModelHub::defaultModelsDirectory());
    EXPECT_FALSE(fs::exists(ModelHub::defaultModelsDirectory() / folderName(Repo::vad)));
    EXPECT_TRUE(fs::exists(ModelHub::defaultModelsDirectory() / folderName(Repo::parakeetV2)));
    ModelHub::clearCache(Repo::vad, ModelHub::defaultModelsDirectory()); // nothing there: no error
    // Removes the whole models folder and Solvane's folder under XDG_CACHE_HOME, while leaving
    // other entries in the cache directory.
    ModelHub::clearAllCaches();
    EXPECT_FALSE(fs::exists(tmp.path() / "data/Solvane/Models"));
    EXPECT_FALSE(fs::exists(tmp.path() / "cache/solvane"));
    EXPECT_TRUE(fs::exists(tmp.path() / "cache/other/keep"));
}
