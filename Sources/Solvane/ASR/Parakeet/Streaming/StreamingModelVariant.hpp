// The catalogue of streaming recognizers a caller can pick by name: three end-of-utterance windows, three
// English Nemotron chunk sizes and the unified family's four streaming latencies and offline mode. A
// variant names its display name, repository and family settings, and makes a new, unloaded recognizer.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Solvane/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Solvane/Repo.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace solvane {

enum class StreamingModelVariant {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnified1120ms,
    parakeetUnified320ms,
    parakeetUnified640ms,
    parakeetUnifiedOffline15s,
};

inline constexpr std::array<StreamingModelVariant, 11> allStreamingModelVariants{
    StreamingModelVariant::parakeetEou160ms,
    StreamingModelVariant::parakeetEou320ms,
    StreamingModelVariant::parakeetEou1280ms,
    StreamingModelVariant::nemotron2240ms,
    StreamingModelVariant::nemotron1120ms,
    StreamingModelVariant::nemotron560ms,
    StreamingModelVariant::parakeetUnified2080ms,
    StreamingModelVariant::parakeetUnified1120ms,
    StreamingModelVariant::parakeetUnified320ms,
    StreamingModelVariant::parakeetUnified640ms,
    StreamingModelVariant::parakeetUnifiedOffline15s,
};

enum class EngineFamily { parakeetEou, nemotron, parakeetUnified };

std::string_view rawValue(StreamingModelVariant variant);
// Exactly one of the eleven raw values ("parakeet-unified-2080ms"), else none.
std::optional<StreamingModelVariant> StreamingModelVariantFromRawValue(std::string_view raw);
std::string_view rawValue(EngineFamily family);
std::optional<EngineFamily> EngineFamilyFromRawValue(std::string_view raw);

std::string_view displayName(StreamingModelVariant variant);
EngineFamily engineFamily(StreamingModelVariant variant);
Repo repo(StreamingModelVariant variant);
// The family's setting; none for the variants of the other families (and for the offline variant).
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant);
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant);
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant);

// A new, unloaded recognizer of the variant (without a configuration: a default one). Never throws for
// a valid variant and loads nothing; the caller loads the models.
std::unique_ptr<StreamingAsrManager>
createManager(StreamingModelVariant variant,
              std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr);

} // namespace solvane
