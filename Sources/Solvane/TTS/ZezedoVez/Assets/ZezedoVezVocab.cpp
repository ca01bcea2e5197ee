/*
 * Loads the phoneme vocabulary, a JSON object that maps single characters to integer ids, and
 * turns phoneme text into the id sequence the model takes. Keys and looked-up characters are both
 * NFC-normalized, so composed and decomposed forms of a character match. encode() wraps the ids in
 * BOS and EOS and drops characters that have no id. It fails when most phoneme letters lack one.
 */
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezVocab.hpp"

#include "Platform/Foundation/JsonFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

#include <algorithm>
#include <limits>

namespace solvane {

namespace {

// The value as a 32-bit id, or nothing for non-integers and integers out of range.
std::optional<std::int32_t> int32Id(const foundation::Json& value) {
    // Unsigned is tested first, since such a value also reports as an integer but may exceed
    // int64. For example, 3000000000 gives nothing, -5 gives -5, and 2.0 gives nothing because it
    // is not an integer.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (!value.is_number_integer()) return std::nullopt;
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(v);
}

} // namespace

ZezedoVezVocab ZezedoVezVocab::load(const std::filesystem::path& from) {
    std::error_code error;
    if (!std::filesystem::exists(from, error)) throw ZezedoVezError::vocabMissing(from);
    // Parsed with a 1 MiB bound on the file.
    const foundation::Json json = foundation::json::parseBoundedFile(from, 1024 * 1024);
    if (!json.is_object()) throw ZezedoVezError::vocabParseFailed(from, "expected top-level JSON object");
    ZezedoVezVocab vocab;
    vocab.file = from;
    vocab.map.reserve(json.size());
    for (const auto& [key, value] : json.items()) {
        // Keys that are not exactly one grapheme, and values that are not 32-bit integers, are
        // skipped without error. When two keys normalize to the same form, the id of the one
        // iterated last remains.
        if (key.empty() || foundation::text::graphemeCount(key) != 1) continue;
        if (const auto id = int32Id(value)) vocab.map[foundation::text::nfc(key)] = *id;
    }
    return vocab;
}

std::vector<std::int32_t> ZezedoVezVocab::encode(const std::string& text) const {
    const std::vector<std::string> characters = foundation::text::graphemeClusters(text);
    // The limit counts graphemes before BOS and EOS are added, so a result can hold up to
    // maxPhonemeLength + 2 ids.
    if (characters.size() > static_cast<std::size_t>(ZezedoVezConstants::maxPhonemeLength)) {
        throw ZezedoVezError::phonemeSequenceTooLong(static_cast<long long>(characters.size()));
    }
    std::vector<std::int32_t> ids;
    ids.reserve(characters.size() + 2);
    ids.push_back(ZezedoVezConstants::bosTokenId);
    std::size_t letters = 0, unknownLetters = 0;
    for (const std::string& character : characters) {
        const auto found = map.find(foundation::text::nfc(character));
        std::size_t offset = 0;
        // A cluster counts as a letter by its first scalar; unknown non-letters such as
        // punctuation are dropped without counting against the text.
        const bool letter = foundation::text::isLetter(foundation::text::nextScalar(character, offset));
        letters += letter ? 1 : 0;
        if (found != map.end()) ids.push_back(found->second);
        else unknownLetters += letter ? 1 : 0;
    }
    // Fails when more than half of at least two letters lack ids. With 3 unknown of 4 letters, 6 >
    // 4 and it throws; with 2 of 4, 4 > 4 is false and it passes; a lone letter never throws.
    if (letters >= 2 && unknownLetters * 2 > letters) {
        throw ZezedoVezError::vocabParseFailed(file.empty() ? std::filesystem::path("vocab.json") : file,
                                               "no id for " + std::to_string(unknownLetters) + " of the " +
                                                   std::to_string(letters) + " phoneme letters of the text");
    }
    ids.push_back(ZezedoVezConstants::eosTokenId);
    return ids;
}

bool ZezedoVezVocab::contains(const std::string& character) const {
    return map.contains(foundation::text::nfc(character));
}

std::vector<std::string> ZezedoVezVocab::unknownCharacters(const std::string& text) const {
    std::vector<std::string> unknown;
    for (const std::string& character : foundation::text::graphemeClusters(text)) {
        // Keeps first-seen order. Duplicates are compared as raw strings, so two unnormalized
        // spellings of one character can both appear.
        if (!contains(character) && std::find(unknown.begin(), unknown.end(), character) == unknown.end())
            unknown.push_back(character);
    }
    return unknown;
}

} // namespace solvane
