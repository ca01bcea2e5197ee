// make-tone-bundle as a user runs it: the bundle and WAV it writes transcribe to the requested text.
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Solvane/Shared/AudioConverter.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

int run(const std::string& arguments) {
    const std::string command = std::string(ONDREL_BIN_DIR) + "/make-tone-bundle " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MakeToneBundle, WritesABundleAndAWavThatTranscribes) {
    foundation::ScopedTemporaryDirectory dir("make-tone-bundle");
    const fs::path bundle = dir.path() / "bundle", wav = dir.path() / "speech.wav";
    ASSERT_EQ(run(bundle.string() + " --fused --with-preprocessor --wav " + wav.string() + " --text 'mi fa sol'"), 0);
    for (const char* entry : {"metadata.json", "tokenizer.json", "encoder/encoder_int8.mlmodelc/coremldata.bin",
                              "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc", "preprocessor.mlmodelc"}) {
        EXPECT_TRUE(fs::exists(bundle / entry)) << entry;
    }

    solvane::StreamingNemotronAsrManager recognizer;
    recognizer.loadModels(bundle);
    recognizer.reset();
    std::vector<float> samples = solvane::AudioConverter().resampleAudioFile(wav);
    const std::size_t chunk = static_cast<std::size_t>(recognizer.config().chunkSamples());
    samples.resize((samples.size() + chunk - 1) / chunk * chunk, 0.0f);
    for (std::size_t at = 0; at + chunk <= samples.size(); at += chunk) {
        recognizer.processChunk(std::vector<float>(samples.begin() + at, samples.begin() + at + chunk));
    }
    EXPECT_EQ(recognizer.getPartialTranscript(), "mi fa sol");
}

TEST(MakeToneBundle, RefusesBadInvocations) {
    foundation::ScopedTemporaryDirectory dir("make-tone-bundle");
    EXPECT_EQ(run(""), 2);
    EXPECT_EQ(run("--bogus " + dir.path().string()), 2);
    EXPECT_EQ(run("--help"), 0);
    EXPECT_EQ(run(dir.path().string() + "/b --wav " + dir.path().string() + "/x.wav --text 'do do'"), 1);
    EXPECT_EQ(run(dir.path().string() + "/b --wav " + dir.path().string() + "/x.wav --text 'hello'"), 1);
}

} // namespace
