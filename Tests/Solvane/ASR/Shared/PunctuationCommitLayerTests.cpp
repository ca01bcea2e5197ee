// The punctuation commit layer: commits at the last mark, the debounce on a manual clock, and grapheme
// clusters as characters.
#include "Solvane/ASR/Shared/PunctuationCommitLayer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace solvane {
namespace {

using namespace std::chrono_literals;
using Kind = CommitReason::Kind;

const std::set<std::string> kMarks{".", "?", "!"};

class CommitLayerTest : public ::testing::Test {
  protected:
    std::shared_ptr<PunctuationCommitLayer> make(double timeout = 0.5, bool commitOnTimeout = true) {
        auto layer = PunctuationCommitLayer::make(timeout, kMarks, commitOnTimeout, queue);
        layer->setUpdateCallback([this](const CommitLayerUpdate& update) { sent.push_back(update); });
        return layer;
    }
    void advance(TaskClock::Duration by) {
        clock->advance(by);
        queue->waitUntilIdle();
    }

    std::shared_ptr<ManualTaskClock> clock = std::make_shared<ManualTaskClock>();
    std::shared_ptr<DelayedTaskQueue> queue = std::make_shared<DelayedTaskQueue>(clock);
    std::vector<CommitLayerUpdate> sent;
};

TEST_F(CommitLayerTest, CommitsUpToTheLastMark) {
    struct Case {
        const char* input;
        const char* committed;
        const char* ghost;
        std::optional<CommitReason> reason;
        bool timer;
    };
    const Case cases[] = {
        {"Hello world. How are", "Hello world. ", "How are", CommitReason::punctuation("."), false},
        {"Hello world.", "Hello world. ", "", CommitReason::punctuation("."), false},
        {"Hi!  There", "Hi!  ", "There", CommitReason::punctuation("!"), false},
        {"Wait... what", "Wait... ", "what", CommitReason::punctuation("."), false},
        {"hello there", "", "hello there", std::nullopt, true},
        {"", "", "", std::nullopt, true},
        // Clusters: a mark after an emoji with a skin-tone modifier; a mark with a combining accent is no
        // mark.
        {"Hi \U0001F44B\U0001F3FD! ok", "Hi \U0001F44B\U0001F3FD! ", "ok", CommitReason::punctuation("!"),
         false},
        {"No.\u0301 more", "", "No.\u0301 more", std::nullopt, true},
        // A no-break space is white space: it is the separator.
        {"Yes.\u00A0go", "Yes.\u00A0", "go", CommitReason::punctuation("."), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        sent.clear();
        const auto layer = make();
        const CommitLayerUpdate update = layer->processPartialText(c.input);
        EXPECT_EQ(update.committedText, c.committed);
        EXPECT_EQ(update.ghostText, c.ghost);
        EXPECT_EQ(update.totalText, std::string(c.committed) + c.ghost);
        EXPECT_EQ(update.lastCommitReason, c.reason);
        EXPECT_EQ(queue->pendingCount(), c.timer ? 1u : 0u);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].totalText, update.totalText);
    }
}

TEST_F(CommitLayerTest, CommitsTheGhostOnRequest) {
    const auto layer = make();
    layer->processPartialText("Hello world. How are");
    const CommitLayerUpdate eou = layer->processEOU();
    EXPECT_EQ(eou.committedText, "Hello world. How are");
    EXPECT_EQ(eou.ghostText, "");
    EXPECT_EQ(eou.lastCommitReason, CommitReason::endOfUtterance());
    // Nothing left: still an update, texts unchanged.
    EXPECT_EQ(layer->processEOU().committedText, "Hello world. How are");
    EXPECT_EQ(sent.size(), 3u);

    layer->processPartialText("you");
    const CommitLayerUpdate manual = layer->manualCommit();
    EXPECT_EQ(manual.committedText, "Hello world. How are you"); // a space supplied
    EXPECT_EQ(manual.lastCommitReason, CommitReason::manualCommit());
    EXPECT_EQ(queue->pendingCount(), 0u);

    layer->reset();
    EXPECT_EQ(sent.back().totalText, "");
    EXPECT_FALSE(sent.back().lastCommitReason.has_value());
    EXPECT_EQ(layer->committedText(), "");
}

TEST_F(CommitLayerTest, CommitsTheGhostWhenThePartialStopsChanging) {
    const auto layer = make(0.5);
    layer->processPartialText("hello");
    advance(499ms);
    EXPECT_EQ(layer->committedText(), "");
    advance(1ms);
    EXPECT_EQ(layer->committedText(), "hello");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].lastCommitReason, CommitReason::debounceTimeout());
    EXPECT_EQ(sent[1].totalText, "hello");

    // The next partial follows directly in the total; a commit supplies the space.
    EXPECT_EQ(layer->processPartialText("world").totalText, "helloworld");
    // A new partial restarts the timer: one commit, 0.5 s after the last partial.
    advance(400ms);
    layer->processPartialText("world again");
    advance(400ms);
    EXPECT_EQ(layer->committedText(), "hello");
    advance(100ms);
    EXPECT_EQ(layer->committedText(), "hello world again");
    advance(5s);
    EXPECT_EQ(sent.size(), 5u);
}

TEST_F(CommitLayerTest, ATimerThatCannotCommitNeverDoes) {
    // commitOnTimeout false.
    const auto quiet = make(0.5, false);
    quiet->processPartialText("hello");
    advance(1s);
    EXPECT_EQ(quiet->committedText(), "");

    // A timeout that is negative or not finite starts no timer at all.
    for (double timeout : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        const auto layer = make(timeout);
        layer->processPartialText("hello");
        EXPECT_EQ(queue->pendingCount(), 0u) << timeout;
    }

    // A late cancellation: the timer has started, but an operation holds the layer and restarts it
    // before the timer gets in. The stale timer commits nothing; the new one commits once.
    const auto layer = make(0.5);
    int calls = 0;
    layer->setUpdateCallback([&](const CommitLayerUpdate& update) {
        sent.push_back(update);
        if (++calls != 1) return;
        clock->advance(500ms); // the timer is due and the worker takes it ...
        for (int spin = 0; spin < 5'000 && queue->pendingCount() > 0; ++spin) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(queue->pendingCount(), 0u);
        layer->processPartialText("hello there"); // ... but waits for the layer, which moves on first
    });
    layer->processPartialText("hello");
    queue->waitUntilIdle();
    EXPECT_EQ(layer->committedText(), "");
    advance(500ms);
    EXPECT_EQ(layer->committedText(), "hello there");
    EXPECT_EQ(sent.back().lastCommitReason, CommitReason::debounceTimeout());

    // Released with a timer pending: the timer ends without effect.
    std::weak_ptr<PunctuationCommitLayer> weak;
    {
        auto released = make(0.5);
        released->processPartialText("bye");
        weak = released;
    }
    advance(1s);
    EXPECT_TRUE(weak.expired());
}

TEST_F(CommitLayerTest, ACallbackMayReleaseTheLayer) {
    auto layer = make(0.5);
    layer->setUpdateCallback([&](const CommitLayerUpdate&) { layer.reset(); });
    EXPECT_EQ(layer->processPartialText("one. two").committedText, "one. ");
    EXPECT_EQ(layer, nullptr);

    auto timed = make(0.5);
    std::string committed;
    timed->setUpdateCallback([&](const CommitLayerUpdate& update) {
        if (!update.lastCommitReason) return;
        committed = update.committedText;
        timed.reset(); // from the timer's thread, inside the commit
    });
    timed->processPartialText("later");
    advance(1s);
    EXPECT_EQ(committed, "later");
}

} // namespace
} // namespace solvane
