// The bounded file reader: regular files up to their limit are read whole; anything else (a device behind a
// link, a pipe, a folder, a file over the limit or growing past it) is refused before it is read, naming it.
#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/JsonFile.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

TEST(BoundedFile, ReadsRegularFilesUpToTheLimitAndRefusesEverythingElseNamingIt) {
    foundation::ScopedTemporaryDirectory dir("bounded-file");
    const fs::path file = dir.path() / "data.json";
    // The temporary stream writes these 8 bytes and closes at the end of the statement, so the
    // file is complete before any reader opens it.
    std::ofstream(file, std::ios::binary) << R"({"a": 1})";
    // The limit is inclusive: a file of exactly 8 bytes passes here, while the same file with a
    // limit of 7 is refused below.
    EXPECT_EQ(foundation::readFile(file, 8), R"({"a": 1})");
    EXPECT_EQ(foundation::readFileBytes(file, 100).size(), 8u);
    EXPECT_EQ(foundation::json::parseBoundedFile(file, 8)["a"], 1);
    EXPECT_EQ(foundation::MappedFile(file, 8).size(), 8u);
    const fs::path empty = dir.path() / "empty.bin";
    // A zero-length file still reads as an empty string even with a limit of 0.
    std::ofstream(empty).flush();
    EXPECT_EQ(foundation::readFile(empty, 0), "");

    const fs::path link = dir.path() / "zero.bin";
    // The link points at a device, so a reader has to refuse it by its type rather than by its
    // size.
    fs::create_symlink("/dev/zero", link);
    const fs::path fifo = dir.path() / "pipe.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir.path() / "big.bin";
    std::ofstream(big).flush();
    // 3ULL << 30 is 3221225472 bytes, which the message shows as 3.0 GB against the 64.0 MB of 64
    // << 20.
    fs::resize_file(big, 3ULL << 30); // 3 GB, sparse

    struct Case {
        fs::path path;
        std::uint64_t limit;
        std::errc code;
        std::string reason;
    };
    const std::vector<Case> cases{
        {link, 1 << 20, std::errc::invalid_argument, "not a regular file"},
        {fifo, 1 << 20, std::errc::invalid_argument, "not a regular file"},
        {dir.path(), 1 << 20, std::errc::invalid_argument, "not a regular file"},
        {file, 7, std::errc::file_too_large, "8 bytes, more than the 7 bytes such a file may hold"},
        {big, 64 << 20, std::errc::file_too_large, "3.0 GB, more than the 64.0 MB such a file may hold"},
        {dir.path() / "absent.bin", 1 << 20, std::errc::no_such_file_or_directory, "No such file or directory"},
    };
    // Each wrapper discards the result, so all four readers can run against the same table of
    // refusals.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&, std::uint64_t)>>> readers{
        {"readFile", [](const fs::path& p, std::uint64_t l) { foundation::readFile(p, l); }},
        {"readFileBytes", [](const fs::path& p, std::uint64_t l) { foundation::readFileBytes(p, l); }},
        {"parseBoundedFile", [](const fs::path& p, std::uint64_t l) { foundation::json::parseBoundedFile(p, l); }},
        {"MappedFile", [](const fs::path& p, std::uint64_t l) { foundation::MappedFile(p, l); }},
    };
    for (const auto& [name, read] : readers) {
        for (const Case& c : cases) {
            // Failures then name both the reader and the path being tried.
            SCOPED_TRACE(name + " " + c.path.string());
            try {
                read(c.path, c.limit);
                // Getting here means the read returned instead of throwing.
                ADD_FAILURE() << "read";
            } catch (const std::system_error& error) {
                // For an absent file, MappedFile only has to throw a std::system_error; its code
                // and message are not compared.
                if (name == "MappedFile" && c.code == std::errc::no_such_file_or_directory) continue;
                EXPECT_EQ(error.code(), std::make_error_code(c.code));
                // Every refusal has the same form, the path followed by the reason.
                EXPECT_EQ(std::string(error.what()), "cannot read " + c.path.string() + ": " + c.reason);
            }
        }
    }
}

} // namespace
