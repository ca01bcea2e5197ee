// The polyphone classifier: a BERT-style model reads the whole sentence and scores every label for one target
// character per run; the best of the character's own candidates is its reading. The sentence is encoded once
// per call, then one run per target. One lock, held for a whole call.
//
// Model: "input_ids", "attention_mask", "token_type_ids" int32 [1, L] and "target_position" int32 [1] in;
// "logits" out, of any numeric type, one score per label of the catalogue.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace coreml {
class MLModel;
}

namespace solvane {

class MandarinG2pwModel {
  public:
    class InferenceError : public SolvaneError {
      public:
        enum class Kind { missingOutput, shapeMismatch };
        static InferenceError missingOutput(const std::string& name) {
            return {Kind::missingOutput, "g2pW model output '" + name + "' is missing"};
        }
        static InferenceError shapeMismatch(const std::string& detail) {
            return {Kind::shapeMismatch, "g2pW shape mismatch: " + detail};
        }
        Kind kind() const { return kind_; }

      private:
        InferenceError(Kind kind, const std::string& message) : SolvaneError(message), kind_(kind) {}
        Kind kind_;
    };

    MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog,
                      int maxLength = MandarinBertTokenizer::defaultMaxLength);
    ~MandarinG2pwModel();

    // Character index -> chosen reading (a label, with its tone mark) for every target that is inside the
    // encoded sentence and polyphonic. Any failing run aborts the call (InferenceError or the runtime's
    // error).
    std::map<std::size_t, std::string> disambiguate(const std::vector<std::string>& chars,
                                                    const std::vector<std::ptrdiff_t>& targets);

    const MandarinPolyphoneCatalog& catalog() const { return catalog_; }
    // Model runs made so far (for diagnostics and tests).
    std::size_t runCount() const;

  private:
    class TargetInputs;
    void runTarget(TargetInputs& inputs, std::size_t position, std::vector<float>& logits) const;

    mutable std::mutex mutex_;
    std::shared_ptr<coreml::MLModel> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    int maxLength_;
    std::size_t runs_ = 0;
};

} // namespace solvane
