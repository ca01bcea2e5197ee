// Inverse text normalisation (spoken numbers, symbols and units into their written form) through a native
// normalisation library that the process may carry, found by its C function names in the program's own
// symbol space. Without the library every operation hands its input back unchanged. User rules (spoken
// form to written form) live in that library and are shared by every normaliser of the process.
//
// The ambiguous-word pre-pass keeps every word as it is, whatever part of speech it plays, so no lexical
// tagger is consulted.
#pragma once

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace solvane {

class TextNormalizer {
public:
    // Created on first use, once, safely from any thread.
    static const TextNormalizer& shared();

    // Looks the library's functions up now; the table never changes afterwards.
    TextNormalizer();

    // The library's normalise, free and version functions were all found.
    bool isNativeAvailable() const { return isNativeAvailable_; }

    std::string normalize(std::string_view text) const;
    std::string normalizeSentence(std::string_view text) const;
    std::string normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const;
    // The result with its text normalised as a sentence; a changed text drops the performance metrics,
    // which no longer describe it.
    ASRResult normalize(const ASRResult& result) const;

    void addRule(std::string_view spoken, std::string_view written) const;
    bool removeRule(std::string_view spoken) const;
    void clearRules() const;
    std::int64_t ruleCount() const;
    std::optional<std::string> version() const;

private:
    // The library's C interface. Texts are NUL-terminated UTF-8; those returned by the three normalising
    // functions belong to the library and go back through the free function once copied.
    using NormalizeFn = char* (*)(const char*);
    using NormalizeMaxSpanFn = char* (*)(const char*, std::uint32_t);
    using FreeStringFn = void (*)(char*);
    using AddRuleFn = void (*)(const char*, const char*);
    using RemoveRuleFn = std::int32_t (*)(const char*);
    using ClearRulesFn = void (*)();
    using RuleCountFn = std::uint32_t (*)();
    using VersionFn = const char* (*)();

    std::string sentencePath(std::string_view text, std::optional<std::uint32_t> maxSpanTokens) const;
    // Takes a returned text: copies it, hands it back to the library.
    std::string adopt(char* text) const;

    AppLogger logger_{"Solvane", "ITN"};
    bool isNativeAvailable_ = false;
    NormalizeFn nemoNormalize_ = nullptr;
    NormalizeFn nemoNormalizeSentence_ = nullptr;
    NormalizeMaxSpanFn nemoNormalizeSentenceMaxSpan_ = nullptr;
    FreeStringFn nemoFreeString_ = nullptr;
    AddRuleFn nemoAddRule_ = nullptr;
    RemoveRuleFn nemoRemoveRule_ = nullptr;
    ClearRulesFn nemoClearRules_ = nullptr;
    RuleCountFn nemoRuleCount_ = nullptr;
    VersionFn nemoVersion_ = nullptr;
};

} // namespace solvane
