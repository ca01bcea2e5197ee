// An RTTM file as solvane-der reads it: its SPEAKER segments, or RTTMError naming the line; segments within
// the frame bound are scored against themselves and against a one-segment reference.
#include "Solvane/Diarizer/Core/DiarizationDER.hpp"
#include "Solvane/Diarizer/Core/RTTM.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<solvane::DERSpeakerSegment> segments;
    try {
        segments = solvane::RTTM::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const solvane::RTTMError&) {
        return 0;
    }
    // Scoring is bounded by the frame count: keep the runs short by scoring only what fits in 10^5 frames.
    constexpr double step = 0.1;
    double lastEnd = 0.0;
    for (const auto& s : segments) {
        if (!std::isfinite(s.start) || !std::isfinite(s.end)) return 0;
        lastEnd = std::max(lastEnd, s.end);
    }
    if (segments.size() > 64 || lastEnd / step > 1e5) return 0;
    try {
        solvane::DiarizationDER::compute(segments, segments, step, 0.25);
        solvane::DiarizationDER::compute({{"R", 0.0, 1.0}}, segments, step);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
