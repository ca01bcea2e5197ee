/*
 * Checks that StreamingAsrUtils::appendAudio converts a 16 kHz mono float buffer and appends its
 * samples after those already in the list. It also checks that when the AudioConverter cannot
 * convert a five-channel Int16 buffer, the AudioConverterError reaches the caller and the list
 * keeps its four earlier values.
 */
#include "Solvane/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Solvane/Shared/AudioConverter.hpp"

#include <gtest/gtest.h>

using namespace solvane;

TEST(StreamingAsrUtilsAppendAudio, AppendsConvertedSamplesAndLeavesTheListOnFailure) {
    avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000, 1), 3);
    const float samples[] = {0.1f, 0.2f, 0.3f};
    std::copy(samples, samples + 3, buffer.floatChannelData()[0]);
    buffer.setFrameLength(3);
    std::vector<float> list{9.0f};
    StreamingAsrUtils::appendAudio(buffer, AudioConverter(), list);
    EXPECT_EQ(list, (std::vector<float>{9.0f, 0.1f, 0.2f, 0.3f}));

    // Five channels of Int16 have no float data for the channel mix: the conversion fails.
    avf::AVAudioPCMBuffer ints(avf::AVAudioFormat(avf::AVAudioCommonFormat::pcmFormatInt16, 16000, 5, false), 4);
    ints.setFrameLength(4);
    EXPECT_THROW(StreamingAsrUtils::appendAudio(ints, AudioConverter(), list), AudioConverterError);
    EXPECT_EQ(list.size(), 4u);
}
