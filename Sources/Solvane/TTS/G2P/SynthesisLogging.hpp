// The log subsystem of the speech-synthesis models (the English and the multilingual G2P models log under it;
// everything else in the package logs under AppLogger::defaultSubsystem).
#pragma once

namespace solvane {

inline constexpr const char* synthesisLogSubsystem = "com.kelvaro.ondrel.tts";

} // namespace solvane
