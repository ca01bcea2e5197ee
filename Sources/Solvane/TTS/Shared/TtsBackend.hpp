// The speech-synthesizer families of the package.
#pragma once

namespace solvane {

enum class TtsBackend { pocketTts, zezedoVez, styletts2, supertonic3 };

} // namespace solvane
