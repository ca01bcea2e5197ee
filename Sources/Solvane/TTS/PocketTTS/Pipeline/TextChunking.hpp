// Cutting text into chunks that fit the tokenizer budget (at sentence ends, else at clause punctuation, else
// between words) and normalising each chunk before it is conditioned. No state; "characters" are grapheme
// clusters and the character classes are Unicode properties.
#pragma once

#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Solvane/TTS/PocketTTS/Tokenizer/UnigramTokenizer.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace solvane::PocketTtsSynthesizer {

struct TextChunk {
    std::string text;
    bool isMidSentence = false; // continues a sentence that an earlier chunk began
    bool operator==(const TextChunk&) const = default;
};

struct NormalizedText {
    std::string text;
    int framesAfterEos = 0;
    bool operator==(const NormalizedText&) const = default;
};

// The chunks of a text, each of at most `maxTokens` tokens (a word over the budget is cut); never empty.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             int maxTokens, PocketTtsLanguage language);

// Sentences end at "!", "?" and at "." unless it follows an abbreviation of the language or an upper-case
// initial, or precedes a number. Line breaks stay inside the sentences.
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);

// A sentence over the budget, cut at clauses and, where a clause alone is too long, between words.
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                int maxTokens);

// Cuts after ",", ";" and ":" (a comma between two numbers is a thousands separator and stays).
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);

// Greedy word packing within the budget; a word over the budget is cut into runs of characters that fit,
// so every chunk is within the budget and every character is spoken. A lone last word joins the last word
// of the part before it when the two fit.
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               int maxTokens);

// The chunk's text as conditioned and the frames to generate after the end of speech is detected. A
// sentence-starting chunk is capitalised and closed with a period; a short one is padded with eight spaces.
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

// The frame budget of a chunk: (words + 2) at 12.5 frames per second.
int estimateMaxFrames(std::string_view text);

// The failure of a chunk whose text, after the voice, fills the model cache before a frame is made.
PocketTTSError cacheFullBeforeSpeech(std::string_view chunk);

} // namespace solvane::PocketTtsSynthesizer
