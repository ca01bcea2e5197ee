// Token ids of text in the CTC models' vocabulary: the BPE tokenizer of the CTC model folder, with and
// without the leading word-boundary marker. Immutable once loaded.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

class CtcTokenizer {
  public:
    class Error : public SolvaneError {
      public:
        enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
        static Error tokenizerNotFound(const std::filesystem::path& folder) {
            return Error(Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string());
        }
        static Error missingFile(const std::string& name, const std::filesystem::path& folder) {
            return Error(Kind::missingFile, "Missing required file '" + name + "' in " + folder.string());
        }
        // `underlying` is the description of the error that stopped the load.
        static Error initializationFailed(const std::string& underlying) {
            return Error(Kind::initializationFailed,
                         "Failed to initialize HuggingFace tokenizer: " + underlying);
        }
        static Error applicationSupportNotFound() {
            return Error(Kind::applicationSupportNotFound, "Application Support directory not found");
        }
        Kind kind() const { return kind_; }

      private:
        Error(Kind kind, const std::string& description) : SolvaneError(description), kind_(kind) {}
        Kind kind_;
    };

    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer);

    // Throws Error: tokenizerNotFound (naming the folder) when it holds no "tokenizer.json", and
    // initializationFailed for every failure of the BPE load.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);
    // From the default folder of the 110M CTC models (`defaultModelDirectory()`).
    static std::shared_ptr<const CtcTokenizer> load();
    // <models folder>/<folder of the 110M CTC repository>; neither created nor checked.
    static std::filesystem::path defaultModelDirectory();

    // With the word-boundary marker in front.
    std::vector<std::int64_t> encode(std::string_view text) const;
    std::vector<std::int64_t> encodeWithoutBoundary(std::string_view text) const;
    // The marked encoding, then the unmarked one when it differs.
    std::vector<std::vector<std::int64_t>> encodeVariants(std::string_view text) const;

    const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

  private:
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

} // namespace solvane
