/*
 * Fetches remote assets over a net::Session into local files. ensure returns an existing
 * destination early when allowed. Otherwise it either loads the body into memory and hands it to a
 * writer, or streams it through a FileSink into a temporary file that a mover puts in place.
 * fetchData only returns a body. Any status outside 200 to 299 becomes an Error carrying the
 * description and the status.
 */
#include "Solvane/Shared/AssetDownloader.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace solvane::AssetDownloader {
namespace {

net::Request plainGet(const std::string& url) {
    net::Request r;
    r.url = url;
    r.timeoutInterval = 60;
    return r;
}

bool ok(int status) { return status >= 200 && status <= 299; }

// Streams the body of a successful answer into a file.
class FileSink final : public net::TransferDelegate {
public:
    explicit FileSink(const fs::path& path) : path_(path) {}
    ~FileSink() override {
        if (file_) std::fclose(file_);
    }
    // Only a successful status opens the file. For other statuses the body is accepted but
    // discarded, and ensure reports the status afterwards. When the file cannot be opened, the
    // error is recorded and false is returned.
    bool didReceiveResponse(const net::HTTPResponse& r) override {
        response = r;
        if (!ok(r.statusCode)) return true;
        file_ = std::fopen(path_.c_str(), "wb");
        if (!file_) error = std::make_exception_ptr(std::system_error(errno, std::generic_category(), path_.string()));
        return file_ != nullptr;
    }
    bool didReceiveData(std::span<const std::uint8_t> bytes) override {
        // Without an open file (an error status) the bytes are dropped but still accepted.
        if (!file_) return true;
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size()) return true;
        error = std::make_exception_ptr(std::system_error(errno, std::generic_category(), path_.string()));
        return false;
    }
    // A close failure is recorded only if nothing failed earlier, and the transfer's own error e
    // only if no file error was recorded, so the first failure wins.
    void didComplete(const net::HTTPResponse*, std::exception_ptr e) override {
        if (file_ && std::fclose(file_) != 0 && !error)
            error = std::make_exception_ptr(std::system_error(errno, std::generic_category(), path_.string()));
        file_ = nullptr;
        if (!error) error = e;
    }

    std::optional<net::HTTPResponse> response;
    std::exception_ptr error;

private:
    fs::path path_;
    std::FILE* file_ = nullptr;
};

} // namespace

void defaultDataWriter(const std::vector<std::uint8_t>& body, const fs::path& destination) {
    // Appended, not "." + string: GCC 12 sees a false overlap (-Wrestrict) in that insert at 0.
    const fs::path tmp = foundation::makeTemporaryFile(std::string(".").append(destination.filename().string()), ".tmp",
                                                       destination.parent_path());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
        out.close();
        // Checking after close catches failures of the final flush as well as of the write; the
        // temporary file is removed before the error is raised.
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw std::system_error(std::make_error_code(std::errc::io_error), "cannot write " + tmp.string());
        }
    }
    fs::rename(tmp, destination);
}

void defaultFileMover(const fs::path& temporary, const fs::path& destination) {
    std::error_code ec;
    // Anything already at the destination, including a dangling link or a directory, is removed
    // first, because rename cannot put a file over a directory.
    if (fs::exists(fs::symlink_status(destination, ec))) fs::remove_all(destination);
    fs::rename(temporary, destination, ec);
    // rename fails across file systems, so the file is copied and the temporary deleted instead;
    // any other rename error throws.
    if (ec == std::errc::cross_device_link) {
        fs::copy_file(temporary, destination);
        fs::remove(temporary);
    } else if (ec) {
        throw fs::filesystem_error("cannot move downloaded file", temporary, destination, ec);
    }
}

fs::path ensure(const Descriptor& d, const net::Session& session, const AppLogger& logger, const std::stop_token& stop) {
    std::error_code ec;
    // symlink_status makes a link at the destination count as present even when its target is
    // gone; an error in the check counts as absent.
    if (d.skipIfExists && fs::exists(fs::symlink_status(d.destinationURL, ec))) return d.destinationURL;
    fs::create_directories(d.destinationURL.parent_path());
    logger.info("Downloading " + d.description + "\u2026");
    if (const auto* mode = std::get_if<DataMode>(&d.transferMode)) {
        auto [body, response] = session.data(plainGet(d.remoteURL), stop);
        if (!ok(response.statusCode)) throw Error(d.description, response.statusCode);
        mode->writer(body, d.destinationURL);
    } else {
        const auto& fileMode = std::get<FileMode>(d.transferMode);
        const fs::path tmp = foundation::makeTemporaryFile("solvane-asset");
        FileSink sink(tmp);
        session.perform(plainGet(d.remoteURL), sink, stop);
        try {
            // Checked once perform has returned: a file error first, then a missing response or an
            // error status, reported as -1 when no response arrived.
            if (sink.error) std::rethrow_exception(sink.error);
            if (!sink.response || !ok(sink.response->statusCode))
                throw Error(d.description, sink.response ? sink.response->statusCode : -1);
            fileMode.mover(tmp, d.destinationURL);
        } catch (...) {
            fs::remove(tmp, ec); // our own temporary file; a successful move left nothing here
            throw;
        }
    }
    logger.info("Cached " + d.description + " at " + d.destinationURL.string());
    return d.destinationURL;
}

std::vector<std::uint8_t> fetchData(const std::string& url, const std::string& description,
                                    const net::Session& session, const AppLogger& logger, const std::stop_token& stop) {
    logger.debug("Fetching " + description + " from " + url);
    auto [body, response] = session.data(plainGet(url), stop);
    // Unlike ensure, nothing is written to disk; the body is returned only for a 2xx status.
    if (!ok(response.statusCode)) throw Error(description, response.statusCode);
    return body;
}

} // namespace solvane::AssetDownloader
