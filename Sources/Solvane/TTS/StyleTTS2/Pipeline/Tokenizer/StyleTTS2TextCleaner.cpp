/*
 * Keeps one symbol table built on first use. The pad symbol takes id 0, then every grapheme of the
 * punctuation, letter and IPA-letter strings follows in that order, each with its position as its
 * id. encode maps the graphemes of a phoneme string to those ids and drops any it does not know.
 */
#include "Solvane/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"

#include "Platform/Foundation/Text.hpp"

namespace solvane::StyleTTS2TextCleaner {
namespace {

struct Tables {
    std::vector<std::string> symbols;
    std::unordered_map<std::string, std::int32_t> dictionary;

    Tables() {
        symbols.emplace_back(padSymbol);
        for (std::string_view group : {punctuation, letters, ipaLetters})
            for (std::string& character : foundation::text::graphemeClusters(group))
                symbols.push_back(std::move(character));
        // If a grapheme appears in more than one group, its dictionary id is its last position.
        for (std::size_t i = 0; i < symbols.size(); ++i)
            dictionary[symbols[i]] = static_cast<std::int32_t>(i);
    }
};

const Tables& tables() {
    static const Tables instance; // initialised once, thread-safely
    return instance;
}

} // namespace

const std::vector<std::string>& symbols() { return tables().symbols; }

const std::unordered_map<std::string, std::int32_t>& dictionary() { return tables().dictionary; }

std::size_t vocabularySize() { return tables().symbols.size(); }

std::vector<std::int32_t> encode(std::string_view text, bool prependPad) {
    const auto& table = dictionary();
    const auto characters = foundation::text::graphemeClusters(text);
    std::vector<std::int32_t> ids;
    ids.reserve(characters.size() + (prependPad ? 1 : 0));
    // 0 is the pad id because the pad symbol is pushed first.
    if (prependPad)
        ids.push_back(0);
    // Unknown characters are skipped, so the result can be shorter than the grapheme count.
    for (const std::string& character : characters)
        if (auto it = table.find(character); it != table.end())
            ids.push_back(it->second);
    return ids;
}

} // namespace solvane::StyleTTS2TextCleaner
