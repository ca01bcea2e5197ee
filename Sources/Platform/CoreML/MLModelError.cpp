/*
 * Builds the error's message once, at construction, from kind, reason and location, and keeps the
 * parts for callers that match on them.
 */
#include "Platform/CoreML/MLModelError.hpp"

namespace coreml {

namespace {

std::string compose(MLModelError::Kind kind, const std::string& reason, const MLModelError::Context& c) {
    std::string text = toString(kind);
    text += ": ";
    if (!c.file.empty()) {
        text += c.file;
        // Appended, not ":" + string: GCC 12 sees a false overlap (-Wrestrict) in that insert at 0.
        if (c.line > 0) text.append(":").append(std::to_string(c.line));
        text += ": ";
    } else if (c.line > 0) {
        text += "line " + std::to_string(c.line) + ": ";
    }
    if (!c.op.empty()) text += "op '" + c.op + "': ";
    if (!c.feature.empty()) text += "'" + c.feature + "': ";
    text += reason;
    return text;
}

} // namespace

MLModelError::MLModelError(Kind kind, std::string reason, Context context)
    : std::runtime_error(compose(kind, reason, context)), kind_(kind), reason_(std::move(reason)),
      context_(std::move(context)) {}

const char* toString(MLModelError::Kind kind) {
    switch (kind) {
    case MLModelError::Kind::malformedModel: return "malformed model";
    case MLModelError::Kind::unsupportedOperation: return "unsupported operation";
    case MLModelError::Kind::invalidInput: return "invalid input";
    case MLModelError::Kind::predictionFailed: return "prediction failed";
    case MLModelError::Kind::allocationFailed: return "allocation failed";
    case MLModelError::Kind::notFound: return "not found";
    }
    // This is reached only for a value outside the declared enumerators.
    return "error";
}

} // namespace coreml
