/*
 * Builds each kind of DownloadError. Every factory composes the what() text from its arguments,
 * then fills only the fields its kind's accessors read, moving the arguments in after the text is
 * built. path_ holds a path or a repository depending on the kind, and detail_ holds a snippet,
 * reason, operation or limit.
 */
#include "Solvane/Shared/Download/DownloadError.hpp"

namespace solvane {

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    DownloadError e(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    e.statusCode_ = statusCode;
    e.message_ = std::move(message);
    return e;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    // The underlying error is described before it is moved into underlying_.
    DownloadError e(Kind::downloadFailed, "Failed to download " + path + ": " + describeError(underlying));
    e.path_ = std::move(path);
    e.underlying_ = std::move(underlying);
    return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError e(Kind::modelNotFound, "Model file not found: " + path);
    e.path_ = std::move(path);
    return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError e(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                 " (rate limit or server issue): " + snippet);
    e.path_ = std::move(path);
    e.detail_ = std::move(snippet);
    return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError e(Kind::invalidArtifact,
                    "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.");
    e.path_ = std::move(path);
    e.detail_ = std::move(reason);
    return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError e(Kind::networkDisabled, "Solvane offline mode: " + operation + " blocked");
    e.detail_ = std::move(operation);
    return e;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    // Joins the names with ", ", so {"a", "b"} gives "a, b". An empty vector leaves nothing after
    // the colon.
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) list += ", ";
        list += missing[i];
    }
    DownloadError e(Kind::modelMissing, "Solvane offline mode: required models missing for " + repo + ": " + list);
    e.path_ = std::move(repo);
    e.missing_ = std::move(missing);
    return e;
}

// No fields are set, so every accessor returns its default.
DownloadError DownloadError::invalidResponse() {
    return DownloadError(Kind::invalidResponse, "Received an invalid response from the model hub.");
}

// Shares kind modelNotFound with modelNotFound. An empty folder chooses the repository text,
// otherwise the folder text, and path_ holds the repository in both cases.
DownloadError DownloadError::repositoryNotFound(std::string repo, const std::string& folder) {
    DownloadError e(Kind::modelNotFound, folder.empty() ? "the hub has no repository " + repo
                                                        : "the repository " + repo + " has no folder " + folder);
    e.path_ = std::move(repo);
    return e;
}

DownloadError DownloadError::listingLimitExceeded(std::string repo, std::string limit) {
    DownloadError e(Kind::listingLimitExceeded, "Listing of " + repo + " refused: " + limit);
    e.path_ = std::move(repo);
    e.detail_ = std::move(limit);
    return e;
}

// Rethrowing is the only way to reach the stored exception. A null pointer and a non-std exception
// both give "unknown error".
std::string describeError(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace solvane
