// Saving the pasteboard's contents before a paste and putting them back afterwards.
#pragma once

#include "Platform/Pasteboard/Pasteboard.hpp"

#include <string>
#include <utility>
#include <vector>

namespace holdkey {

struct SavedPasteboard {
    // One entry per item, in pasteboard order: the (type, data) pairs that could be read, in type order.
    std::vector<std::vector<std::pair<std::string, pasteboard::Bytes>>> items;
    // The pasteboard held items but not one of their types could be read: there is nothing to put back,
    // and clearing would only erase what the user has.
    bool unreadable = false;
    bool operator==(const SavedPasteboard&) const = default;
};

SavedPasteboard snapshotPasteboard(pasteboard::Pasteboard& pasteboard);

// Puts saved contents back; returns false (and touches nothing) when the snapshot was unreadable.
bool restorePasteboard(const SavedPasteboard& saved, pasteboard::Pasteboard& pasteboard);

} // namespace holdkey
