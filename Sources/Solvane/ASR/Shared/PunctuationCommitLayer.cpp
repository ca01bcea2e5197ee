/*
 * Keeps a committed text that only grows and a ghost tail, both guarded by one recursive mutex,
 * and reports each change through makeUpdate and send. processPartialText either commits up to the
 * last punctuation mark or replaces the ghost and arms a debounce timer. processEOU, manualCommit
 * and debounceFired move the ghost into the committed text through appendGhostToCommitted. Every
 * public operation first calls invalidateDebounce, whose generation counter lets a timer that has
 * already fired see that it is stale.
 */
#include "Solvane/ASR/Shared/PunctuationCommitLayer.hpp"

#include "Platform/Foundation/Text.hpp"

#include <cmath>
#include <vector>

namespace solvane {
namespace {

// Only the cluster's first scalar is tested; an empty cluster is never whitespace.
bool isWhitespaceCluster(const std::string& cluster) {
    if (cluster.empty()) return false;
    std::size_t offset = 0;
    return foundation::text::isWhitespace(foundation::text::nextScalar(cluster, offset));
}

// Concatenates the clusters in the half-open range [from, to); from == to gives an empty string.
std::string join(const std::vector<std::string>& clusters, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i)
        text += clusters[i];
    return text;
}

bool endsWithWhitespace(const std::string& text) {
    const std::vector<std::string> clusters = foundation::text::graphemeClusters(text);
    return !clusters.empty() && isWhitespaceCluster(clusters.back());
}

} // namespace

std::shared_ptr<PunctuationCommitLayer>
PunctuationCommitLayer::make(double debounceTimeout, std::set<std::string> punctuationMarks,
                             bool commitOnTimeout, std::shared_ptr<DelayedTaskQueue> queue) {
    return std::make_shared<PunctuationCommitLayer>(Token{}, debounceTimeout, std::move(punctuationMarks),
                                                    commitOnTimeout, std::move(queue));
}

PunctuationCommitLayer::PunctuationCommitLayer(Token, double debounceTimeout,
                                               std::set<std::string> punctuationMarks, bool commitOnTimeout,
                                               std::shared_ptr<DelayedTaskQueue> queue)
    : debounceTimeout_(debounceTimeout), punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      // The process-wide queue lives until exit: held without ownership.
      queue_(queue
                 ? std::move(queue)
                 : std::shared_ptr<DelayedTaskQueue>(std::shared_ptr<void>(), &DelayedTaskQueue::shared())) {}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    if (debounceTask_) queue_->cancel(*debounceTask_);
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(mutex_);
    updateCallback_ = std::move(callback);
}

std::string PunctuationCommitLayer::committedText() const {
    std::lock_guard lock(mutex_);
    return committedText_;
}

std::string PunctuationCommitLayer::ghostText() const {
    std::lock_guard lock(mutex_);
    return ghostText_;
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    const auto self = shared_from_this(); // a callback may release the caller's reference
    std::lock_guard lock(mutex_);
    invalidateDebounce();
    const std::vector<std::string> clusters = foundation::text::graphemeClusters(text);
    std::optional<std::size_t> mark;
    // Scanning from the end finds the last mark, so everything up to it is committed at once.
    // Example with marks {"."}: "Hi. Yes. and" commits "Hi. Yes. " and leaves the ghost "and".
    for (std::size_t i = clusters.size(); i-- > 0;) {
        if (punctuationMarks_.contains(clusters[i])) {
            mark = i;
            break;
        }
    }
    CommitLayerUpdate update;
    if (mark) {
        const std::size_t after = *mark + 1;
        std::size_t rest = after;
        while (rest < clusters.size() && isWhitespaceCluster(clusters[rest]))
            ++rest;
        // Whitespace after the mark is kept exactly as it came. When there is none, because the
        // mark ends the text or a letter follows it, a single space is inserted, so "Hi." commits
        // "Hi. " and leaves an empty ghost.
        const std::string separator = rest > after ? join(clusters, after, rest) : std::string(" ");
        committedText_ += join(clusters, 0, after) + separator;
        ghostText_ = join(clusters, rest, clusters.size());
        update = makeUpdate(CommitReason::punctuation(clusters[*mark]));
    } else {
        // Without a mark the whole text replaces the ghost and a new debounce wait starts; the
        // committed text is left untouched.
        ghostText_ = text;
        startDebounceTimer();
        update = makeUpdate(std::nullopt);
    }
    send(update);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    return commitForCaller(CommitReason::endOfUtterance());
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    return commitForCaller(CommitReason::manualCommit());
}

