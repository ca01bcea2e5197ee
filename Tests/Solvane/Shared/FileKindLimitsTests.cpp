// Every kind of file the package reads from a model folder or a path it is given, through its own loader, as a
// damaged folder would hand it over: a link to /dev/zero, a file one byte over the kind's limit (sparse, so
// the test writes nothing) and an empty file. Each ends in an error naming the file, none reads the file
// through. (An empty RTTM and an empty custom vocabulary are valid: no speech, no terms; an empty ARPA model
// is a model without words.)
#include "Platform/Foundation/JsonFile.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Solvane/Diarizer/Core/RTTM.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Solvane/TTS/Shared/LexiconAssetCache.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezVocab.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezVoicePack.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace solvane {
namespace {

namespace fs = std::filesystem;

struct FileKind {
    std::string name; // the file's name in its folder
    std::uint64_t limit;
    bool emptyIsRefused;
    std::function<void(const fs::path&)> load;
};

std::vector<FileKind> fileKinds() {
    const auto mandarin = [](const std::string& name, std::uint64_t limit) {
        return FileKind{name, limit, true, [name](const fs::path& p) { checkMandarinAsset(p, name); }};
    };
    return {
        {"vocab.json", 1 << 20, true, [](const fs::path& p) { ZezedoVezVocab::load(p); }},
        {"tokens.json", 16 << 20, true, [](const fs::path& p) { Tokenizer{p}; }},
        {"metadata.json", 1 << 20, true, [](const fs::path& p) { NemotronStreamingConfig::fromMetadata(p); }},
        {"us_lexicon_cache.json", LexiconAssetCache::maxFileBytes, true, LexiconAssetCache::checkFile},
        {"plda-parameters.json", foundation::kDefaultMaxFileBytes, true,
         [](const fs::path& p) { foundation::json::parseFile(p); }},
        {"M1.json", 16 << 20, true, [](const fs::path& p) { Supertonic3VoiceStyle::load(p); }},
        {"af_bella.bin", ZezedoVezVoicePack::byteCount, true, [](const fs::path& p) { ZezedoVezVoicePack::load(p); }},
        mandarin("pinyin_single.bin", 8 << 20),
        mandarin("pinyin_phrases.bin", 64 << 20),
        mandarin("jieba_hmm_start.bin", 16),
        mandarin("jieba_hmm_emit.bin", 8 << 20),
        mandarin("vocab.txt", 4 << 20),
        mandarin("POLYPHONIC_CHARS.txt", 4 << 20),
        {"marius.safetensors", PocketTtsConstantsLoader::maxVoiceFileBytes, true,
         [](const fs::path& p) { PocketTtsConstantsLoader::loadVoiceFile(p, "marius"); }},
        {"bos_before_voice.bin", PocketTtsConstantsLoader::bosBeforeVoiceBytes, true,
         [](const fs::path& p) { PocketTtsConstantsLoader::loadBosBeforeVoiceFile(p); }},
        {"spot.txt", 16 << 20, false, [](const fs::path& p) { CustomVocabularyContext::loadVocabularyFile(p); }},
        {"reference.rttm", 256 << 20, false, [](const fs::path& p) { RTTM::read(p); }},
        {"words.arpa", 2048ULL << 20, false, [](const fs::path& p) { ARPALanguageModel::load(p); }},
    };
}

TEST(FileKindLimits, LinksToDevicesOversizedAndEmptyFilesEndInAnErrorNamingTheFile) {
    foundation::ScopedTemporaryDirectory dir("file-kinds");
    const std::vector<std::pair<std::string, std::function<void(const fs::path&, const FileKind&)>>> damages{
        {"a link to /dev/zero", [](const fs::path& p, const FileKind&) { fs::create_symlink("/dev/zero", p); }},
        {"one byte over the limit",
         [](const fs::path& p, const FileKind& kind) {
             std::ofstream(p, std::ios::binary) << "{";
             fs::resize_file(p, kind.limit + 1); // sparse: nothing is written
         }},
        {"empty", [](const fs::path& p, const FileKind&) { std::ofstream(p, std::ios::binary).flush(); }},
    };
    for (const FileKind& kind : fileKinds()) {
        for (const auto& [damageName, damage] : damages) {
            SCOPED_TRACE(kind.name + ", " + damageName);
            if (damageName == "empty" && !kind.emptyIsRefused) continue;
            const fs::path file = dir.path() / kind.name;
            fs::remove(file);
            damage(file, kind);
            try {
                kind.load(file);
                ADD_FAILURE() << "loaded";
            } catch (const std::exception& error) {
                EXPECT_NE(std::string(error.what()).find(file.filename().string()), std::string::npos)
                    << error.what();
            }
        }
    }
}

} // namespace
} // namespace solvane
