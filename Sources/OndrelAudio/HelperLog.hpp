// Human-readable diagnostics of the capture helper: one "[audio-helper] " line per message on standard
// error, each written with a single write(2) so lines from several threads never mix.
#pragma once

#include <string>
#include <string_view>

namespace ondrelaudio {

void logLine(std::string_view text);

// A rate or delay with at least one digit after the point: 48000.0, 0.5, 5.0.
std::string formatDecimal(double value);

} // namespace ondrelaudio
