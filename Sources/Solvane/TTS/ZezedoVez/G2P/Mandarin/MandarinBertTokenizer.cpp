/*
 * load splits the vocabulary into lines numbered from 0. The constructor keys each token through
 * mandarinTextKey and looks up the four special ids. encode keys every character the same way, so
 * lookups match whatever normalization form the input uses.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinBertTokenizer.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinTextKey.hpp"

#include <algorithm>
#include <stdexcept>

namespace solvane {

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocabIn) {
    // Tokens that share a key after normalization collapse to one entry.
    for (auto& [token, id] : vocabIn)
        vocab[mandarinTextKey(token)] = id;
    const auto special = [&](const char* token) {
        const auto found = vocab.find(token);
        if (found == vocab.end()) throw LoadError::missingSpecialToken(token);
        return found->second;
    };
    // The checks run in this order, so the first missing token is the one named.
    clsId = special("[CLS]");
    sepId = special("[SEP]");
    padId = special("[PAD]");
    unkId = special("[UNK]");
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
    const auto bytes = readMandarinAssetFile(vocabURL);
    const std::string text(bytes.begin(), bytes.end());
    if (!foundation::text::isValidUtf8(text)) {
        throw std::runtime_error("BERT vocab at " + vocabURL.string() + " is not valid UTF-8");
    }
    if (text.empty()) throw LoadError::emptyVocab(vocabURL);
    std::unordered_map<std::string, std::int32_t> vocab;
    std::int32_t id = 0;
    std::size_t at = 0;
    // find returns npos for the last piece, and min turns it into the text's end. Example:
    // "a\nb\n" gives a→0 and b→1, then stops at the empty piece. In "a\n\nb" the empty middle line
    // still takes id 1.
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const bool last = end == text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // A CRLF line ending loses its carriage return before keying.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The empty piece after a final line feed is not a line.
        if (last && line.empty()) break;
        vocab[mandarinTextKey(line)] = id++;
    }
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             int maxLength) const {
    if (maxLength < 2)
        throw std::invalid_argument("MandarinBertTokenizer.encode: maxLength must be at least 2");
    // With maxLength 512, at most 510 characters are kept, and the rest are dropped with no error.
    const std::size_t kept = std::min(chars.size(), static_cast<std::size_t>(maxLength - 2));
    Encoded out;
    out.inputIds.reserve(static_cast<std::size_t>(maxLength));
    out.inputIds.push_back(clsId);
    for (std::size_t i = 0; i < kept; ++i) {
        // The position is recorded before the push, so the first character maps to 1, just after
        // [CLS].
        out.tokenPositionForChar.push_back(out.inputIds.size());
        const auto found = vocab.find(mandarinTextKey(chars[i]));
        out.inputIds.push_back(found == vocab.end() ? unkId : found->second);
    }
    out.inputIds.push_back(sepId);
    // The mask covers [CLS], the kept characters and [SEP]. Padding then appends padId to the ids
    // and 0 to the mask.
    out.attentionMask.assign(out.inputIds.size(), 1);
    out.inputIds.resize(static_cast<std::size_t>(maxLength), padId);
    out.attentionMask.resize(static_cast<std::size_t>(maxLength), 0);
    out.tokenTypeIds.assign(static_cast<std::size_t>(maxLength), 0);
    return out;
}

} // namespace solvane
