/*
 * Keeps each PasteboardItem as a vector of entries, one per type, in the order first added.
 * setData and setString store bytes. setDataProvider promises types whose bytes a provider fills
 * in later. dataForType asks the provider on every read of a promised type, then returns whatever
 * the entry holds.
 */
#include "Platform/Pasteboard/Pasteboard.hpp"

#include <algorithm>

namespace pasteboard {

PasteboardItem::Entry* PasteboardItem::find(const std::string& type) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.type == type; });
    // The pointer is valid only until entries_ grows, because push_back may move the vector.
    return it == entries_.end() ? nullptr : &*it;
}

bool PasteboardItem::setData(Bytes data, const std::string& type) {
    if (type.empty()) return false;
    // A type that is already present keeps its place and its provider; only its bytes are
    // replaced.
    if (Entry* e = find(type)) {
        e->data = std::move(data);
    } else {
        entries_.push_back({type, std::move(data), nullptr});
    }
    return true;
}

bool PasteboardItem::setString(const std::string& text, const std::string& type) {
    return setData(Bytes(text.begin(), text.end()), type);
}

bool PasteboardItem::setDataProvider(std::shared_ptr<PasteboardItemDataProvider> provider,
                                     const std::vector<std::string>& types) {
    // Every type is checked before anything changes, so a list containing an empty type leaves the
    // item untouched.
    if (!provider || types.empty()) return false;
    for (const auto& type : types) {
        if (type.empty()) return false;
    }
    for (const auto& type : types) {
        if (Entry* e = find(type)) {
            e->provider = provider;
            // The old bytes are dropped, so the type reads as unset until the provider supplies
            // it.
            e->data.reset();
        } else {
            entries_.push_back({type, std::nullopt, provider});
        }
    }
    return true;
}

std::vector<std::string> PasteboardItem::types() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.type);
    return out;
}

std::optional<Bytes> PasteboardItem::dataForType(Pasteboard& pasteboard, const std::string& type) {
    Entry* e = find(type);
    if (!e) return std::nullopt;
    if (e->provider) {
        // The provider is asked on every read; it sets the data on this item.
        auto provider = e->provider;
        provider->provideData(pasteboard, *this, type);
        e = find(type);
        if (!e) return std::nullopt;
    }
    // Gives no value when the provider set no bytes for the type.
    return e->data;
}

} // namespace pasteboard
