// Audio for tests: sine tones and real audio files written with libsndfile.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ondrel::test {

// amplitude * sin(2 pi frequency t / sampleRate + phase) for t in [0, count).
std::vector<float> sine(double frequency, double sampleRate, std::size_t count, double amplitude = 0.5,
                        double phase = 0.0);

// A 330 Hz tone of amplitude 0.3 over a little noise (fixed seed): audio that a lossy encoder codes in
// packets of some size throughout, so that damage in the middle of the file hits audio, not headers.
std::vector<float> toneOverNoise(double sampleRate, std::size_t count);

// Interleaves equally long channels.
std::vector<float> interleave(const std::vector<std::vector<float>>& channels);

// mp3 is libsndfile's default (variable bit rate, with a Xing header); mp3Constant a constant bit rate.
enum class AudioFileKind { wav16, wavFloat, flac16, oggVorbis, oggOpus, mp3, mp3Constant };

// Writes interleaved float samples as a file of the given kind. Throws std::runtime_error on failure.
void writeAudioFile(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels,
                    int sampleRate, AudioFileKind kind);

// Damage done to a written file: 200 bytes garbled in the middle, the second half cut off, or (MP3) the
// first frame, the Xing/Info header that holds the frame count, removed.
enum class AudioDamage { none, garbled, cut, noFrameCount };
void damageAudioFile(const std::filesystem::path& path, AudioDamage how);

// The whole file's bytes; files are joined, or prefixed with junk, by writing such strings end to end.
std::string fileBytes(const std::filesystem::path& path);

// An ID3v2.3 tag of `padding` zero bytes after its header, as tagging tools put before an MP3's first frame.
std::string id3Tag(std::size_t padding);

} // namespace ondrel::test
