// A custom vocabulary whose terms carry their CTC token ids, with the CTC models those ids belong to.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

namespace solvane {

struct CustomVocabularyContext::WithCtcTokens {
    CustomVocabularyContext vocab;
    CtcModels models;
};

} // namespace solvane
