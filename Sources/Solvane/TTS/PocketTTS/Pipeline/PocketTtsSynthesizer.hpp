// PocketTTS synthesis: a text and a voice become 24 kHz frames, chunk by chunk (prefill the key-value cache
// from the voice and the chunk's tokens) and frame by frame (flow-LM step, flow decoding, Mimi decoding)
// until the end-of-speech rule or the frame budget ends each chunk. A streaming run is carried by its own
// thread and delivers its frames through a stream; dropping the stream cancels the run (synthesize, which
// waits for every frame, runs it on the calling thread). The model store is reached
// through a binding for the calling thread (withModelStore); entry points read it when they start, and a run
// uses only what it took then.
#pragma once

#include "Platform/Foundation/ThrowingStream.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace solvane {
class PocketTtsModelStore;
}

namespace solvane::PocketTtsSynthesizer {

// One 80 ms frame of 24 kHz samples.
struct AudioFrame {
    std::vector<float> samples;
    int frameIndex = 0; // the step within its chunk
    int chunkIndex = 0;
    int chunkCount = 0;
    std::optional<int> utteranceIndex; // set by sessions only
};

struct SynthesisResult {
    std::vector<std::uint8_t> audio; // 16-bit mono WAV at 24 kHz, peak-normalised
    std::vector<float> samples;      // de-essed when asked, not normalised
    int frameCount = 0;
    std::optional<int> eosStep;
};

// Binds a store for the calling thread while it lives; the previous binding comes back afterwards.
class ModelStoreBinding {
  public:
    explicit ModelStoreBinding(PocketTtsModelStore& store);
    ~ModelStoreBinding();
    ModelStoreBinding(const ModelStoreBinding&) = delete;
    ModelStoreBinding& operator=(const ModelStoreBinding&) = delete;

  private:
    PocketTtsModelStore* previous_;
};

// The store bound for this thread, or null.
PocketTtsModelStore* boundModelStore();

template <typename Operation>
decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation) {
    const ModelStoreBinding binding(store);
    return std::forward<Operation>(operation)();
}

// The reading end of a run's or a session's frames. next() waits for the next frame; none at the end; the
// producer's error, rethrown, after the last frame it produced. Destroying it terminates the stream, then
// stops the producer and waits for it.
class FrameStream {
  public:
    FrameStream(std::shared_ptr<foundation::ThrowingStream<AudioFrame>> frames, std::jthread worker);
    // `stop` ends the producer and returns once it has ended.
    FrameStream(std::shared_ptr<foundation::ThrowingStream<AudioFrame>> frames, std::function<void()> stop);
    FrameStream(FrameStream&& other) noexcept;
    FrameStream& operator=(FrameStream&& other) noexcept;
    ~FrameStream();

    std::optional<AudioFrame> next();

  private:
    void release() noexcept;

    std::shared_ptr<foundation::ThrowingStream<AudioFrame>> frames_;
    std::function<void()> stop_;
};

// Throw PocketTTSError.processingFailed without a bound store, and every error of preparing the run (voice,
// models, keys, constants); errors while generating end the stream after the frames before them.
FrameStream synthesizeStreaming(const std::string& text, const std::string& voice, float temperature,
                                std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                PocketTtsLanguage language);
FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                float temperature, std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                PocketTtsLanguage language);

SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                           PocketTtsLanguage language);
SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                           PocketTtsLanguage language);

// Eight bytes of getrandom(2), for runs and sessions without a caller's seed.
std::uint64_t systemSeed();

// One 1024-float row per id; an id outside the table takes the nearest row, with a warning. A table
// without rows throws PocketTTSError.processingFailed.
std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids,
                                            const PocketTtsConstantsBundle& constants);

// The rumble filter (80 Hz), then, for 3 samples or more, the high shelf at 6 kHz, -3 dB; at 24 kHz.
void deEssSynthesized(std::vector<float>& samples);

} // namespace solvane::PocketTtsSynthesizer
