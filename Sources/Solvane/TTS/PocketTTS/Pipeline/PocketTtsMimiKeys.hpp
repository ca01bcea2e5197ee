// Which output of the Mimi decoder carries the audio and which carries the next value of each state input.
// Outputs named like their input pair by name; the others pair by shape, in trailing-number order, taken by
// the state inputs in the decoder's canonical state order.
#pragma once

#include "Platform/CoreML/MLModelDescription.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solvane {

class PocketTtsModel;

struct PocketTtsMimiKeys {
    class DiscoveryError : public SolvaneError {
      public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };

        static DiscoveryError unmatchedStateInput(const std::string& name,
                                                  const std::vector<std::int64_t>& shape);
        static DiscoveryError missingAudioOutput();

        Kind kind() const { return kind_; }
        std::string errorDescription() const { return what(); }

      private:
        DiscoveryError(Kind kind, const std::string& description) : SolvaneError(description), kind_(kind) {}
        Kind kind_;
    };

    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    std::string audioOutput;                                      // the [1, 1, 1920] output
    std::vector<StatePair> stateMapping;                          // in canonical state order
    std::map<std::string, std::vector<std::int64_t>> stateShapes; // every multi-array input but "latent"

    static const std::array<std::string_view, 24> canonicalStateOrder;

    // Throws DiscoveryError.
    static PocketTtsMimiKeys discover(const coreml::MLModelDescription& description);
    static PocketTtsMimiKeys discover(const PocketTtsModel& model);
};

} // namespace solvane
