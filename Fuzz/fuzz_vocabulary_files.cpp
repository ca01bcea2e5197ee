// The user's vocabulary-boosting files: the first byte picks the reader (a vocabulary file of either form,
// "tokenizer.json", an ARPA model), the rest is the file. Each reader loads or throws; a loaded tokenizer and
// model are then used on text taken from the same input.
#include "FuzzSupport.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] % 3) {
        case 0: {
            const auto path = fuzz::workFolder() / "vocabulary.txt";
            fuzz::writeFile(path, data + 1, size - 1);
            (void)solvane::CustomVocabularyContext::loadVocabularyFile(path);
            break;
        }
        case 1: {
            fuzz::writeFile(fuzz::workFolder() / "tokenizer.json", data + 1, size - 1);
            const auto tokenizer = solvane::BpeTokenizer::load(fuzz::workFolder());
            (void)tokenizer->encode(text.substr(0, 64), false, true);
            break;
        }
        default: {
            const auto path = fuzz::workFolder() / "model.arpa";
            fuzz::writeFile(path, data + 1, size - 1);
            const auto model = solvane::ARPALanguageModel::load(path);
            (void)model.score(text.substr(0, 8), text.substr(8, 8));
            break;
        }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
