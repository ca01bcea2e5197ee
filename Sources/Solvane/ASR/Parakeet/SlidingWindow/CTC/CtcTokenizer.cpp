/*
 * Wraps a loaded BpeTokenizer to turn text into CTC token ids. load checks for tokenizer.json,
 * then wraps every std::exception from the BPE load as initializationFailed. The encode methods
 * differ only in the third argument passed to the BPE encoder. encodeVariants collects both
 * results, keeping the second only when it differs.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"

#include "Solvane/Repo.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

#include <exception>

namespace solvane {

CtcTokenizer::CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer)
    : bpeTokenizer_(std::move(bpeTokenizer)) {}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
    std::error_code ignored;
    // The existence check comes first, so a missing file gives tokenizerNotFound rather than a
    // wrapped load error.
    if (!std::filesystem::exists(folder / "tokenizer.json", ignored)) throw Error::tokenizerNotFound(folder);
    try {
        return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(folder));
    } catch (const std::exception& error) {
        throw Error::initializationFailed(error.what());
    }
}

std::filesystem::path CtcTokenizer::defaultModelDirectory() {
    // The models folder always resolves (XDG data home, the home folder, else the temporary folder), so
    // applicationSupportNotFound cannot arise on this platform.
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtc110m);
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() {
    return load(defaultModelDirectory());
}

std::vector<std::int64_t> CtcTokenizer::encode(std::string_view text) const {
    // The second argument is false for both encoders; only the third, the boundary marker,
    // differs.
    return bpeTokenizer_->encode(text, false, true);
}

std::vector<std::int64_t> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<std::int64_t>> CtcTokenizer::encodeVariants(std::string_view text) const {
    std::vector<std::vector<std::int64_t>> variants{encode(text)};
    auto unmarked = encodeWithoutBoundary(text);
    if (unmarked != variants.front()) variants.push_back(std::move(unmarked));
    return variants;
}

} // namespace solvane
