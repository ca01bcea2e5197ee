/*
 * Copies every readable (type, data) pair of each pasteboard item into a SavedPasteboard, and
 * later rebuilds items from it, replacing whatever the pasteboard holds by then.
 */
#include "key_helper/PasteboardSnapshot.hpp"

namespace holdkey {

SavedPasteboard snapshotPasteboard(pasteboard::Pasteboard& pasteboard) {
    SavedPasteboard saved;
    const std::size_t count = pasteboard.itemCount();
    bool anyPair = false;
    for (std::size_t i = 0; i < count; ++i) {
        auto& entry = saved.items.emplace_back();
        for (const auto& type : pasteboard.types(i)) {
            if (auto data = pasteboard.data(i, type)) {
                entry.emplace_back(type, std::move(*data));
                anyPair = true;
            }
        }
    }
    // Example: two items whose types all fail to read give unreadable, but an empty pasteboard
    // (count 0) does not, so restoring that snapshot just clears.
    saved.unreadable = count > 0 && !anyPair;
    return saved;
}

bool restorePasteboard(const SavedPasteboard& saved, pasteboard::Pasteboard& pasteboard) {
    if (saved.unreadable) return false;
    std::vector<std::shared_ptr<pasteboard::PasteboardItem>> kept;
    for (const auto& entry : saved.items) {
        if (entry.empty()) continue;
        auto item = std::make_shared<pasteboard::PasteboardItem>();
        bool any = false;
        // setData stands left of the || so it runs for every pair even after one succeeded; an
        // item that accepted no pair is dropped.
        for (const auto& [type, data] : entry) any = item->setData(data, type) || any;
        if (any) kept.push_back(std::move(item));
    }
    pasteboard.clearContents();
    if (!kept.empty()) pasteboard.writeObjects(kept);
    return true;
}

} // namespace holdkey
