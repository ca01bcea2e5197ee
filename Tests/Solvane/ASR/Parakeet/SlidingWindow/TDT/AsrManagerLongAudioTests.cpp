// Long audio through the real runtime on the frame-coded bundle: every chunk decodes the script's tokens
// for the frames it covers, so ten minutes of audio must come back as exactly the script, each token at its
// own frame (in chunk 0 and in later chunks alike). The other settings (one worker, no mel context, the
// dual-decode arbitration) run on three minutes, which is already a dozen chunks.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include "Support/FrameCodedTdtBundle.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

namespace ondrel::test {
namespace {

namespace fs = std::filesystem;
using solvane::AsrManager;
using solvane::AsrModelVersion;

constexpr int kFrames = 7500;      // ten minutes
constexpr int kShortFrames = 2254; // three minutes; no token in the last four frames

struct Fixture {
    foundation::ScopedTemporaryDirectory dir{"frame-coded"};
    FrameScript script = regularFrameScript(kFrames);
    std::optional<solvane::AsrModels> models;
    std::vector<float> audio = frameCodedAudio(kFrames);
    std::vector<float> shortAudio = frameCodedAudio(kShortFrames);

    Fixture() {
        const fs::path folder = dir.path() / solvane::folderName(solvane::repo(AsrModelVersion::v3));
        writeFrameCodedTdtBundle(folder, script, kFrames);
        models = solvane::AsrModels::load(folder, nullptr, AsrModelVersion::v3);
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

TEST(AsrManagerLongAudio, TenMinutesComeBackAsTheScript) {
    const foundation::environment::ScopedOverride noDelay("TDT_EMISSION_DELAY_FRAMES", "0");
    const Fixture& f = fixture();
    struct Row {
        int workers;
        bool melContext;
        bool dualDecode;
        int frames;
    } rows[] = {{4, true, false, kFrames}, {1, true, false, kShortFrames}, {4, false, false, kShortFrames},
                {1, false, true, kShortFrames}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.workers) + " workers" + (row.melContext ? ", mel context" : "") +
                     (row.dualDecode ? ", dual decode" : "") + ", " + std::to_string(row.frames) + " frames");
        std::vector<int> frames, ids;
        std::string text;
        for (const auto& [frame, id] : f.script) {
            if (frame >= row.frames - 4) break;
            frames.push_back(frame);
            ids.push_back(id);
            text += (text.empty() ? "w" : " w") + std::to_string(id);
        }
        solvane::ASRConfig config;
        config.parallelChunkConcurrency = row.workers;
        config.melChunkContext = row.melContext;
        config.dualDecodeArbitration = row.dualDecode;
        const auto manager = AsrManager::make(config, f.models);
        solvane::TdtDecoderState state(2);
        const auto result = manager->transcribe(row.frames == kFrames ? f.audio : f.shortAudio, state);
        ASSERT_TRUE(result.tokenTimings);
        std::vector<int> gotFrames, gotIds;
        for (const auto& timing : *result.tokenTimings) {
            gotFrames.push_back(static_cast<int>(std::lround(timing.startTime / 0.08)));
            gotIds.push_back(static_cast<int>(timing.tokenId));
        }
        EXPECT_EQ(gotIds, ids);
        EXPECT_EQ(gotFrames, frames);
        EXPECT_EQ(result.text, text);
        EXPECT_DOUBLE_EQ(result.duration, row.frames * 0.08);
    }
}

} // namespace
} // namespace ondrel::test
