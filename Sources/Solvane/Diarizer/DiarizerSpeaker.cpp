/*
 * Keeps one slot's speech as two segment lists, finalized and tentative, behind one mutex per
 * speaker. Each public member locks it once, and getters hand out copies that callers can keep
 * after the lock is released. The combined totals add the finalized and tentative lists, and the
 * pop family reads the tentative list first until finalize moves its segments over. popLast and
 * popLastIf share popLastUnlocked, so the non-recursive std::mutex is never taken twice.
 */
#include "Solvane/Diarizer/DiarizerSpeaker.hpp"

namespace solvane {

namespace {

// Sums each segment's own duration, so segments with different frame durations still add
// correctly; an empty list gives 0.
float sumDurations(const std::vector<DiarizerSegment>& segments) {
    float sum = 0.0f;
    for (const auto& s : segments)
        sum += s.duration();
    return sum;
}

std::int64_t sumLengths(const std::vector<DiarizerSegment>& segments) {
    std::int64_t sum = 0;
    for (const auto& s : segments)
        sum += s.length();
    return sum;
}

// Copies the last segment out before pop_back destroys it; an empty list gives none.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& list) {
    if (list.empty()) return std::nullopt;
    DiarizerSegment last = list.back();
    list.pop_back();
    return last;
}

} // namespace

DiarizerSpeaker::DiarizerSpeaker(foundation::UUID id, std::int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

// id_ is default-constructed rather than taken from the snapshot, since a snapshot holds no
// identifier.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(), name_(snapshot.name), index_(snapshot.index), finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard guard(lock_);
    return name_;
}

std::int64_t DiarizerSpeaker::index() const {
    std::lock_guard guard(lock_);
    return index_;
}

std::string DiarizerSpeaker::description() const {
    std::lock_guard guard(lock_);
    // Slot 2 without a name reads "Speaker 2"; the index is shown as stored, not counted from 1.
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard guard(lock_);
    return finalized_;
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard guard(lock_);
    return tentative_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    finalized_ = std::move(segments);
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    tentative_ = std::move(segments);
}

bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard guard(lock_);
    return !finalized_.empty() || !tentative_.empty();
}

std::size_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard guard(lock_);
    return finalized_.size() + tentative_.size();
}

std::size_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard guard(lock_);
    return finalized_.size();
}

std::size_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard guard(lock_);
    return tentative_.size();
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard guard(lock_);
    // The tentative list is checked first, whichever segment ends later; popLast and popLastIf
    // choose the same way.
    if (!tentative_.empty()) return tentative_.back();
    if (!finalized_.empty()) return finalized_.back();
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    std::lock_guard guard(lock_);
    return sumDurations(finalized_) + sumDurations(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard guard(lock_);
    return sumDurations(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard guard(lock_);
    return sumDurations(tentative_);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard guard(lock_);
    // Counts frames as integers, so unlike speechDuration it carries no float rounding.
    return sumLengths(finalized_) + sumLengths(tentative_);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard guard(lock_);
    return sumLengths(finalized_);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard guard(lock_);
    return sumLengths(tentative_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}

void DiarizerSpeaker::reassign(std::int64_t slot) {
    std::lock_guard guard(lock_);
    index_ = slot;
}

void DiarizerSpeaker::finalize() {
    std::lock_guard guard(lock_);
    // Order is kept: the tentative segments land after every finalized segment already stored.
    finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
    tentative_.clear();
}

void DiarizerSpeaker::reset() {
    std::lock_guard guard(lock_);
    finalized_.clear();
    tentative_.clear();
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard guard(lock_);
    // All four fields are read under one lock, so a snapshot cannot mix in a rename or append that
    // happened halfway.
    return Snapshot{name_, index_, finalized_, tentative_};
}

void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    std::lock_guard guard(lock_);
    index_ = snapshot.index;
    finalized_ = snapshot.finalizedSegments;
    tentative_ = snapshot.tentativeSegments;
    // With keepingName the current name survives the rollback; the slot index and both lists are
    // always restored.
    if (!keepingName) name_ = snapshot.name;
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard guard(lock_);
    // clear keeps the allocated storage for the next fill; swapping with an empty vector also
    // gives the memory back.
    if (keepingCapacity)
        tentative_.clear();
    else
        std::vector<DiarizerSegment>().swap(tentative_);
}

void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    tentative_.push_back(segment);
}

void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    finalized_.push_back(segment);
}

void DiarizerSpeaker::append(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::lock_guard guard(lock_);
    return popBack(tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::lock_guard guard(lock_);
    return popBack(finalized_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard guard(lock_);
    // true pops the finalized list and false the tentative one; an empty list gives none without
    // looking at the other list.
    return popBack(fromFinalized ? finalized_ : tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard guard(lock_);
    return popLastUnlocked();
}

std::optional<DiarizerSegment>
DiarizerSpeaker::popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate) {
    std::lock_guard guard(lock_);
    // Chooses the list exactly as popLastUnlocked will, so the segment shown to the predicate is
    // the one that gets removed.
    const auto& list = tentative_.empty() ? finalized_ : tentative_;
    if (list.empty() || !predicate(list.back())) return std::nullopt;
    return popLastUnlocked();
}

// Requires lock_ to be held by the caller; it takes no lock of its own.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastUnlocked() {
    return tentative_.empty() ? popBack(finalized_) : popBack(tentative_);
}

} // namespace solvane
