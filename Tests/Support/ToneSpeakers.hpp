// The three tone "speakers" of the tone conversation: each speaks as one pure tone. The tone diarizer models
// read the same constants, so the models and the audio always agree.
#pragma once

#include <array>
#include <string_view>

namespace ondrel::test::tonespeakers {

inline constexpr int kSampleRate = 16000;
// Exact bins of a 512-point transform at 16 kHz (31.25 Hz apart), far enough apart for a coarse filter bank.
inline constexpr std::array<double, 3> kFrequenciesHz = {312.5, 750.0, 1500.0};
inline constexpr float kAmplitude = 0.3f; // two overlapping speakers peak at 0.6
inline constexpr std::array<std::string_view, 3> kNames = {"A", "B", "C"};

} // namespace ondrel::test::tonespeakers
