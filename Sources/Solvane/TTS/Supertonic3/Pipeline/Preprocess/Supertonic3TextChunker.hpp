// Cuts a text into chunks of at most a given number of user-perceived characters: at paragraph breaks first,
// then at sentence ends (not after common abbreviations), then at commas (which are lost at a cut) and last
// at white space; a single word longer than the limit is cut into pieces of the limit, so every character is
// spoken. Never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace solvane::Supertonic3TextChunker {

std::vector<std::string> chunk(std::string_view text, int maxLen);

} // namespace solvane::Supertonic3TextChunker
