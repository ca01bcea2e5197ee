// A conversation of the three tone speakers (ToneSpeakers.hpp) with its reference segments: turns of 2 to
// 8 s (the last may be cut short by the end) with short pauses, every third change of speaker overlapping by
// 0.5 to 1.5 s (never more than two speakers at once), and one silence of 4 s once 40% of the recording has
// passed. Times lie on a 10 ms grid. The same seconds and seed always give the same conversation.
#pragma once

#include "Solvane/Diarizer/Core/DERSpeakerSegment.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

struct ToneConversation {
    std::vector<float> samples;                       // 16 kHz mono
    std::vector<solvane::DERSpeakerSegment> segments; // the reference, in order of start
};

// At least 20 s leave room for the long silence. Throws std::invalid_argument below 5 s or above 24 h.
ToneConversation makeToneConversation(double seconds = 60.0, std::uint32_t seed = 1);

// Writes "conversation.wav" and its reference "conversation.rttm" (file id "conversation") into the folder,
// creating it when needed.
void writeToneConversation(const std::filesystem::path& folder, const ToneConversation& conversation);
// The same files for makeToneConversation(seconds, seed), the recording made and written a minute at a time.
void writeToneConversation(const std::filesystem::path& folder, double seconds, std::uint32_t seed);

// The "conversation" fixture family of `make-tone-bundle`: its options and its writer (see FixtureFamilies).
inline constexpr std::string_view toneConversationCommandOptions =
    "  --seconds N          length of the conversation in seconds (default 60; 5 to 86400)\n"
    "  --seed S             seed of the turns (default 1; the same seed gives the same files)\n";
void writeToneConversationCommand(const std::filesystem::path& folder,
                                  const std::vector<std::string>& arguments);

} // namespace ondrel::test
