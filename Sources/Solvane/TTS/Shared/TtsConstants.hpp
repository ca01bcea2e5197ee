// Constants shared by the speech synthesizers.
#pragma once

#include <string_view>

namespace solvane::TtsConstants {

// The Kokoro English voice to suggest when a caller has no preference.
inline constexpr std::string_view recommendedVoice = "af_heart";

} // namespace solvane::TtsConstants
