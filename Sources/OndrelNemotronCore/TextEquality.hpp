// Text equality as the engine compares session identifiers, transcripts and language tags: by Unicode
// canonical equivalence, so a precomposed letter equals its decomposed form.
#pragma once

#include <string_view>

namespace ondrel_nemotron {

bool canonicallyEqual(std::string_view a, std::string_view b);

} // namespace ondrel_nemotron
