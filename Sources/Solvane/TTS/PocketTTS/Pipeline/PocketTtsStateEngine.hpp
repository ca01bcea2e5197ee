// Drives the stateful flow-LM model: its "prefill" and "generate" functions share one model state that holds
// the key-value cache of every layer ("k_cache<i>", "v_cache<i>": float16, 512 rows of 1,024 values). The
// engine fills the cache with conditioning rows, generates one latent and end-of-speech logit per step, and
// saves and restores the whole cache as half-precision snapshots, so a voice is conditioned once and restored
// before every chunk. Used by one thread at a time.
#pragma once

#include "Platform/CoreML/MLState.hpp"
#include "Solvane/Shared/SolvaneError.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsStateModels.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace solvane {

class PocketTtsStateEngine {
  public:
    // The whole cache as float16 bit patterns, one K and one V buffer per layer in the logical element order
    // of the state's shape, and the position that belongs to it.
    struct Fp16Snapshot {
        std::vector<std::vector<std::uint16_t>> kBuffers;
        std::vector<std::vector<std::uint16_t>> vBuffers;
        float position = 0;
    };

    class StateError : public SolvaneError {
      public:
        enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };

        static StateError stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual);
        static StateError unsupportedStateLayout(std::string name);
        static StateError missingOutput(std::string name);

        Kind kind() const { return kind_; }
        const std::string& name() const { return name_; } // the state buffer or the output
        std::int64_t expected() const { return expected_; }
        std::int64_t actual() const { return actual_; }

      private:
        StateError(Kind kind, std::string name, std::int64_t expected, std::int64_t actual,
                   const std::string& message);

        Kind kind_;
        std::string name_;
        std::int64_t expected_ = 0;
        std::int64_t actual_ = 0;
    };

    struct Frame {
        std::array<float, 32> latent{};
        float eosLogit = 0;
    };

    // Values per state buffer: 512 rows of 16 heads x 64.
    static constexpr std::int64_t bufferCount = 512 * 1024;

    // The state is made once, from the "generate" function, and passed to every prediction of both.
    PocketTtsStateEngine(PocketTtsStateModels models, int layers);

    float position() const { return position_; }

    // `tokenCount` rows of 1,024 floats, 256 a call; rows the list does not hold are fed as zeros. No rows:
    // no call. A window that would write at row 512 or beyond is refused with PocketTTSError.processingFailed
    // before its call (the windows before it stay written).
    void prefill(std::span<const float> flatConditioning, int tokenCount);
    // One step from the first 32 values of each list (missing values are zeros). Refused at row 512; a
    // missing output throws StateError.missingOutput and leaves the position.
    Frame generateFrame(std::span<const float> sequence, std::span<const float> noise);

    void resetToZero();
    void reset(const Fp16Snapshot& snapshot);
    Fp16Snapshot captureSnapshot() const;

    // A shipped voice's cache (per layer [2, 1, T, 16, 64] floats) as a snapshot, rounded to nearest even;
    // the position is the first layer's stored offset. Throws PocketTTSError.processingFailed.
    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);

    const coreml::MLState& state() const { return *state_; }

  private:
    void writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name);
    std::vector<std::uint16_t> readStateBuffer(const std::string& name) const;

    PocketTtsStateModels models_;
    std::shared_ptr<coreml::MLState> state_;
    int layers_;
    float position_ = 0;
};

} // namespace solvane
