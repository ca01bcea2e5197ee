/*
 * Checks RetryPolicy::withRetry, isRetryable and isCancellation. withRetry calls the operation
 * with a 1-based attempt number and sleeps a doubling back-off after each failure that isRetryable
 * accepts. It logs one warning per retry and rethrows the last error. A RetryAfterHint wrapped
 * around an error can lengthen the wait up to a cap, and it is unwrapped before anything is
 * thrown. The run helper drives withRetry through a script of per-attempt errors, using a fake
 * clock and captured stderr so sleeps and log lines compare exactly; the last test uses the real
 * sleeper to show that a stop token cuts a wait short.
 */
#include "Solvane/Shared/Download/RetryPolicy.hpp"

#include "Platform/Networking/NetworkError.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Support/FakeRetryClock.hpp"
#include "Support/StderrCapture.hpp"

#include <gtest/gtest.h>

#include <system_error>
#include <thread>

using namespace solvane;
using RetryPolicy::RetryAfterHint;

namespace {

// Builds a downloadFailed for f.bin that wraps an HTTPStatusError with the given status.
std::exception_ptr httpFailure(int status) {
    return std::make_exception_ptr(
        DownloadError::downloadFailed("f.bin", std::make_exception_ptr(net::HTTPStatusError(status))));
}
// A transport error whose message is "transport", optionally chained to an underlying error for
// the cancellation walk.
std::exception_ptr netError(net::Error::Code code, std::exception_ptr underlying = nullptr) {
    return std::make_exception_ptr(net::Error(code, "transport", std::move(underlying)));
}

// Runs withRetry over a script of per-attempt errors (null: succeed) and returns what happened.
struct Run {
    // Number of operation calls made.
    int attempts = 0;
    // Waits recorded by the fake clock, in seconds.
    std::vector<double> sleeps;
    // Logged lines with everything up to and including the logger tag cut off.
    std::vector<std::string> warnings;
    std::string thrown; // what() of the final error, empty on success
};

// Each call takes the script entry at the current attempt count, so the script needs at least as
// many entries as attempts made. A success returns 7, which nothing checks.
Run run(std::vector<std::exception_ptr> script, int maxAttempts = 4, double minBackoff = 1.0) {
    ondrel::test::FakeRetryClock clock;
    ondrel::test::StderrCapture capture;
    Run r;
    try {
        RetryPolicy::withRetry("models/a.bin", maxAttempts, minBackoff, AppLogger("DownloadUtils"), [&](int attempt) {
            // attempt must start at 1 and rise by one per call.
            EXPECT_EQ(attempt, r.attempts + 1);
            const auto error = script.at(static_cast<std::size_t>(r.attempts++));
            if (error) std::rethrow_exception(error);
            return 7;
        });
    } catch (const std::exception& e) {
        r.thrown = e.what();
    }
    r.warnings = capture.finish();
    // 26 is the length of "] [Solvane.DownloadUtils] ", so only the message after the tag remains.
    for (auto& w : r.warnings) w = w.substr(w.find("] [Solvane.DownloadUtils] ") + 26);
    r.sleeps = clock.sleeps();
    return r;
}

} // namespace

TEST(RetryPolicy, BackOffHintsAndLimits) {
    const auto rate = [](double wait) {
        return std::make_exception_ptr(RetryAfterHint(
            std::make_exception_ptr(DownloadError::rateLimited(429, "slow down")), wait));
    };
    const auto timeout = netError(net::Error::Code::timedOut);

    // Four attempts that all fail: 1, 2, 4 s, then the fourth error.
    auto r = run({timeout, timeout, timeout, httpFailure(503)});
    EXPECT_EQ(r.attempts, 4);
    EXPECT_EQ(r.sleeps, (std::vector<double>{1.0, 2.0, 4.0}));
    ASSERT_EQ(r.warnings.size(), 3u);
    // A warning carries the attempt number, the item, the error text and the wait to one decimal.
    EXPECT_EQ(r.warnings[0], "Download attempt 1 for models/a.bin failed: transport. Retrying in 1.0s.\n");
    EXPECT_EQ(r.thrown, "Failed to download f.bin: The operation couldn\u2019t be completed. (HTTP error 503.)");

    // One attempt only: no log, no sleep.
    r = run({timeout}, 1);
    EXPECT_EQ(r.attempts, 1);
    EXPECT_TRUE(r.sleeps.empty());
    EXPECT_TRUE(r.warnings.empty());

    // Retry-After 120 s: capped at 30 s, with the suffix; the hint never escapes.
    r = run({rate(120), nullptr});
    EXPECT_EQ(r.sleeps, std::vector<double>{30.0});
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], "Download attempt 1 for models/a.bin failed: Hugging Face rate limit encountered: slow "
                             "down. Retrying in 30.0s (server Retry-After).\n");
    EXPECT_TRUE(r.thrown.empty());

    // 0.5 s on the second attempt: the back-off of 2 s wins, no suffix.
    r = run({timeout, rate(0.5), nullptr});
    EXPECT_EQ(r.sleeps, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(r.warnings[1].find("(server"), std::string::npos);
    EXPECT_NE(r.warnings[1].find("Retrying in 2.0s.\n"), std::string::npos);

    // A wait equal to the back-off: used, no suffix.
    r = run({rate(1.0), nullptr});
    EXPECT_EQ(r.sleeps, std::vector<double>{1.0});
    EXPECT_EQ(r.warnings[0].find("(server"), std::string::npos);

    // The last error is unwrapped from its hint.
    r = run({rate(3), rate(3)}, 2);
    EXPECT_EQ(r.thrown, "Hugging Face rate limit encountered: slow down");

    // 404 is thrown at once; 503 is retried.
    r = run({httpFailure(404)});
    EXPECT_EQ(r.attempts, 1);
    EXPECT_TRUE(r.warnings.empty());
    r = run({httpFailure(503), nullptr});
    EXPECT_EQ(r.attempts, 2);
}

