// One speaker-labelled segment [start, end) in seconds, as scored by the diarization error rate.
#pragma once

#include <functional>
#include <string>

namespace solvane {

struct DERSpeakerSegment {
    std::string speaker;
    double start = 0.0;
    double end = 0.0; // exclusive

    bool operator==(const DERSpeakerSegment&) const = default;
};

} // namespace solvane

template <> struct std::hash<solvane::DERSpeakerSegment> {
    std::size_t operator()(const solvane::DERSpeakerSegment& s) const noexcept {
        std::size_t h = std::hash<std::string>()(s.speaker);
        // +0.0 added so that -0.0 and 0.0, which compare equal, hash alike.
        for (const double v : {s.start + 0.0, s.end + 0.0})
            h = h * 1099511628211ull ^ std::hash<double>()(v);
        return h;
    }
};
