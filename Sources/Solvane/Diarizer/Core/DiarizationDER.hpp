// Frame-based diarization error rate of a hypothesis against a reference, with an optional forgiveness
// collar split evenly around every reference boundary and an optimal one-to-one speaker mapping (maximum
// total frame overlap). An evaluation utility: the diarizers never call it.
#pragma once

#include "Solvane/Diarizer/Core/DERResult.hpp"
#include "Solvane/Diarizer/Core/DERSpeakerSegment.hpp"

#include <cstdint>
#include <vector>

namespace solvane::DiarizationDER {

// The most frames `compute` scores: over 11 days at the usual 10 ms step, and a few hundred megabytes of
// activity for a handful of speakers.
inline constexpr std::int64_t maxFrames = 100'000'000;
// Each side's activity is one byte per frame and speaker, and the speaker mapping is a square assignment of
// the larger side's speakers: the most activity cells (frames x speakers) and speakers a side may have, so
// that at most 400 MB of activity and an assignment of 1,000 x 1,000 are ever made.
inline constexpr std::int64_t maxActivityCells = 200'000'000;
inline constexpr std::size_t maxSpeakers = 1'000;

// Frame f covers [f x frameStep, (f + 1) x frameStep) and counts for a segment when its centre lies in
// [start, end). Throws std::invalid_argument for a frameStep that is not > 0, a collar that is not >= 0,
// segments whose latest end gives more than `maxFrames` frames, or a side of more than `maxSpeakers`
// speakers or `maxActivityCells` cells.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar = 0.0);

// The frames that are scored: all of them, less those meeting (t - collar/2, t + collar/2) around each
// boundary t of a non-empty reference segment.
std::vector<bool> collarMask(const std::vector<DERSpeakerSegment>& ref, std::int64_t numFrames,
                             double frameStep, double collar);

} // namespace solvane::DiarizationDER
