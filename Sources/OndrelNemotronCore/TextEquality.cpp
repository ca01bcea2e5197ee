/*
 * Hands the engine's text comparison to the platform's canonical-equivalence check.
 */
#include "OndrelNemotronCore/TextEquality.hpp"

#include "Platform/Foundation/Text.hpp"

namespace ondrel_nemotron {

bool canonicallyEqual(std::string_view a, std::string_view b) {
    return foundation::text::canonicallyEqual(a, b);
}

} // namespace ondrel_nemotron
