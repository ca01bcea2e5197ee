#include "Solvane/Shared/AppLogger.hpp"

#include "Support/StderrCapture.hpp"

#include <gtest/gtest.h>
#include <regex>

using solvane::AppLogger;

TEST(AppLogger, WritesOneStandardErrorLinePerWarningErrorAndFault) {
    AppLogger logger("DownloadUtils");
    ondrel::test::StderrCapture capture;
    logger.debug("quiet");
    logger.info("quiet");
    logger.notice("quiet");
    logger.warning("disk full");
    logger.error("multi\nline");
    logger.fault("");
    const auto chunks = capture.finish();

    // One write call per line: each chunk read from the pipe is exactly one line.
    ASSERT_EQ(chunks.size(), 3u);
    const std::regex stamp(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] )");
    EXPECT_TRUE(std::regex_search(chunks[0], stamp)) << chunks[0];
    EXPECT_EQ(chunks[0].substr(15), "[WARN] [Solvane.DownloadUtils] disk full\n");
    EXPECT_EQ(chunks[1].substr(15), "[ERROR] [Solvane.DownloadUtils] multi\nline\n");
    EXPECT_EQ(chunks[2].substr(15), "[FAULT] [Solvane.DownloadUtils] \n");
}

TEST(AppLogger, DefaultSubsystemAppliesToLaterLoggersOnly) {
    const auto saved = AppLogger::defaultSubsystem;
    AppLogger before("A");
    AppLogger::defaultSubsystem = "org.example.other";
    AppLogger after("B");
    AppLogger::defaultSubsystem = saved;
    EXPECT_EQ(before.subsystem(), saved);
    EXPECT_EQ(saved.size(), 18u);
    EXPECT_EQ(after.subsystem(), "org.example.other");
    EXPECT_EQ(AppLogger("x", "VadManager").subsystem(), "x");
}

TEST(AppLogger, LevelRawValues) {
    EXPECT_EQ(AppLogger::levelFromRawValue(3), AppLogger::Level::warning);
    EXPECT_EQ(AppLogger::levelFromRawValue(0), AppLogger::Level::debug);
    EXPECT_EQ(AppLogger::levelFromRawValue(6), std::nullopt);
    EXPECT_EQ(AppLogger::levelFromRawValue(-1), std::nullopt);
}
