// checkMandarinAsset (declared in MandarinPinyinDict.hpp): each asset parsed by its own loader.
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinJiebaHmmTables.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"

#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/Text.hpp"

#include <stdexcept>

namespace solvane {

namespace {

// A parse failure of a file that was read, with the file named.
class AssetFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Each file is parsed with the loader that owns its format, and the result is thrown away; only a
// throw matters. A file name that matches no branch is only read and checked for being non-empty.
void parseAsset(const std::filesystem::path& path, std::string_view fileName) {
    namespace K = ZezedoVezConstants;
    const std::vector<std::uint8_t> bytes = readMandarinAssetFile(path, fileName);
    // An empty file is rejected before any format parser runs.
    if (bytes.empty()) throw AssetFormatError("empty file");
    if (fileName == K::g2pPinyinSingleFile) {
        MandarinPinyinDict::parseSingles(bytes);
    } else if (fileName == K::g2pPinyinPhrasesFile) {
        MandarinPinyinDict::parsePhrases(bytes);
    } else if (fileName == K::jiebaHmmStartFile || fileName == K::jiebaHmmTransFile ||
               fileName == K::jiebaHmmEmitFile) {
        // Each table beside well-formed stand-ins for the other two: the tables' own parser judges this one.
        const std::vector<std::uint8_t> start(16), trans(64), emit(20);
        // The tables are built and discarded. Only the span for the file under check holds disk
        // bytes; the other two are zero-filled buffers.
        MandarinJiebaHmmTables(fileName == K::jiebaHmmStartFile ? std::span(bytes) : std::span(start),
                               fileName == K::jiebaHmmTransFile ? std::span(bytes) : std::span(trans),
                               fileName == K::jiebaHmmEmitFile ? std::span(bytes) : std::span(emit));
    } else if (fileName == K::g2pwVocabFile) {
        // Reads the file again by path, so the tokenizer's own UTF-8, empty-file and special-token
        // checks all apply.
        MandarinBertTokenizer::load(path);
    } else if (fileName == K::g2pwPolyphonicCharsFile) {
        const std::string text(bytes.begin(), bytes.end());
        if (!foundation::text::isValidUtf8(text)) throw AssetFormatError("not valid UTF-8");
        // A catalog that parses but holds no labels is rejected too.
        if (MandarinPolyphoneCatalog(text).labels.empty()) throw AssetFormatError("no polyphone entries");
    }
}

} // namespace

// The FileReadError handler comes first, so read failures pass through unchanged. Every other
// standard exception is rewrapped, for example "<path> is not a valid <fileName>: empty file".
void checkMandarinAsset(const std::filesystem::path& path, std::string_view fileName) {
    try {
        parseAsset(path, fileName);
    } catch (const foundation::FileReadError&) {
        throw; // already names the file
    } catch (const std::exception& fault) {
        throw std::runtime_error(path.string() + " is not a valid " + std::string(fileName) + ": " + fault.what());
    }
}

} // namespace solvane
