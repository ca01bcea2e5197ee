// Applies the SSML subset the synthesizers understand: <sub> and <say-as> elements become their spoken
// form, <phoneme> elements become their content plus a phonetic override keyed by the word's position.
// Other markup stays in the text. Never fails; pure; safe from any thread.
#pragma once

#include "Solvane/TTS/SSML/SSMLProcessingResult.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace solvane {

// Characters that belong to a word when words are counted: ' ʼ ‛ ‵ ′ (U+0027, U+02BC, U+201B, U+2035,
// U+2032).
const std::unordered_set<std::string>& phoneticApostropheCharacters();

namespace SSMLProcessor {

// Every override's wordIndex counts the words of the returned text before the element's content.
SSMLProcessingResult process(std::string_view text);

// The text a synthesizer speaks for an SSML document: process(), then every other tag (<speak>, <break/>,
// <p>, comments, processing instructions) replaced by a blank and the five XML entities (&amp; &lt; &gt;
// &quot; &apos;) and numeric character references decoded, the whole trimmed. Never fails.
std::string speakableText(std::string_view ssml);

// The words completed before byte `index` of `text`: a run of letters, numeric characters, apostrophe
// characters or emoji (digits, "#" and "*" have the Emoji property) ends at the first other character.
// A word that runs up to `index` is not counted.
std::size_t countWordsBeforeIndex(std::string_view text, std::size_t index);

} // namespace SSMLProcessor

} // namespace solvane
