/*
 * Checks AppLogger's two outputs. Standard error gets only warning, error and fault messages, one
 * timestamped line per write. A live LogCapture gets every message, at any level and from any
 * thread. Other tests cover how a logger takes its subsystem from the process-wide default when
 * constructed, the mapping from raw level numbers, and capture scoping while other threads keep
 * logging.
 */
#include "Solvane/Shared/AppLogger.hpp"

#include "Support/LogCapture.hpp"
#include "Support/StderrCapture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <syslog.h>
#include <thread>

using solvane::AppLogger;

TEST(AppLogger, WritesOneStandardErrorLinePerWarningErrorAndFault) {
    AppLogger logger("DownloadUtils");
    ondrel::test::StderrCapture capture;
    // Debug, info and notice produce no standard-error output; the chunk count below proves it.
    logger.debug("quiet");
    logger.info("quiet");
    logger.notice("quiet");
    logger.warning("disk full");
    // The embedded newline stays inside one chunk, so a multi-line message goes out in a single
    // write.
    logger.error("multi\nline");
    logger.fault("");
    const auto chunks = capture.finish();

    // One write call per line: each chunk read from the pipe is exactly one line.
    ASSERT_EQ(chunks.size(), 3u);
    // The bracketed time [hh:mm:ss.mmm] plus a space is 15 characters, which is why the
    // comparisons below drop the first 15.
    const std::regex stamp(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] )");
    EXPECT_TRUE(std::regex_search(chunks[0], stamp)) << chunks[0];
    // The tag shows the category behind a Solvane. prefix, not the logger's subsystem.
    EXPECT_EQ(chunks[0].substr(15), "[WARN] [Solvane.DownloadUtils] disk full\n");
    EXPECT_EQ(chunks[1].substr(15), "[ERROR] [Solvane.DownloadUtils] multi\nline\n");
    // An empty fault message still yields a full tagged line with its newline.
    EXPECT_EQ(chunks[2].substr(15), "[FAULT] [Solvane.DownloadUtils] \n");
}

TEST(AppLogger, DefaultSubsystemAppliesToLaterLoggersOnly) {
    // The default is read at construction: before keeps the saved value even though the default
    // changes before the checks, which happen after it is restored.
    const auto saved = AppLogger::defaultSubsystem;
    AppLogger before("A");
    AppLogger::defaultSubsystem = "org.example.other";
    AppLogger after("B");
    // The default is restored before any EXPECT, so a failed check cannot leave it changed for
    // other tests.
    AppLogger::defaultSubsystem = saved;
    EXPECT_EQ(before.subsystem(), saved);
    EXPECT_EQ(saved.size(), 18u);
    EXPECT_EQ(after.subsystem(), "org.example.other");
    // Given two arguments, the first is the subsystem and overrides the default.
    EXPECT_EQ(AppLogger("x", "VadManager").subsystem(), "x");
}

TEST(AppLogger, LevelRawValues) {
    // Raw values count up from 0 for debug, with 3 for warning; 6 and -1 lie outside the range and
    // give nullopt.
    EXPECT_EQ(AppLogger::levelFromRawValue(3), AppLogger::Level::warning);
    EXPECT_EQ(AppLogger::levelFromRawValue(0), AppLogger::Level::debug);
    EXPECT_EQ(AppLogger::levelFromRawValue(6), std::nullopt);
    EXPECT_EQ(AppLogger::levelFromRawValue(-1), std::nullopt);
}

