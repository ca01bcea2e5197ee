// Fetches one asset file by URL into a destination path unless it is already there, or a small body
// into memory, on the caller's session and logger. No hub authentication, retries or resume.
#pragma once

#include "Platform/Networking/Session.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace solvane::AssetDownloader {

class Error : public SolvaneError {
public:
    enum class Kind { invalidResponse };
    Error(std::string description, int statusCode)
        : SolvaneError("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                       description),
          description_(std::move(description)), statusCode_(statusCode) {}
    Kind kind() const { return Kind::invalidResponse; }
    const std::string& assetDescription() const { return description_; }
    int statusCode() const { return statusCode_; } // -1 when the answer was not HTTP

private:
    std::string description_;
    int statusCode_;
};

// Both callbacks may be called on another thread than the one that made them.
using DataWriter = std::function<void(const std::vector<std::uint8_t>& body, const std::filesystem::path& destination)>;
using FileMover = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

struct DataMode {
    DataWriter writer;
};
struct FileMode {
    FileMover mover;
};
// `data`: the body in memory handed to a writer; `file`: the body in a temporary file handed to a mover.
using TransferMode = std::variant<DataMode, FileMode>;

struct Descriptor {
    std::string description;
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists = true;
    TransferMode transferMode;
};

// Writes the bytes through a temporary file renamed over the destination.
void defaultDataWriter(const std::vector<std::uint8_t>& body, const std::filesystem::path& destination);
// Removes whatever stands at the destination, then moves the temporary file there.
void defaultFileMover(const std::filesystem::path& temporary, const std::filesystem::path& destination);

// Returns the destination once the asset is in place.
std::filesystem::path ensure(const Descriptor& descriptor, const net::Session& session, const AppLogger& logger,
                             const std::stop_token& stop = {});

std::vector<std::uint8_t> fetchData(const std::string& url, const std::string& description,
                                    const net::Session& session, const AppLogger& logger,
                                    const std::stop_token& stop = {});

} // namespace solvane::AssetDownloader
