// Cuts long phoneme text into pieces an acoustic model accepts, preferring to cut after a blank or a
// punctuation mark so that each piece ends at a natural pause. Lengths count user-perceived characters
// (extended grapheme clusters). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace solvane::PhonemeChunker {

// , . ; : ! ? … — (each a one-character string).
const std::unordered_set<std::string>& defaultBoundaryPunctuation();

// The pieces of `text` in order, each trimmed of white space and line breaks, none empty, none longer than
// `maxLength` characters. A cut falls after the last white-space or boundary character of the window (never
// at the window's first character), or hard at the limit when there is none. An empty boundary set leaves
// only white space as cut points. Throws std::invalid_argument when `maxLength` is below 1.
std::vector<std::string>
chunk(std::string_view text, std::ptrdiff_t maxLength,
      const std::unordered_set<std::string>& boundaryPunctuation = defaultBoundaryPunctuation());

// `text` cut in two at its best pause for a piece that is too long to speak at once: after the boundary
// punctuation mark nearest the middle, or, with none, at the blank nearest the middle. Both halves are
// trimmed and not empty; none when the text is a single word.
std::optional<std::pair<std::string, std::string>>
splitAtBestBoundary(std::string_view text,
                    const std::unordered_set<std::string>& boundaryPunctuation = defaultBoundaryPunctuation());

} // namespace solvane::PhonemeChunker
