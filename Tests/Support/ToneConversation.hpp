// A conversation of the three tone speakers (ToneSpeakers.hpp) with its reference segments: turns of 2 to
// 8 s (the last may be cut short by the end) with short pauses, every third change of speaker overlapping by
// 0.5 to 1.5 s (never more than two speakers at once), and one silence of 4 s once 40% of the recording has
// passed. Times lie on a 10 ms grid. The same seconds, seed and shape always give the same conversation.
// A shape changes the number of speakers, the turn lengths, or the voices: the end-to-end models' four band
// tones (SortformerToneModel.hpp, with 30 ms edges as the LS-EEND tone model needs) in place of the three
// tone speakers.
#pragma once

#include "Solvane/Diarizer/Core/DERSpeakerSegment.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

struct ToneConversationShape {
    enum class Voices { toneSpeakers, sortformerBands };
    int speakers = 3; // 2 or 3 tone speakers; 2 to 4 band voices
    double minTurnSeconds = 2.0;
    double maxTurnSeconds = 8.0;
    Voices voices = Voices::toneSpeakers;
};

struct ToneConversation {
    std::vector<float> samples;                       // 16 kHz mono
    std::vector<solvane::DERSpeakerSegment> segments; // the reference, in order of start
};

// At least 20 s leave room for the long silence. Throws std::invalid_argument below 5 s or above 24 h, and
// for a shape with more speakers than its voices, or turns outside 0.5 to 60 s.
ToneConversation makeToneConversation(double seconds = 60.0, std::uint32_t seed = 1,
                                      const ToneConversationShape& shape = {});

// Writes "conversation.wav" and its reference "conversation.rttm" (file id "conversation") into the folder,
// creating it when needed.
void writeToneConversation(const std::filesystem::path& folder, const ToneConversation& conversation);
// The same files for makeToneConversation(seconds, seed, shape), the recording made and written a minute at a
// time.
void writeToneConversation(const std::filesystem::path& folder, double seconds, std::uint32_t seed,
                           const ToneConversationShape& shape = {});

// The "conversation" fixture family of `make-tone-bundle`: its options and its writer (see FixtureFamilies).
inline constexpr std::string_view toneConversationCommandOptions =
    "  --seconds N          length of the conversation in seconds (default 60; 5 to 86400)\n"
    "  --seed S             seed of the turns (default 1; the same seed gives the same files)\n"
    "  --speakers N         speakers taking turns (default 3; at most 3, or 4 with --voices sortformer)\n"
    "  --min-turn S         shortest turn in seconds (default 2)\n"
    "  --max-turn S         longest turn in seconds (default 8)\n"
    "  --voices V           tone-speakers (the tone diarizer models' three) or sortformer (the four band\n"
    "                       tones of the Sortformer and LS-EEND tone models; default tone-speakers)\n";
void writeToneConversationCommand(const std::filesystem::path& folder,
                                  const std::vector<std::string>& arguments);

} // namespace ondrel::test
