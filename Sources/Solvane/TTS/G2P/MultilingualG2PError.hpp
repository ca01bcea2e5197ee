// The error of the multilingual grapheme-to-phoneme model; what() is the fixed English description.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <string>
#include <utility>

namespace solvane {

// A single error type for the multilingual model; kind() tells load failures apart from prediction
// failures without reading the text of what().
class MultilingualG2PError : public SolvaneError {
  public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    static MultilingualG2PError modelLoadFailed(std::string message) {
        return {Kind::modelLoadFailed, std::move(message)};
    }
    static MultilingualG2PError encoderPredictionFailed() { return {Kind::encoderPredictionFailed, {}}; }
    static MultilingualG2PError decoderPredictionFailed() { return {Kind::decoderPredictionFailed, {}}; }

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }

  private:
    // Only modelLoadFailed puts its payload into the text: payload "enc not found at /x" gives
    // "Failed to load multilingual G2P CoreML model: enc not found at /x". The two prediction
    // kinds carry an empty payload.
    static std::string describe(Kind kind, const std::string& payload) {
        switch (kind) {
        case Kind::modelLoadFailed:
            return "Failed to load multilingual G2P CoreML model: " + payload;
        case Kind::encoderPredictionFailed:
            return "Multilingual G2P encoder prediction failed.";
        case Kind::decoderPredictionFailed:
            return "Multilingual G2P decoder prediction failed.";
        }
        // Reached only for a Kind value outside the three enumerators; such a value falls back to
        // the decoder text.
        return "Multilingual G2P decoder prediction failed.";
    }
    // Private, so only the three factories build errors. The base is initialised first, so
    // describe reads payload before it is moved into payload_.
    MultilingualG2PError(Kind kind, std::string payload)
        : SolvaneError(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

} // namespace solvane
