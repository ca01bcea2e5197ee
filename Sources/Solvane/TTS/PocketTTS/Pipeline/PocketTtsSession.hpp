// Incremental PocketTTS synthesis for one voice: a caller hands the session text piece by piece (enqueue)
// while it reads the audio from the session's frame stream, and ends it with finish() (speak what is queued,
// then end the stream) or cancel() (stop now). Every non-empty text is an utterance of its own, cut into
// chunks; the voice conditioning, the noise generator and the Mimi decoder state are kept for the whole
// session, so consecutive utterances continue without a gap. Generation runs on the session's own thread;
// enqueue, finish and cancel never wait for a prediction. Dropping the last handle to a session ends it as
// finish() does; the frames already asked for are still made and the stream then ends.
#pragma once

#include "Solvane/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace solvane {

namespace PocketTtsSynthesizer {
struct SessionGenerator;
}

class PocketTtsSession {
  public:
    // Starts generation on its own thread. Used by the factories below.
    explicit PocketTtsSession(std::shared_ptr<PocketTtsSynthesizer::SessionGenerator> generator);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // The reading end of the frame stream; only the first call gets it (later calls throw
    // PocketTTSError.processingFailed). Its frames carry utterance, chunk and frame indices; it ends after
    // finish() once every text is spoken, or after cancel(), or with a chunk's error. Dropping it cancels the
    // session.
    PocketTtsSynthesizer::FrameStream frames();
    // Queues a text behind the earlier ones; dropped without a report once the session's input is closed.
    void enqueue(std::string text);
    // Closes the input: the queued texts are still spoken, then the frame stream ends.
    void finish();
    // Stops generation (at most the frame under way is still delivered), closes the input and returns once
    // the generation thread has ended.
    void cancel();

  private:
    struct Runner;
    std::shared_ptr<Runner> runner_;
    std::mutex framesMutex_;
    std::optional<PocketTtsSynthesizer::FrameStream> frames_;
};

namespace PocketTtsSynthesizer {

// The session's chunk token limit, whatever other calls use.
inline constexpr int sessionMaxTokensPerChunk = 50;

// A started session on the bound store's models: the stateful pipeline for the `aneState` placement (chunk
// limit 50), otherwise the cached one, whose voice is conditioned here, once. Throws before any session
// exists: processingFailed without a bound store, the store's modelNotFound, the voice prefill's errors.
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                              std::optional<std::uint64_t> seed, PocketTtsLanguage language);

// A started session on the stateful model. No model runs until the first non-empty text: the voice is
// conditioned at the first chunk, so a voice that does not fit fails through the frame stream.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language, int maxTokensPerChunk);

} // namespace PocketTtsSynthesizer

} // namespace solvane
