// The error of hub downloads: listing, file download, model hub and the offline switch.
// what() is the fixed English description of each kind.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <exception>
#include <string>
#include <vector>

namespace solvane {

class DownloadError : public SolvaneError {
public:
    enum class Kind {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        networkDisabled,
        modelMissing,
        invalidResponse,
        listingLimitExceeded,
    };

    static DownloadError rateLimited(int statusCode, std::string message);
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();
    // The hub answered 404 for the repository's listing (or that of a folder of it): kind modelNotFound,
    // path() the repository.
    static DownloadError repositoryNotFound(std::string repo, const std::string& folder = {});
    // A repository listing that passed one of its limits (folder depth, entries, pages of a folder).
    static DownloadError listingLimitExceeded(std::string repo, std::string limit);

    Kind kind() const { return kind_; }
    int statusCode() const { return statusCode_; }             // rateLimited
    const std::string& message() const { return message_; }    // rateLimited
    const std::string& path() const { return path_; }          // downloadFailed, modelNotFound, htmlErrorResponse, invalidArtifact
    const std::string& snippet() const { return detail_; }     // htmlErrorResponse
    const std::string& reason() const { return detail_; }      // invalidArtifact
    const std::string& operation() const { return detail_; }   // networkDisabled
    const std::string& repo() const { return path_; }          // modelMissing, listingLimitExceeded
    const std::string& limit() const { return detail_; }       // listingLimitExceeded
    const std::vector<std::string>& missing() const { return missing_; } // modelMissing
    const std::exception_ptr& underlying() const { return underlying_; } // downloadFailed

private:
    DownloadError(Kind kind, const std::string& description) : SolvaneError(description), kind_(kind) {}

    Kind kind_;
    int statusCode_ = 0;
    std::string message_;
    std::string path_;
    std::string detail_;
    std::vector<std::string> missing_;
    std::exception_ptr underlying_;
};

// The description of any error: what() of a std::exception, a fixed text otherwise.
std::string describeError(const std::exception_ptr& error);

} // namespace solvane
