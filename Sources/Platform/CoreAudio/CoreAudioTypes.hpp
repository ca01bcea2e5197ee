// The plain types and constants of the audio hardware layer: object ids, statuses, property selectors,
// stream descriptions and buffer lists, with the values and layouts the capture code expects.
#pragma once

#include <cstdint>

namespace coreaudio {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using AudioDeviceID = AudioObjectID;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

// A four-character code as one big-endian 32-bit value ('dIn ' and friends).
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    // Packs the first four characters into one value, the first in the top byte. For example, "usb
    // " gives 0x75 0x73 0x62 0x20, which is 0x75736220. Casting each character through
    // std::uint8_t keeps a character with its high bit set from sign-extending into the upper
    // bytes when char is signed. The array-of-5 parameter accepts only a four-character literal
    // plus its terminator, so a literal of any other length does not compile.
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

inline constexpr OSStatus noErr = 0;
// An id of 0 means no object. The fake stores 0 as "no default" and returns it as a real id, so
// callers must test for 0 themselves.
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// Default-device and device-list changes fire on this object, so listeners for them are registered
// on id 1.
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourCC("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCC("dev#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourCC("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCC("livn");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCC("lnam");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCC("uid ");

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCC("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCC("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCC("outp");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourCC("blue");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetoothLE = fourCC("blea");
inline constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourCC("usb ");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourCC("bltn");
inline constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourCC("virt");
// Any transport name that transportFromName does not recognise maps to this value.
inline constexpr std::uint32_t kAudioDeviceTransportTypeUnknown = 0;

// Scope and element default to global and main, so most callers set only mSelector. The fake
// hardware stores and matches listeners by object and selector alone, so scope and element never
// take part in firing.
struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector = 0;
    AudioObjectPropertyScope mScope = kAudioObjectPropertyScopeGlobal;
    AudioObjectPropertyElement mElement = kAudioObjectPropertyElementMain;
    bool operator==(const AudioObjectPropertyAddress&) const = default;
};

// Audio unit scopes, elements and the property ids the capture session uses.
using AudioUnitScope = std::uint32_t;
using AudioUnitElement = std::uint32_t;
using AudioUnitPropertyID = std::uint32_t;
inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
// Input is enabled on input scope, element 1, and output is disabled on output scope, element 0.
// The fake unit's format calls read on input scope, element 1, and set on output scope, element 1.
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;

// Statuses of the audio unit layer.
inline constexpr OSStatus kAudio_ParamError = -50;
inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;

inline constexpr std::uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// The 40-byte stream description.
struct AudioStreamBasicDescription {
    // Eight bytes for the double plus eight 4-byte fields make 40 bytes with no padding. The
    // static_assert below holds the layout to that size.
    double mSampleRate = 0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
    std::uint32_t mReserved = 0;
    bool operator==(const AudioStreamBasicDescription&) const = default;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// 32-bit float, non-interleaved: the only client format the capture path uses.
constexpr AudioStreamBasicDescription makeFloat32NonInterleaved(double sampleRate, std::uint32_t channels) {
    AudioStreamBasicDescription d;
    d.mSampleRate = sampleRate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    d.mBytesPerPacket = 4;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 4;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = 32;
    return d;
}

// mDataByteSize gives the bytes available at mData. The fake render() needs at least 4 bytes per
// frame.
struct AudioBuffer {
    std::uint32_t mNumberChannels = 0;
    std::uint32_t mDataByteSize = 0;
    void* mData = nullptr;
};

// A buffer list with room for a fixed number of buffers (the count is set when it is allocated).
struct AudioBufferList {
    // mBuffers points at mNumberBuffers entries owned by whoever built the list. Nothing here
    // allocates or frees them.
    std::uint32_t mNumberBuffers = 0;
    AudioBuffer* mBuffers = nullptr;
};

using AudioUnitRenderActionFlags = std::uint32_t;
// The fake unit sets mSampleTime to the stream position of the slice's first frame and leaves
// mHostTime at 0.
struct AudioTimeStamp {
    double mSampleTime = 0;
    std::uint64_t mHostTime = 0;
};

using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, std::uint32_t inBusNumber,
                                      std::uint32_t inNumberFrames, AudioBufferList* ioData);
struct AURenderCallbackStruct {
    AURenderCallback inputProc = nullptr;
    void* inputProcRefCon = nullptr;
};
// The size of 16 is two 8-byte pointers, so this assertion holds only on 64-bit targets.
static_assert(sizeof(AURenderCallbackStruct) == 16);

} // namespace coreaudio
