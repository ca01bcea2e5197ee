#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrVocabulary.hpp"

#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <nlohmann/json.hpp>

namespace solvane {

std::optional<AsrVocabulary> vocabularyFromJson(const nlohmann::json& json) {
    AsrVocabulary vocabulary;
    if (json.is_array()) {
        std::int64_t id = 0;
        for (const auto& piece : json) {
            if (!piece.is_string()) return std::nullopt;
            vocabulary.emplace(id++, piece.get<std::string>());
        }
        return vocabulary;
    }
    if (json.is_object()) {
        for (const auto& [key, piece] : json.items()) {
            if (!piece.is_string()) return std::nullopt;
            if (const auto id = Tokenizer::parseTokenId(key)) vocabulary.emplace(*id, piece.get<std::string>());
        }
        return vocabulary;
    }
    return std::nullopt;
}

} // namespace solvane
