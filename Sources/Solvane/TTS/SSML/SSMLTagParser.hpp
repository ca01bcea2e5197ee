// Finds the SSML elements the synthesizers understand: <phoneme ph="...">word</phoneme>,
// <sub alias="...">text</sub> and <say-as interpret-as="..." format="...">text</say-as>, with tag and
// attribute names in any case. Elements do not nest; one without its required attribute is not recognised.
// Pure; safe from any thread.
#pragma once

#include "Solvane/TTS/SSML/SSMLParsedTag.hpp"

#include <string_view>
#include <vector>

namespace solvane::SSMLTagParser {

// The elements ordered by their start, the last in the text first (for equal starts: phoneme, sub,
// say-as), so that replacing them in this order keeps the ranges still to be visited valid.
std::vector<SSMLParsedTag> parse(std::string_view text);

} // namespace solvane::SSMLTagParser
