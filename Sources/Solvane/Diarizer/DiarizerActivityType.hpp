// What a diarization segment's activity averages over its counted frames: the probabilities themselves
// or their log-odds.
#pragma once

namespace solvane {

enum class DiarizerActivityType { sigmoids, logits };

// The value a segment's activity averages for one probability. Logits clamp the probability to
// [0.000001, 0.999999] first so that 0 and 1 stay finite.
float evaluateActivity(DiarizerActivityType type, float probability);

} // namespace solvane
