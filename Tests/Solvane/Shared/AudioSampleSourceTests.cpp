/*
 * Checks that sample sources copy windows of their samples clipped to their bounds, and that the
 * factory decodes an audio file into a mono source at a requested rate, backed by a mapped
 * temporary file. ScopedTemporaryFolder points TMPDIR at a folder of the test's own. It must exist
 * before the factory is called, so the tests can see where the temporary file is named and that
 * nothing is left on disk. Failures must surface as AudioSourceError, with a fixed message prefix
 * and, in some cases, an error line on stderr.
 */
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Solvane/Shared/AudioSourceFactory.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/StderrCapture.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace solvane;

namespace {

// Sample i holds the value i, so each copied value shows which source index reached which
// destination slot.
std::vector<float> iota(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
}

// Lists only the folder's direct entries; used to prove the temporary folder stays empty.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path());
    return out;
}

// A factory call whose temporary files land in a folder of the test's own.
struct ScopedTemporaryFolder {
    // Members are built in declaration order and destroyed in reverse, so tmp exists before its
    // path is read and the override is undone before the folders go.
    foundation::ScopedTemporaryDirectory dir{"sources"};
    foundation::ScopedTemporaryDirectory tmp{"sources-tmp"};
    foundation::environment::ScopedOverride tmpdir{"TMPDIR", tmp.path().string()};
};

// Each case copies count samples from offset into slots from 0; slots left at -1 show what was not
// written.
TEST(AudioSampleSource, CopySamplesTable) {
    struct Case {
        std::int64_t offset, count;
        std::vector<float> expected; // destination of 5 entries pre-filled with -1
    };
    const std::vector<float> samples = iota(10);
    const ArrayAudioSampleSource owned(samples);
    const BorrowedAudioSampleSource borrowed(samples);
    // The owned and the borrowed source must give the same results for every case.
    for (const AudioSampleSource* source : std::initializer_list<const AudioSampleSource*>{&owned, &borrowed})
        for (const Case& c :
             {Case{8, 5, {8, 9, -1, -1, -1}}, Case{-3, 4, {0, 1, 2, 3, -1}}, Case{10, 4, {-1, -1, -1, -1, -1}},
              Case{2, 0, {-1, -1, -1, -1, -1}}, Case{2, -1, {-1, -1, -1, -1, -1}}, Case{0, 5, {0, 1, 2, 3, 4}}}) {
            std::vector<float> destination(5, -1.0f);
            source->copySamples(destination.data(), c.offset, c.count);
            EXPECT_EQ(destination, c.expected) << (source == &owned ? "owned " : "borrowed ") << c.offset << "," << c.count;
        }
    std::vector<float> destination(2, -1.0f);
    // Empty sources write nothing even when asked for two samples.
    ArrayAudioSampleSource(std::vector<float>{}).copySamples(destination.data(), 0, 2);
    BorrowedAudioSampleSource({}).copySamples(destination.data(), 0, 2);
    EXPECT_EQ(destination, (std::vector<float>{-1, -1}));
}

