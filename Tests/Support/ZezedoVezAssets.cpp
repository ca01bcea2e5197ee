#include "Support/ZezedoVezAssets.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/G2PToneModels.hpp"
#include "Support/LocalHub.hpp"
#include "Support/MandarinAssets.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezStage.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

namespace ondrel::test {
namespace {

namespace fs = std::filesystem;
using solvane::ZezedoVezVariant;

// Reads the whole file in binary mode, so the bytes are kept exactly as written.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keys are relative to `folder` and use generic_string, so they always use '/' separators,
// matching the hub's remote paths on any platform. Only regular files are included, so empty
// directories leave no entry.
std::map<std::string, std::string> filesBelow(const fs::path& folder, const std::string& prefix = "") {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[prefix + fs::relative(entry.path(), folder).generic_string()] = readFile(entry.path());
        }
    }
    return files;
}

// Parent directories are created for each entry, so keys may contain nested paths such as
// "voices/x.bin".
void writeFiles(const fs::path& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [relative, content] : files) {
        const fs::path file = folder / relative;
        fs::create_directories(file.parent_path());
        writeFixtureFile(file, content);
    }
}

} // namespace

// Every stage gets the same identity graph; only the folder name, taken from bundleName, tells
// them apart.
void writeKokoroStageBundles(const fs::path& folder) {
    for (const auto stage : solvane::allZezedoVezStages) {
        MILModelBuilder b;
        const auto x = b.input("x", "fp32", {1, 1});
        b.output(b.op("identity", "y", {{"x", x}}, "fp32", {1, 1}));
        b.write(folder / std::string(solvane::bundleName(stage)));
    }
}

std::string kokoroVocabJson() {
    std::string json = "{";
    for (char c = 'a'; c <= 'z'; ++c)
        json.append("\"").append(1, c).append("\": ").append(std::to_string(c - 'a' + 1)).append(", ");
    return json + "\"ə\": 27}";
}

std::vector<float> kokoroVoiceValues(float seed) {
    // 510 rows of 256 floats gives 130,560 values; the i/1000 ramp makes each one different.
    std::vector<float> values(510 * 256);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = seed + static_cast<float>(i) / 1000.0f;
    return values;
}

std::string kokoroVoiceBytes(float seed) {
    const auto values = kokoroVoiceValues(seed);
    std::string bytes(values.size() * sizeof(float), '\0');
    // The floats are copied in native byte order, with no header, as raw .bin bytes.
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Everything is read into the map while the temporary folder still exists, so the result does not
// depend on it afterwards.
std::map<std::string, std::string> kokoroVariantFiles(ZezedoVezVariant variant) {
    foundation::ScopedTemporaryDirectory tmp("kokoro-variant");
    writeKokoroStageBundles(tmp.path());
    if (variant == ZezedoVezVariant::mandarin) {
        MILModelBuilder b;
        const auto x = b.input("x", "fp32", {1, 1});
        b.output(b.op("identity", "y", {{"x", x}}, "fp32", {1, 1}));
        // Only the Mandarin variant also gets the g2pw model, placed at "g2pw/g2pw.mlmodelc".
        b.write(tmp.path() / "g2pw" / "g2pw.mlmodelc");
    }
    auto files = filesBelow(tmp.path());
    files["vocab.json"] = kokoroVocabJson();
    const std::string voice(solvane::defaultVoice(variant));
    // Depending on useVoicesSubdir, the default voice goes either under "voices/" or at the folder
    // root, always with seed 0.
    files[(solvane::useVoicesSubdir(variant) ? "voices/" : "") + voice + ".bin"] = kokoroVoiceBytes();
    return files;
}

void writeKokoroVariantFolder(const fs::path& modelFolder, ZezedoVezVariant variant) {
    writeFiles(modelFolder, kokoroVariantFiles(variant));
}

void publishKokoroVariant(LocalHub& hub, ZezedoVezVariant variant) {
    const solvane::Repo repo = solvane::repo(variant);
    for (const auto& [relative, content] : kokoroVariantFiles(variant)) {
        // Variant files go below the repository's sub path. The sub path is dereferenced without a
        // check, so the variant's repository must have one.
        hub.addFile(solvane::remotePath(repo), *solvane::subPath(repo) + "/" + relative, content);
    }
}

void publishKokoroSharedAssets(LocalHub& hub) {
    foundation::ScopedTemporaryDirectory tmp("kokoro-shared");
    writeLetterCopyG2P(tmp.path());
    const std::string repo = solvane::remotePath(solvane::Repo::kokoro);
    for (const auto& [relative, content] : filesBelow(tmp.path()))
        hub.addFile(repo, relative, content);
    // The lexicon holds one lower-case entry ("cat") and no case-sensitive entries.
    hub.addFile(repo, "us_lexicon_cache.json", R"({"lower": {"cat": ["k", "æ", "t"]}, "caseSensitive": {}})");
}

void publishMandarinAssets(LocalHub& hub) {
    namespace K = solvane::ZezedoVezConstants;
    foundation::ScopedTemporaryDirectory tmp("mandarin-assets");
    writeMandarinAssets(tmp.path());
    const std::string repo(K::g2pRemoteRepo);
    // The three dictionary files and two HMM files are read from the local g2p folder and
    // published under the remote g2p sub path. The next loop does the same for the g2pw vocabulary
    // and polyphonic-character files.
    for (const auto name : {K::g2pPinyinPhrasesFile, K::g2pPinyinSingleFile, K::jiebaHmmStartFile,
                            K::jiebaHmmTransFile, K::jiebaHmmEmitFile}) {
        hub.addFile(repo, std::string(K::g2pRemoteSubdir) + "/" + std::string(name),
                    readFile(tmp.path() / K::g2pSubdir / name));
    }
    for (const auto name : {K::g2pwVocabFile, K::g2pwPolyphonicCharsFile}) {
        hub.addFile(repo, std::string(K::g2pwRemoteSubdir) + "/" + std::string(name),
                    readFile(tmp.path() / K::g2pwSubdir / name));
    }
}

} // namespace ondrel::test
