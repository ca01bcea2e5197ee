// The two published Parakeet CTC models: their names, hub repositories and display names.
#pragma once

#include "Solvane/Repo.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace solvane {

enum class CtcModelVariant { ctc110m, ctc06b };

inline constexpr std::array<CtcModelVariant, 2> allCtcModelVariants{CtcModelVariant::ctc110m,
                                                                    CtcModelVariant::ctc06b};

// "ctc110m" or "ctc06b".
std::string_view rawValue(CtcModelVariant variant);
// Exactly the two raw values, case-sensitive.
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw);
Repo repo(CtcModelVariant variant);
// "Parakeet CTC 110M (hybrid)" or "Parakeet CTC 0.6B (pure)".
std::string_view displayName(CtcModelVariant variant);

} // namespace solvane
