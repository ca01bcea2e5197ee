/*
 * Checks how ProgressReporter turns the bytes written for one file into an overall fraction, and
 * checks the messages and fields of DownloadError. A reporter made without a handler gives out no
 * callback. A reporter made with a handler and a weight gives out one callback for each file, and
 * each call to that callback produces at most one report.
 */
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <gtest/gtest.h>

using namespace solvane;

TEST(ProgressReporter, LiveBytesReports) {
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 1000, 0, 2)); // no handler, no callback

    std::vector<DownloadProgress> reports;
    // Reports go into a vector, and 0.5 is the share of overall progress this download stands for.
    ProgressReporter reporter{[&](const DownloadProgress& p) { reports.push_back(p); }, 0.5};
    struct Case {
        std::int64_t base, total;
        int fileIndex, totalFiles;
        std::int64_t written;
        std::optional<double> fraction;
    };
    // The fraction is the weight × (base + written) / total, capped at the weight: 0.5 × 250 /
    // 1000 = 0.125 and 0.5 × 750 / 1000 = 0.375. A total of zero or less sends no report, and a
    // file count of zero gives the whole weight.
    const std::vector<Case> cases{
        {0, 1000, 0, 2, 250, 0.125},
        {500, 1000, 1, 2, 250, 0.375},
        {0, 1000, 1, 2, 5000, 0.5},  // beyond the total: exactly the weight
        {0, 0, 0, 2, 10, std::nullopt}, // no total: no report
        {0, -5, 0, 2, 10, std::nullopt},
        {0, 1000, 0, 0, 1, 0.5}, // no file count: the full weight
    };
    for (const auto& c : cases) {
        reports.clear();
        auto cb = reporter.liveBytesCallback(c.base, c.total, c.fileIndex, c.totalFiles);
        ASSERT_TRUE(cb);
        cb(c.written, -1);
        if (!c.fraction) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_DOUBLE_EQ(reports[0].fractionCompleted, *c.fraction);
        // Each report names the file being downloaded, and the file count, as its phase.
        EXPECT_EQ(reports[0].phase, DownloadPhase::downloading(c.fileIndex, c.totalFiles));
    }
}

// Each factory formats its message from its arguments, and some errors also keep a field, such as
// the status code of a rate limit.
TEST(DownloadError, Descriptions) {
    EXPECT_STREQ(DownloadError::rateLimited(429, "").what(), "Hugging Face rate limit encountered: ");
    EXPECT_EQ(DownloadError::rateLimited(429, "").statusCode(), 429);
    EXPECT_STREQ(DownloadError::downloadFailed("a/b", std::make_exception_ptr(std::runtime_error("boom"))).what(),
                 "Failed to download a/b: boom");
    EXPECT_STREQ(DownloadError::modelNotFound("m").what(), "Model file not found: m");
    EXPECT_STREQ(DownloadError::htmlErrorResponse("p", "<html>").what(),
                 "HuggingFace returned HTML instead of JSON for p (rate limit or server issue): <html>");
    EXPECT_STREQ(DownloadError::invalidArtifact("p", "empty file").what(),
                 "Downloaded artifact for p is invalid (empty file); refusing to cache it.");
    EXPECT_STREQ(DownloadError::networkDisabled("download(x)").what(), "Solvane offline mode: download(x) blocked");
    // Missing model names are joined with ", ", and an empty list leaves only the prefix.
    EXPECT_STREQ(DownloadError::modelMissing("r", {"a", "b"}).what(),
                 "Solvane offline mode: required models missing for r: a, b");
    EXPECT_STREQ(DownloadError::modelMissing("r", {}).what(), "Solvane offline mode: required models missing for r: ");
    EXPECT_STREQ(DownloadError::invalidResponse().what(), "Received an invalid response from the model hub.");
    EXPECT_EQ(DownloadConfig::defaultConfig().timeout, 1800);
}