TEST(AudioSourceFactory, StreamsAFileIntoAMappedTemporaryFile) {
    ScopedTemporaryFolder folders;
    // Two seconds of stereo at 44.1 kHz, resampled to 16 kHz, should give about 32,000 samples.
    // The tolerance of 2 allows for the resampler's edges.
    const auto left = ondrel::test::sine(440.0, 44100, 88200, 0.5);
    const auto right = ondrel::test::sine(440.0, 44100, 88200, 0.3);
    const auto path = folders.dir.path() / "stereo.wav";
    ondrel::test::writeAudioFile(path, ondrel::test::interleave({left, right}), 2, 44100, ondrel::test::AudioFileKind::wavFloat);

    auto [source, loadDuration] = AudioSourceFactory().makeDiskBackedSource(path, 16000);
    EXPECT_GE(loadDuration, 0.0);
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 32000.0, 2.0);
    const auto name = source.fileURL.filename().string();
    EXPECT_EQ(source.fileURL.parent_path(), folders.tmp.path());
    EXPECT_EQ(name.rfind("solvane-streaming-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".raw");
    // The name is the prefix, 36 more characters and the extension.
    EXPECT_EQ(name.size(), std::string("solvane-streaming-").size() + 36 + 4);
    // The samples live in a file that has no name, so that no run, however it ends, leaves it behind.
    EXPECT_EQ(source.mappedData->size(), static_cast<std::size_t>(source.sampleCount()) * 4);
    EXPECT_TRUE(filesIn(folders.tmp.path()).empty());

    // The mono mix at 16 kHz: a 440 Hz tone of amplitude 0.4.
    std::vector<float> middle(100);
    // Reads one second in, away from the resampler's start.
    source.copySamples(middle.data(), 16000, 100);
    const auto expected = ondrel::test::sine(440.0, 16000, 16100, 0.4);
    for (int i = 0; i < 100; ++i) EXPECT_NEAR(middle[i], expected[16000 + i], 2e-3) << i;

    // The copy names the same temporary file, so cleaning up either one removes it for both.
    const DiskBackedAudioSampleSource copy = source;
    copy.cleanup();
    source.cleanup(); // already gone: nothing happens
    source.copySamples(middle.data(), 0, 100); // the mapping outlives the file
    EXPECT_NEAR(middle[50], expected[50], 2e-3);
}

TEST(AudioSourceFactory, EmptyFileGivesAnEmptySource) {
    ScopedTemporaryFolder folders;
    const auto path = folders.dir.path() / "empty.wav";
    ondrel::test::writeAudioFile(path, {}, 1, 16000, ondrel::test::AudioFileKind::wav16);
    auto result = AudioSourceFactory().makeDiskBackedSource(path, 16000);
    EXPECT_EQ(result.source.sampleCount(), 0);
    // A sentinel that copySamples must not overwrite on an empty source.
    float untouched = 7.0f;
    result.source.copySamples(&untouched, 0, 1);
    EXPECT_EQ(untouched, 7.0f);
    result.source.cleanup();
}

// Four ways to fail, each checked for its message prefix, its stderr logging and a still-empty
// temporary folder.
TEST(AudioSourceFactory, FailuresAreProcessingErrorsAndLeaveNoTemporaryFile) {
    ScopedTemporaryFolder folders;
    // A text file with an audio extension fails at opening. The damaged Ogg file opens but fails
    // while being read.
    std::ofstream(folders.dir.path() / "junk.wav") << "not audio at all";
    ondrel::test::writeAudioFile(folders.dir.path() / "ok.wav", std::vector<float>(100, 0.1f), 1, 16000,
                                 ondrel::test::AudioFileKind::wav16);
    ondrel::test::writeAudioFile(folders.dir.path() / "garbled.ogg", ondrel::test::toneOverNoise(16000, 64000), 1,
                                 16000, ondrel::test::AudioFileKind::oggVorbis);
    ondrel::test::damageAudioFile(folders.dir.path() / "garbled.ogg", ondrel::test::AudioDamage::garbled);
    struct Case {
        std::string file;
        int rate;
        std::string prefix;
        bool loggedAsError;
    };
    for (const Case& c : {Case{"junk.wav", 16000, "Processing failed: Streaming audio source creation failed: Cannot open audio file", true},
                          Case{"missing.wav", 16000, "Processing failed: Streaming audio source creation failed: ", true},
                          Case{"garbled.ogg", 16000, "Processing failed: Failed while reading audio: Cannot read audio file", false},
                          Case{"ok.wav", 0, "Processing failed: Unsupported audio format 1 ch, 16000 Hz, Float32, deinterleaved; failed to create converter", false}}) {
        SCOPED_TRACE(c.file);
        // Stderr is captured per case, so one case's log cannot satisfy another's check.
        ondrel::test::StderrCapture capture;
        try {
            AudioSourceFactory().makeDiskBackedSource(folders.dir.path() / c.file, c.rate);
            // Reached only if the factory returned instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const AudioSourceError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
            EXPECT_EQ(e.errorDescription(), "Processing failed: " + e.message());
            std::string err;
            for (const auto& chunk : capture.finish()) err += chunk;
            if (c.loggedAsError) {
                EXPECT_NE(err.find("[ERROR] [Solvane.AudioSourceFactory] " + e.message()), std::string::npos) << err;
            }
        }
        EXPECT_TRUE(filesIn(folders.tmp.path()).empty());
    }
    // "Output" and 5945 are lowercased and embedded as "output buffer (5945 frames)".
    EXPECT_STREQ(AudioSourceError::failedToAllocateBuffer("Output", 5945).what(),
                 "Processing failed: Failed to allocate output buffer (5945 frames)");
}

} // namespace
