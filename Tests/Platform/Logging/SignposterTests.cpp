/*
 * Checks logging::Signposter intervals. Each interval from beginInterval must end exactly once and
 * write one debug log line, whether it is ended by hand, moved, or ended by scope exit during an
 * exception. When SOLVANE_TRACE_FILE names a path, each ended interval is appended to that JSON
 * trace file as one complete event, from any thread. A path that cannot be opened must not stop
 * the work.
 */
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Platform/Logging/LogObservers.hpp"
#include "Platform/Logging/Signposter.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(Signposter, EveryIntervalEndsOnceOnEveryPathWithOneDebugLine) {
    std::mutex lock;
    std::vector<std::string> lines;
    // The observer sees every log message; it keeps only this test's category, records whether
    // each is debug, and takes a lock because messages can come from any thread.
    const auto observer = logging::addLogObserver([&](const logging::LogMessage& m) {
        if (m.category != "SignposterTest") return;
        std::lock_guard guard(lock);
        lines.push_back(std::string(m.level == logging::LogLevel::debug ? "debug " : "other ") +
                        std::string(m.text));
    });
    // Unsetting the trace variable keeps this test's intervals out of any trace file.
    foundation::environment::ScopedOverride noTrace("SOLVANE_TRACE_FILE", std::nullopt);
    const logging::Signposter signposter("test.subsystem", "SignposterTest");
    // Counts are read before and after, so only this test's begins and ends are compared.
    const auto before = logging::signpostCounts();
    {
        auto explicitEnd = signposter.beginInterval("Explicit");
        explicitEnd.end();
        explicitEnd.end(); // a second end does nothing
        auto moved = signposter.beginInterval("Moved");
        auto target = std::move(moved); // only the moved-to interval ends
        try {
            auto unwound = signposter.beginInterval("Unwound");
            throw std::runtime_error("fails inside the interval");
        } catch (const std::runtime_error&) {
        }
    }
    const auto after = logging::signpostCounts();
    logging::removeLogObserver(observer);
    // Three intervals begun and three ended: the moved-from one adds no end.
    EXPECT_EQ(after.begins - before.begins, 3u);
    EXPECT_EQ(after.ends - before.ends, 3u);
    // Log order follows end order: Explicit ends by hand, Unwound at its throw, and Moved's target
    // when the block closes.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("debug Explicit: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("debug Unwound: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("debug Moved: ", 0), 0u) << lines[2];
    // Each line ends with a duration in milliseconds.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " ms");
}

TEST(Signposter, TraceFileHoldsOneCompleteEventPerIntervalFromEveryThread) {
    foundation::ScopedTemporaryDirectory dir;
    const auto path = dir.path() / "trace.json";
    foundation::environment::ScopedOverride trace("SOLVANE_TRACE_FILE", path.string());
    // The quote characters in the category and names check that the trace writer escapes JSON
    // strings.
    const logging::Signposter signposter("test.subsystem", "Trace\"Category");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&signposter, t] {
            // The returned interval is a temporary, so each one ends at the end of its statement:
            // 100 intervals in all.
            for (int i = 0; i < 25; ++i)
                signposter.beginInterval("step \"" + std::to_string(t) + "\"");
        });
    }
    for (auto& thread : threads)
        thread.join();

    // The viewers accept the array without its closing bracket; a strict parser needs it closed.
    std::string text = readFile(path);
    // The file opens with a bracket, and every event ends with a comma and a newline, so the last
    // two bytes are swapped for a closing bracket.
    ASSERT_EQ(text.rfind("[\n", 0), 0u);
    ASSERT_EQ(text.substr(text.size() - 2), ",\n");
    text.resize(text.size() - 2);
    const auto events = nlohmann::json::parse(text + "]");
    ASSERT_EQ(events.size(), 100u);
    std::map<std::string, int> perName;
    for (const auto& e : events) {
        // Phase "X" is a complete event, carrying both its start ts and its dur.
        EXPECT_EQ(e.at("ph"), "X");
        EXPECT_EQ(e.at("cat"), "Trace\"Category");
        EXPECT_GE(e.at("dur").get<std::int64_t>(), 0);
        EXPECT_TRUE(e.contains("ts") && e.contains("pid") && e.contains("tid"));
        ++perName[e.at("name").get<std::string>()];
    }
    EXPECT_EQ(perName, (std::map<std::string, int>{
                           {"step \"0\"", 25}, {"step \"1\"", 25}, {"step \"2\"", 25}, {"step \"3\"", 25}}));

    // A path that cannot be opened loses the trace, never the work.
    foundation::environment::ScopedOverride broken("SOLVANE_TRACE_FILE",
                                                   (dir.path() / "missing" / "t.json").string());
    // The directory does not exist, so the trace cannot be written; the call must still return
    // normally.
    signposter.beginInterval("untraced");
}
