// Turns the changing partial text of a streaming recognizer into committed text, which only grows, and a
// tentative ghost tail. Text is committed up to the last punctuation mark as soon as a partial holds one;
// the ghost is committed when the partial stops changing for the debounce time (if so configured), at an
// end of utterance, or on request. Every update is returned and also sent to the update callback.
//
// Each input counts as the text that follows what is already committed: callers pass only the part of a
// cumulative transcript after the committed text (a cumulative transcript would commit its start again).
// Characters are grapheme clusters: a mark matches a whole cluster, and a cluster is whitespace when its
// first scalar has the White_Space property.
//
// Made with make() and held by std::shared_ptr. Thread-safe: one operation at a time under a recursive
// lock; the callback runs inside the operation (or inside the debounce commit, on the timer's thread), may
// call back into the layer and may release it. The debounce timer holds the layer weakly and commits only
// when no operation has run since it started.
#pragma once

#include "Solvane/ASR/Shared/CommitLayerUpdate.hpp"
#include "Solvane/Shared/DelayedTaskQueue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace solvane {

class PunctuationCommitLayer : public std::enable_shared_from_this<PunctuationCommitLayer> {
  public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // `debounceTimeout` in seconds; a negative or non-finite one (or one beyond any useful wait) starts no
    // timer. Marks are grapheme clusters such as "." or "?". The timer runs on `queue` (default: the
    // process-wide queue).
    static std::shared_ptr<PunctuationCommitLayer> make(double debounceTimeout,
                                                        std::set<std::string> punctuationMarks,
                                                        bool commitOnTimeout,
                                                        std::shared_ptr<DelayedTaskQueue> queue = nullptr);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    CommitLayerUpdate processPartialText(const std::string& text);
    // Commits the ghost text (reason endOfUtterance); an update also when there was nothing to commit.
    CommitLayerUpdate processEOU();
    // Commits the ghost text (reason manualCommit).
    CommitLayerUpdate manualCommit();
    // Empties both texts and sends an update of empty texts without a reason.
    void reset();
    void setUpdateCallback(UpdateCallback callback);

    std::string committedText() const;
    std::string ghostText() const;
    double debounceTimeout() const { return debounceTimeout_; }
    bool commitOnTimeout() const { return commitOnTimeout_; }

private:
    // Only make() can name it: the layer exists only inside a std::shared_ptr.
    struct Token {
        explicit Token() = default;
    };

public:
    PunctuationCommitLayer(Token, double debounceTimeout, std::set<std::string> punctuationMarks,
                           bool commitOnTimeout, std::shared_ptr<DelayedTaskQueue> queue);

  private:
    CommitLayerUpdate commitForCaller(CommitReason reason);
    void invalidateDebounce();
    void startDebounceTimer();
    void debounceFired(std::uint64_t generation);
    void appendGhostToCommitted();
    CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason) const;
    void send(const CommitLayerUpdate& update);

    mutable std::recursive_mutex mutex_;
    const double debounceTimeout_;
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    std::string committedText_;
    std::string ghostText_;
    std::optional<DelayedTaskQueue::TaskId> debounceTask_;
    std::uint64_t debounceGeneration_ = 0;
    UpdateCallback updateCallback_;
    std::shared_ptr<DelayedTaskQueue> queue_;
};

} // namespace solvane