CommitLayerUpdate PunctuationCommitLayer::commitForCaller(CommitReason reason) {
    const auto self = shared_from_this();
    std::lock_guard lock(mutex_);
    // This runs even when the ghost is empty, so the caller still gets an update carrying its
    // reason.
    invalidateDebounce();
    appendGhostToCommitted();
    const CommitLayerUpdate update = makeUpdate(std::move(reason));
    send(update);
    return update;
}

void PunctuationCommitLayer::reset() {
    const auto self = shared_from_this();
    std::lock_guard lock(mutex_);
    invalidateDebounce();
    committedText_.clear();
    ghostText_.clear();
    send(makeUpdate(std::nullopt));
}

void PunctuationCommitLayer::invalidateDebounce() {
    if (debounceTask_) queue_->cancel(*debounceTask_);
    debounceTask_.reset();
    // A task already taken off the queue can no longer be cancelled; the new generation makes
    // debounceFired ignore it.
    ++debounceGeneration_;
}

void PunctuationCommitLayer::startDebounceTimer() {
    invalidateDebounce();
    // A wait that is negative, not finite or beyond what the clock can count would never end well: no timer.
    const double nanoseconds = debounceTimeout_ * 1e9;
    // 0x1p62 nanoseconds is about 146 years, and below it the cast to a signed 64-bit count cannot
    // overflow. Example: 1.5 s becomes 1500000000 ns.
    if (!std::isfinite(debounceTimeout_) || debounceTimeout_ < 0 || nanoseconds >= 0x1p62) return;
    const std::uint64_t generation = debounceGeneration_;
    const bool commits = commitOnTimeout_;
    std::weak_ptr<PunctuationCommitLayer> weak = weak_from_this();
    debounceTask_ = queue_->schedule(TaskClock::Duration(static_cast<std::int64_t>(nanoseconds)),
                                     [weak, commits, generation] {
                                         // With commitOnTimeout false the task is still scheduled
                                         // but does nothing. The weak pointer lets the layer be
                                         // destroyed while the wait runs.
                                         if (!commits) return;
                                         if (const auto layer = weak.lock()) layer->debounceFired(generation);
                                     });
}

void PunctuationCommitLayer::debounceFired(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    // Any operation since the timer started moved the generation on: a late cancellation never commits.
    if (generation != debounceGeneration_) return;
    debounceTask_.reset();
    // On a timeout an empty ghost sends no update, unlike the caller's commits.
    if (ghostText_.empty()) return;
    appendGhostToCommitted();
    send(makeUpdate(CommitReason::debounceTimeout()));
}

void PunctuationCommitLayer::appendGhostToCommitted() {
    if (ghostText_.empty()) return;
    // A space joins the two texts only when needed: committed "Hello." and ghost "World" give
    // "Hello. World", while committed "Hello. " gives the same without a second space.
    if (!committedText_.empty() && !endsWithWhitespace(committedText_)) committedText_ += ' ';
    committedText_ += ghostText_;
    ghostText_.clear();
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdate(std::optional<CommitReason> reason) const {
    return CommitLayerUpdate{committedText_, ghostText_, committedText_ + ghostText_, std::move(reason),
                             std::chrono::system_clock::now()};
}

void PunctuationCommitLayer::send(const CommitLayerUpdate& update) {
    if (updateCallback_) {
        // The copy keeps the running function alive even if it replaces updateCallback_ through
        // setUpdateCallback, which the recursive mutex allows from inside the callback.
        const UpdateCallback callback = updateCallback_; // the callback may replace itself
        callback(update);
    }
}

} // namespace solvane
