// The interface of streaming (incremental) recognizers. An implementation runs one operation at a
// time (it guards its state with one lock); the partial-transcript callback may be called from any
// thread. Callers hold recognizers through this interface.
#pragma once

#include <functional>
#include <string>

namespace avf {
class AVAudioPCMBuffer;
}

namespace solvane {

class StreamingAsrManager {
public:
    using PartialTranscriptCallback = std::function<void(const std::string&)>;

    virtual ~StreamingAsrManager() = default;

    // A human-readable name of the recognizer and its model variant.
    virtual std::string displayName() const = 0;
    // Obtains and loads the recognizer's default models.
    virtual void loadModels() = 0;
    // Converts the buffer to 16 kHz mono float and appends it to the sample buffer; no recognition.
    virtual void appendAudio(const avf::AVAudioPCMBuffer& buffer) = 0;
    // Recognizes every complete chunk now buffered and updates the partial transcript.
    virtual void processBufferedAudio() = 0;
    // Recognizes what is still buffered and returns the final transcript.
    virtual std::string finish() = 0;
    // Forgets buffered audio, recognized tokens and model state; loaded models stay.
    virtual void reset() = 0;
    // Releases the loaded models and caches.
    virtual void cleanup() noexcept = 0;
    // Stores the callback (replacing any earlier one); it receives the whole transcript when it changes.
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    virtual std::string getPartialTranscript() = 0;
};

} // namespace solvane
