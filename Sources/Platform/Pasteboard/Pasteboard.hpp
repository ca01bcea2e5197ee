// The general pasteboard: items of typed data, items whose data a provider supplies only when a reader
// asks for it, and a change count that moves whenever anyone changes the contents. Used from the main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pasteboard {

using Bytes = std::vector<std::uint8_t>;

// The standard UTF-8 plain-text type.
inline constexpr const char* typeString = "public.utf8-plain-text";

class Pasteboard;
class PasteboardItem;

// Supplies an item's data for a type when a reader asks; may set it on the item.
class PasteboardItemDataProvider {
public:
    virtual ~PasteboardItemDataProvider() = default;
    virtual void provideData(Pasteboard& pasteboard, PasteboardItem& item, const std::string& type) = 0;
};

// An item to be written: data per type, in the order the types were added, some of them promised by a
// provider.
class PasteboardItem {
public:
    bool setData(Bytes data, const std::string& type);
    bool setString(const std::string& text, const std::string& type);
    bool setDataProvider(std::shared_ptr<PasteboardItemDataProvider> provider, const std::vector<std::string>& types);

    std::vector<std::string> types() const;
    // The data for a type, asking the provider first when the type is promised and not yet set.
    std::optional<Bytes> dataForType(Pasteboard& pasteboard, const std::string& type);

private:
    struct Entry {
        std::string type;
        std::optional<Bytes> data;
        std::shared_ptr<PasteboardItemDataProvider> provider;
    };
    Entry* find(const std::string& type);
    std::vector<Entry> entries_;
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    virtual std::int64_t changeCount() = 0;

    // Reading what is on the pasteboard now.
    virtual std::size_t itemCount() = 0;
    virtual std::vector<std::string> types(std::size_t item) = 0;
    virtual std::optional<Bytes> data(std::size_t item, const std::string& type) = 0;

    // Empties the pasteboard and takes it over; returns the new change count.
    virtual std::int64_t clearContents() = 0;
    // Adds the items; true when written.
    virtual bool writeObjects(const std::vector<std::shared_ptr<PasteboardItem>>& items) = 0;
};

} // namespace pasteboard
