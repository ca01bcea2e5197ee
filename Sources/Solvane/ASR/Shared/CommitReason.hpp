// Why the punctuation commit layer last committed text: a punctuation mark (carried), the debounce time
// passing, the caller's request, or an end of utterance.
#pragma once

#include <string>

namespace solvane {

struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

    Kind kind = Kind::manualCommit;
    std::string mark; // the grapheme cluster of a punctuation commit; empty otherwise

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }

    bool operator==(const CommitReason&) const = default;
};

} // namespace solvane
