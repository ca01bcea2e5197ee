#include "Fakes.hpp"
#include "key_helper/Commands.hpp"
#include "key_helper/HoldkeyApp.hpp"
#include "key_helper/PollMainLoop.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

using namespace holdkey;
using namespace holdkey::test;

namespace {

struct App {
    FakeEventSystem keys;
    FakePasteboard board;
    PollMainLoop loop;
    CapturedOutput out;

    // Runs the helper with `input` on its standard input, which then ends.
    int run(std::vector<std::string> args, const std::string& input = "",
            const std::vector<FnEdgeScenario>& selfTest = fnEdgeRules()) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        std::thread writer([&] { // an input larger than the pipe holds is written while the helper reads
            writeAll(fds[1], input);
            ::close(fds[1]);
        });
        args.insert(args.begin(), "holdkey");
        const int status = runHoldkey(args, keys, board, loop, *out.output, fds[0], selfTest);
        writer.join();
        ::close(fds[0]);
        return status;
    }
};

} // namespace

TEST(HoldkeyApp, PermissionStatusAndSelfTestEndAtOnce) {
    App a;
    a.keys.accessibility = false;
    EXPECT_EQ(a.run({"1", "--permission-status", "61"}), 0);
    EXPECT_EQ(a.out.stdoutLines(), std::vector<std::string>{R"({"input_monitoring":true,"accessibility":false})"});
    EXPECT_TRUE(a.out.stderrLines().empty());
    EXPECT_EQ(a.keys.tap, nullptr);

    App b;
    EXPECT_EQ(b.run({"--permission-status", "--self-test-fn-edges"}), 0);
    EXPECT_TRUE(b.out.stdoutLines().empty());
    EXPECT_TRUE(b.out.stderrLines().empty());
}

TEST(HoldkeyApp, AFailingSelfTestCheckEndsWithStatus1AndNothingPrinted) {
    // One wrong expectation anywhere in a scenario fails the run: the level of the last step here.
    auto rules = fnEdgeRules();
    rules.back().back().wantDown = true;
    App a;
    EXPECT_EQ(a.run({"--self-test-fn-edges", "--permission-status"}, "", rules), EXIT_SELF_TEST_FAILED);
    EXPECT_TRUE(a.out.stdoutLines().empty());
    EXPECT_TRUE(a.out.stderrLines().empty());
    EXPECT_EQ(a.keys.tap, nullptr);
}

TEST(HoldkeyApp, MissingPermissionsEndWithTheirStatus) {
    App a;
    a.keys.inputMonitoring = false;
    EXPECT_EQ(a.run({}), 4);
    EXPECT_EQ(a.keys.requests, 1);
    EXPECT_EQ(a.out.stderrLines(), (std::vector<std::string>{"holdkey: permissions input_monitoring=false accessibility=true",
                                                             "holdkey: Input Monitoring permission required"}));
    App b;
    b.keys.tapPossible = false;
    EXPECT_EQ(b.run({}), 3);
    EXPECT_EQ(b.out.stderrLines(),
              (std::vector<std::string>{"holdkey: permissions input_monitoring=true accessibility=true",
                                        "holdkey: could not create event tap (needs Accessibility + Input Monitoring)"}));
    EXPECT_TRUE(b.out.stdoutLines().empty());
}

TEST(HoldkeyApp, HandlesEveryLineBeforeEndOfInputThenExitsZero) {
    App a;
    // The last line has no line ending; it still counts.
    EXPECT_EQ(a.run({"1", "+61"}, "latch\r\npaste x !!!\nreset\nlatch"), 0);
    EXPECT_EQ(a.keys.tapMask, 0x1C00u);
    EXPECT_EQ(a.keys.lastSwallowable, std::vector<std::int64_t>{61});
    EXPECT_EQ(a.out.names(), (std::vector<std::string>{"lock", "paste", "lock"}));
    EXPECT_EQ(a.out.stderrLines(),
              (std::vector<std::string>{"holdkey: permissions input_monitoring=true accessibility=true",
                                        "holdkey: ready", "holdkey: event lock", "holdkey: event lock"}));
}

// A line past the bound is dropped to its line ending: a paste is answered as malformed under its identifier
// (its text, valid base64 of valid UTF-8, is not pasted), anything else is ignored; the lines after it count.
TEST(HoldkeyApp, ALineLongerThanTheBoundIsDroppedAndAPasteAnsweredAsMalformed) {
    App a;
    const std::string overLong(maxCommandLineBytes + 1, 'A');
    std::string text; // base64 of "ABC" again and again
    while (text.size() <= maxCommandLineBytes) text += "QUJD";
    EXPECT_EQ(a.run({"1"}, overLong + "\nlatch\npaste big " + text + "\nreset\nlatch"), 0);
    const auto events = a.out.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["e"], "lock");
    EXPECT_EQ(events[1], (nlohmann::json{{"e", "paste"}, {"id", "big"}, {"ok", false}, {"error", "invalid_request"}}));
    EXPECT_EQ(events[2]["e"], "lock");
    EXPECT_TRUE(a.board.written.empty());
}

TEST(HoldkeyApp, OutOfRangeTriggerArgumentKeepsFn) {
    App a;
    EXPECT_EQ(a.run({"0", "200"}, "continuous 1\n"), 0);
    EXPECT_EQ(a.keys.lastSwallowable, (std::vector<std::int64_t>{63, 179}));
}

TEST(HoldkeyBinary, PermissionStatusWithoutDisplay) {
    const std::string command = std::string("env -u DISPLAY ") + ONDREL_BIN_DIR + "/holdkey --permission-status";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 256> buffer{};
    std::string output;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    const int status = ::pclose(pipe);
    EXPECT_EQ(output, "{\"input_monitoring\":false,\"accessibility\":false}\n");
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(WEXITSTATUS(std::system((std::string("env -u DISPLAY ") + ONDREL_BIN_DIR +
                                       "/holdkey --self-test-fn-edges >/dev/null").c_str())),
              0);
    // Without a display nothing can be observed: Input Monitoring is missing.
    EXPECT_EQ(WEXITSTATUS(std::system(
                  (std::string("env -u DISPLAY ") + ONDREL_BIN_DIR + "/holdkey </dev/null 2>/dev/null").c_str())),
              4);
}