TEST(AppLogger, EveryMessageReachesALogCaptureWhateverItsLevelAndThread) {
    using Level = AppLogger::Level;
    // Standard error is captured as well, so its lines can be checked and the warning, error and
    // fault lines stay out of the test output.
    ondrel::test::StderrCapture standardError;
    ondrel::test::LogCapture capture;
    AppLogger("org.example.test", "Capture").notice("first");
    // The debug message from another thread still reaches the capture created on the main thread.
    std::thread([] { AppLogger("Worker").debug("from a thread"); }).join();
    AppLogger logger("Capture");
    logger.info("info text");
    logger.warning("careful");
    logger.error("");
    logger.fault("multi\nline");

    const auto messages = capture.messages();
    // One message per call: notice, debug, info, warning, error and fault.
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0].subsystem, "org.example.test");
    EXPECT_EQ(messages[0].category, "Capture");
    EXPECT_EQ(messages[0].level, Level::notice);
    EXPECT_EQ(messages[1].subsystem, AppLogger::defaultSubsystem);
    EXPECT_EQ(messages[1].category, "Worker");
    EXPECT_EQ(capture.lines(Level::debug), std::vector<std::string>{"from a thread"});
    EXPECT_EQ(capture.lines(Level::info), std::vector<std::string>{"info text"});
    EXPECT_EQ(capture.lines(Level::warning), std::vector<std::string>{"careful"});
    EXPECT_EQ(capture.lines(Level::error), std::vector<std::string>{""});
    EXPECT_EQ(capture.lines(Level::fault), std::vector<std::string>{"multi\nline"});
    // Without a level, contains matches a substring in messages of any level; with a level, only
    // in that level's messages.
    EXPECT_TRUE(capture.contains("a thread"));
    EXPECT_TRUE(capture.contains(Level::debug, "from a thread"));
    EXPECT_FALSE(capture.contains(Level::info, "from a thread"));
    EXPECT_FALSE(capture.contains("absent"));

    // Standard error still carries warnings and worse only, one line each.
    const auto chunks = standardError.finish();
    // Warning, error and fault give three lines; notice, debug and info give none.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].substr(15), "[WARN] [Solvane.Capture] careful\n");
}

TEST(AppLogger, LogCapturesSeeOnlyTheMessagesOfTheirOwnScope) {
    AppLogger logger("Scopes");
    std::vector<std::string> first;
    {
        ondrel::test::LogCapture capture;
        logger.debug("one");
        {
            ondrel::test::LogCapture inner;
            // Captures nest: this message reaches both the inner capture and the outer one, as
            // first shows.
            logger.debug("two");
            EXPECT_EQ(inner.lines(AppLogger::Level::debug), std::vector<std::string>{"two"});
        }
        first = capture.lines(AppLogger::Level::debug);
    }
    // Logged while no capture exists, so neither first nor second sees it.
    logger.debug("between");
    ondrel::test::LogCapture second;
    logger.debug("three");
    EXPECT_EQ(first, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(second.lines(AppLogger::Level::debug), std::vector<std::string>{"three"});
}

// Captures come and go while other threads keep logging: no message reaches a capture after its scope
// (the sanitizers would see the freed capture) and each capture keeps whole messages in order per thread.
// Debug is masked out of the system log meanwhile, which the captures do not depend on.
TEST(AppLogger, LogCapturesComeAndGoWhileThreadsLog) {
    // The old mask is kept so it can be restored after the writers finish.
    const int savedMask = ::setlogmask(LOG_UPTO(LOG_INFO));
    auto capture = std::make_unique<ondrel::test::LogCapture>(); // the first one surely sees the writers
    // Counts writer threads that have not finished; the main loop uses it to decide when to stop
    // replacing captures.
    std::atomic<int> running{3};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&running, t] {
            const AppLogger logger("Writer" + std::to_string(t));
            // Each message is the loop index, so messages from one thread must arrive in strictly
            // increasing order.
            for (int i = 0; i < 20000; ++i) logger.debug(std::to_string(i));
            --running;
        });
    }
    std::size_t seen = 0;
    while (true) {
        // Each capture lives until it has seen a message, or the writers are done.
        while (running.load() > 0 && !capture->contains("")) std::this_thread::yield();
        std::map<std::string, int> last;
        for (const auto& message : capture->messages()) {
            // stoi fails on a torn or merged message, so parsing also checks that each message
            // arrived whole.
            const int number = std::stoi(message.text);
            // The first number per category is recorded; every later one must exceed the previous.
            const auto [at, fresh] = last.try_emplace(message.category, number);
            if (!fresh) {
                EXPECT_GT(number, at->second) << message.category;
                at->second = number;
            }
            ++seen;
        }
        // The loop checks running only after draining the capture, so messages held by the last
        // capture are still counted.
        if (running.load() == 0) break;
        // The old capture is destroyed while the writers are still logging; a message delivered
        // after this point would touch freed memory.
        capture.reset();
        capture = std::make_unique<ondrel::test::LogCapture>();
    }
    for (std::thread& writer : writers) writer.join();
    ::setlogmask(savedMask);
    EXPECT_GT(seen, 0u);
}
