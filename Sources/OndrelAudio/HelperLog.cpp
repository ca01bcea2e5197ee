#include "OndrelAudio/HelperLog.hpp"

#include <charconv>
#include <unistd.h>

namespace ondrelaudio {

void logLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 16);
    line.append("[audio-helper] ").append(text).push_back('\n');
    // A failed diagnostic line is dropped: there is nowhere else to report it.
    [[maybe_unused]] auto written = ::write(2, line.data(), line.size());
}

std::string formatDecimal(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

} // namespace ondrelaudio
