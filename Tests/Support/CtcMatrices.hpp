// Small CTC log-probability matrices for tests, written as per-frame tables: every class starts at a floor
// and each frame names the classes that stand out, as probabilities or as log-probabilities.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ondrel::test {

using LogProbMatrix = std::vector<std::vector<float>>;
using FrameTable = std::vector<std::pair<std::int64_t, float>>; // (class, value) of one frame

// `frames[f]` lists the log-probabilities of frame f; every other class holds `floorLog`.
inline LogProbMatrix logFrames(std::size_t classes, float floorLog, const std::vector<FrameTable>& frames) {
    LogProbMatrix out(frames.size(), std::vector<float>(classes, floorLog));
    for (std::size_t f = 0; f < frames.size(); ++f)
        for (const auto& [cls, value] : frames[f])
            out[f][static_cast<std::size_t>(cls)] = value;
    return out;
}

// The same with probabilities: `frames[f]` lists the probabilities of frame f, the rest share what is left.
inline LogProbMatrix probabilityFrames(std::size_t classes, const std::vector<FrameTable>& frames) {
    LogProbMatrix out(frames.size(), std::vector<float>(classes));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        float named = 0.0f;
        for (const auto& entry : frames[f])
            named += entry.second;
        const float rest = (1.0f - named) / static_cast<float>(classes - frames[f].size());
        for (auto& value : out[f])
            value = std::log(rest);
        for (const auto& [cls, p] : frames[f])
            out[f][static_cast<std::size_t>(cls)] = std::log(p);
    }
    return out;
}

} // namespace ondrel::test
