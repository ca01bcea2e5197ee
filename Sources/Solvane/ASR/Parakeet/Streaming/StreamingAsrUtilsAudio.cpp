#include "Solvane/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include "Solvane/Shared/AudioConverter.hpp"

namespace solvane::StreamingAsrUtils {

void appendAudio(const avf::AVAudioPCMBuffer& buffer, const AudioConverter& converter, std::vector<float>& audioBuffer) {
    // Convert first: a failure leaves the list as it was.
    const std::vector<float> samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

} // namespace solvane::StreamingAsrUtils
