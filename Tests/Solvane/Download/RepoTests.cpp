/*
 * Checks the Repo enumeration's naming functions against one another across allRepos: rawValue,
 * name, remotePath, subPath and folderName. A raw value is the fixed owner prefix plus the name,
 * and it parses back only with its exact case. For a case without a sub path the raw value equals
 * remotePath; for most cases with one it is remotePath, a slash and the sub path. Variants sharing
 * one remote repository are told apart by sub path and folder, and hashing keeps every case
 * distinct.
 */
#include "Solvane/Repo.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_set>

using namespace solvane;

TEST(Repo, RawValuesRoundTripAndFollowTheNamingRules) {
    std::set<std::string> folders;
    int withSubPath = 0;
    // Every case must round-trip through RepoFromRawValue. The bare name and an upper-cased raw
    // value must both fail to parse, so matching is exact and case-sensitive.
    for (const Repo repo : allRepos) {
        const std::string raw = rawValue(repo);
        SCOPED_TRACE(raw);
        EXPECT_EQ(RepoFromRawValue(raw), repo);
        EXPECT_EQ(raw, "Kelvaro/" + name(repo));
        EXPECT_EQ(RepoFromRawValue(name(repo)), std::nullopt); // without the owner
        std::string upper = raw;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(RepoFromRawValue(upper), std::nullopt);
        // insert().second is false on a repeat, which flags two cases mapped to one folder.
        EXPECT_TRUE(folders.insert(folderName(repo)).second) << "duplicate folder " << folderName(repo);
        EXPECT_EQ(remotePath(repo).rfind("Kelvaro/", 0), 0u);
        if (const auto sub = subPath(repo)) {
            ++withSubPath;
            // remotePath plus a slash must prefix the raw value. The three nemotronStreaming cases
            // skip the stricter exact-match check because their sub path is not the name's last
            // part, as FolderRules shows.
            EXPECT_EQ(remotePath(repo) + "/", raw.substr(0, remotePath(repo).size() + 1));
            const bool nemotron = repo == Repo::nemotronStreaming2240 || repo == Repo::nemotronStreaming1120 ||
                                  repo == Repo::nemotronStreaming560;
            if (!nemotron) {
                EXPECT_EQ(raw, remotePath(repo) + "/" + *sub);
            }
        } else {
            EXPECT_EQ(remotePath(repo), raw);
        }
        // No folder name may contain "..", so none can refer to a parent directory.
        EXPECT_EQ(folderName(repo).find("..") , std::string::npos);
    }
    // The counts pin the table: 32 cases, 15 with a sub path, from vad to supertonic3. Adding a
    // case means updating these numbers.
    EXPECT_EQ(allRepos.size(), 32u);
    EXPECT_EQ(withSubPath, 15);
    EXPECT_EQ(allRepos.front(), Repo::vad);
    EXPECT_EQ(allRepos.back(), Repo::supertonic3);
}