// The table covers the listed transport codes, rate limiting, an invalid artifact and HTTP 500
// through 599, with 499 and 600 as boundaries. A downloadFailed around a transport timeout is not
// retried, although one around a 5xx status is. Cancellation, certificate and URL errors, the
// other DownloadError kinds, unrelated exceptions and a thrown int are not retryable.
TEST(RetryPolicy, RetryableTable) {
    using C = net::Error::Code;
    struct Case {
        std::exception_ptr error;
        bool retryable;
    };
    const std::vector<Case> cases{
        {netError(C::timedOut), true},
        {netError(C::cannotConnectToHost), true},
        {netError(C::cannotFindHost), true},
        {netError(C::networkConnectionLost), true},
        {netError(C::notConnectedToInternet), true},
        {netError(C::dnsLookupFailed), true},
        {netError(C::secureConnectionFailed), true},
        {netError(C::resourceUnavailable), true},
        {netError(C::cancelled), false},
        {netError(C::serverCertificateUntrusted), false},
        {netError(C::badURL), false},
        {std::make_exception_ptr(DownloadError::rateLimited(429, "")), true},
        {std::make_exception_ptr(DownloadError::invalidArtifact("p", "empty file")), true},
        {httpFailure(500), true},
        {httpFailure(599), true},
        {httpFailure(600), false},
        {httpFailure(499), false},
        {std::make_exception_ptr(DownloadError::downloadFailed("p", netError(C::timedOut))), false},
        {std::make_exception_ptr(DownloadError::networkDisabled("x")), false},
        {std::make_exception_ptr(DownloadError::modelNotFound("x")), false},
        {std::make_exception_ptr(DownloadError::htmlErrorResponse("x", "")), false},
        {std::make_exception_ptr(DownloadError::modelMissing("x", {})), false},
        {std::make_exception_ptr(DownloadError::invalidResponse()), false},
        {std::make_exception_ptr(CancellationError()), false},
        {std::make_exception_ptr(std::runtime_error("disk")), false},
        {std::make_exception_ptr(42), false},
    };
    // The case index goes into the failure message because an exception_ptr cannot be printed.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(RetryPolicy::isRetryable(cases[i].error), cases[i].retryable) << "case " << i;
}

TEST(RetryPolicy, CancellationWalksTheChainAndStopsOnCycles) {
    using C = net::Error::Code;
    EXPECT_TRUE(RetryPolicy::isCancellation(std::make_exception_ptr(CancellationError())));
    EXPECT_TRUE(RetryPolicy::isCancellation(netError(C::cancelled)));
    EXPECT_TRUE(RetryPolicy::isCancellation(
        std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled)))));
    // Two levels deep.
    EXPECT_TRUE(RetryPolicy::isCancellation(netError(C::timedOut, netError(C::unknown, netError(C::cancelled)))));
    EXPECT_FALSE(RetryPolicy::isCancellation(netError(C::timedOut, netError(C::unknown))));
    EXPECT_FALSE(RetryPolicy::isCancellation(std::make_exception_ptr(DownloadError::invalidResponse())));
    // A null pointer is not a cancellation.
    EXPECT_FALSE(RetryPolicy::isCancellation(nullptr));

    // A chain that points back to itself ends with false.
    const auto self = netError(C::timedOut);
    const auto other = netError(C::unknown, self);
    try {
        std::rethrow_exception(self);
    } catch (net::Error& e) {
        // setUnderlying on the caught error makes self point at other, which already points back
        // at self. The walk over this loop ends and returns false.
        e.setUnderlying(other);
    }
    EXPECT_FALSE(RetryPolicy::isCancellation(self));
    try {
        std::rethrow_exception(self);
    } catch (net::Error& e) {
        e.setUnderlying(nullptr); // break the cycle so nothing leaks
    }
}

// Uses the real sleeper with a 30 s minimum back-off while the canceller requests a stop after 20
// ms. withRetry must therefore throw CancellationError during the first wait instead of retrying.
TEST(RetryPolicy, CancellationDuringBackOffWinsAtOnce) {
    // The real sleeper: a 30 s wait ends as soon as the token is triggered.
    // GCC 12 at -Og takes std::stop_source's constructor, which hands the object to its own state, for a read
    // of an uninitialised object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source source;
#pragma GCC diagnostic pop
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        source.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    int attempts = 0;
    ondrel::test::StderrCapture capture;
    EXPECT_THROW(RetryPolicy::withRetry(
                     "x", 4, 30.0, AppLogger("DownloadUtils"),
                     [&](int) -> int {
                         ++attempts;
                         // rateLimited is retryable, so without the token the policy would sleep
                         // and call again.
                         throw DownloadError::rateLimited(503, "busy");
                     },
                     source.get_token()),
                 CancellationError);
    capture.finish();
    // A single attempt and an elapsed time well under 5 s show the 30 s wait was cut short.
    EXPECT_EQ(attempts, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
