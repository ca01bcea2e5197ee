// A v3 TDT bundle whose audio names its own frames, for long-audio tests through the real runtime: in the
// test audio every 80 ms frame holds one constant level that encodes the frame's global number, the
// preprocessor averages each frame, the encoder passes that code on in channel 0, and a ScriptedTransducer
// joint emits the script's token at the script's frame (blank elsewhere, one frame per step). So any chunk,
// context or warm-up window decodes exactly the script's tokens for the frames it covers, at their global
// frames, and a merged transcript can be checked against the script.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

namespace ondrel::test {

// Global frame -> token id. Ids come from the v3 tone bundle's vocabulary, whose fillers read "▁w<id>".
using FrameScript = std::map<int, int>;

// A token every `spacing` frames over `frames` frames (none in the first and last 4 frames), ids 2000 up,
// so that no id repeats within 500 tokens.
FrameScript regularFrameScript(int frames, int spacing = 5);

// Samples of `frames` frames: frame g holds g / 8192 throughout.
std::vector<float> frameCodedAudio(int frames);

// Writes the v3 repository folder: the tone bundle's file names and vocabulary with frame-coded models
// for codes up to `frames`.
void writeFrameCodedTdtBundle(const std::filesystem::path& folder, const FrameScript& script, int frames);

} // namespace ondrel::test
