/*
 * Maps each CTC model variant to its raw name, hub repository and display name. Every mapping
 * tests only for ctc110m and treats any other value as ctc06b. Parsing scans allCtcModelVariants
 * for an exact match against rawValue.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcModelVariant.hpp"

namespace solvane {

std::string_view rawValue(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw) {
    for (const CtcModelVariant variant : allCtcModelVariants)
        if (rawValue(variant) == raw) return variant;
    return std::nullopt;
}

Repo repo(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

std::string_view displayName(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

} // namespace solvane