// Within each group every case shares the first case's remote path but has its own folder.
TEST(Repo, SharedRepositoriesGroupTheirVariants) {
    const std::vector<std::vector<Repo>> groups{
        {Repo::parakeetEou160, Repo::parakeetEou320, Repo::parakeetEou1280},
        {Repo::nemotronStreaming2240, Repo::nemotronStreaming1120, Repo::nemotronStreaming560},
        {Repo::lseendAmi, Repo::lseendCallHome, Repo::lseendDihard2, Repo::lseendDihard3},
        {Repo::kokoro, Repo::zezedoVez, Repo::zezedoVezZh, Repo::zezedoVezJa},
    };
    std::set<std::string> remotes;
    for (const auto& group : groups) {
        std::set<std::string> subs, folders;
        for (Repo r : group) {
            EXPECT_EQ(remotePath(r), remotePath(group.front()));
            if (subPath(r)) subs.insert(*subPath(r));
            folders.insert(folderName(r));
        }
        EXPECT_EQ(folders.size(), group.size());
        remotes.insert(remotePath(group.front()));
    }
    EXPECT_EQ(remotes.size(), 4u);
    // Every other case has a repository of its own.
    std::map<std::string, int> uses;
    for (Repo r : allRepos) ++uses[remotePath(r)];
    // uses has one key per distinct remote path. The groups hold 3+3+4+4 = 14 cases on 4 shared
    // paths, and each of the other 32 - 14 = 18 cases adds a path of its own.
    EXPECT_EQ(uses.size(), 4u + (32u - 14u));

    // kokoro: no sub path, a folder of its own that is not the parent of the Neural Engine folders.
    EXPECT_FALSE(subPath(Repo::kokoro));
    // kokoro's folder followed by a slash must not prefix zezedoVez's folder, and zezedoVez's
    // folder equals its name.
    EXPECT_NE(folderName(Repo::zezedoVez).rfind(folderName(Repo::kokoro) + "/", 0), 0u);
    EXPECT_EQ(folderName(Repo::zezedoVez), name(Repo::zezedoVez));
    // The Neural Engine folders share one parent named after the repository.
    EXPECT_EQ(folderName(Repo::zezedoVezZh).substr(0, folderName(Repo::zezedoVezZh).find('/')),
              remotePath(Repo::kokoro).substr(8));
}

TEST(Repo, FolderRules) {
    // The CTC models keep the format suffix; the TDT models lose it.
    EXPECT_NE(folderName(Repo::parakeetCtc110m).find("-coreml"), std::string::npos);
    EXPECT_NE(folderName(Repo::parakeetCtc06b).find("-coreml"), std::string::npos);
    EXPECT_EQ(folderName(Repo::parakeetV3).find("-coreml"), std::string::npos);
    EXPECT_EQ(folderName(Repo::parakeetV2).find("-coreml"), std::string::npos);
    EXPECT_EQ(folderName(Repo::parakeetV3) + "-coreml", name(Repo::parakeetV3));
    // Family folders: two levels, one parent per family.
    for (Repo r : {Repo::parakeetEou160, Repo::nemotronStreaming560, Repo::lseendAmi, Repo::cohereTranscribeCoreml}) {
        const auto f = folderName(r);
        EXPECT_EQ(std::count(f.begin(), f.end(), '/'), 1) << f;
    }
    EXPECT_EQ(folderName(Repo::lseendAmi).substr(0, folderName(Repo::lseendAmi).find('/')),
              folderName(Repo::lseendDihard3).substr(0, folderName(Repo::lseendDihard3).find('/')));
    // The English Nemotron sub path is a longer folder, not the last component of the name.
    const auto n = name(Repo::nemotronStreaming560);
    const auto sub = *subPath(Repo::nemotronStreaming560);
    // For nemotronStreaming560, the last slash-separated part of the name differs from the sub
    // path, yet the sub path still contains 560.
    EXPECT_NE(n.substr(n.rfind('/') + 1), sub);
    EXPECT_NE(sub.find("560"), std::string::npos);
    // Explicit folders have one level; the two-level sub paths exist.
    EXPECT_EQ(folderName(Repo::styletts2).find('/'), std::string::npos);
    // styletts2 has a flat folder even though its sub path, like lseendAmi's, has two levels.
    for (Repo r : {Repo::styletts2, Repo::lseendAmi}) {
        const std::string sub2 = *subPath(r);
        EXPECT_EQ(std::count(sub2.begin(), sub2.end(), '/'), 1) << sub2;
    }
}

// Inserting every case plus a second vad leaves 32 elements, so std::hash<Repo> with equality
// separates all cases and merges repeats.
TEST(Repo, HashingFollowsTheCase) {
    std::unordered_set<Repo> set(allRepos.begin(), allRepos.end());
    set.insert(Repo::vad);
    EXPECT_EQ(set.size(), 32u);
}
