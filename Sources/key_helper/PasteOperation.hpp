// One paste: save the pasteboard, put an item whose text is supplied only when the destination asks,
// post Command-V, report delivery, and put the saved contents back half a second later unless someone
// else has written to the pasteboard meanwhile. Lives on the main thread; the recognizer keeps it alive
// until it finishes.
#pragma once

#include "Platform/Pasteboard/Pasteboard.hpp"
#include "key_helper/HelperContext.hpp"
#include "key_helper/PasteboardSnapshot.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace holdkey {

class PasteOperation;
class WorkItem;

// The lazy provider of the pasted text.
class DelayedPasteProvider final : public pasteboard::PasteboardItemDataProvider {
public:
    DelayedPasteProvider(std::string text, MainLoop& loop) : text(std::move(text)), loop_(loop) {}
    void provideData(pasteboard::Pasteboard& pasteboard, pasteboard::PasteboardItem& item,
                     const std::string& type) override;

    std::string text;
    std::weak_ptr<PasteOperation> operation;

private:
    MainLoop& loop_;
};

class PasteOperation final : public std::enable_shared_from_this<PasteOperation> {
public:
    PasteOperation(HelperContext context, std::string id, std::string text,
                   std::function<void(const std::string&)> onFinish);

    void start();
    void destinationRequestedData();
    void restoreAndFinish(bool ok, std::optional<std::string> error);

    const std::string& id() const { return id_; }
    bool finished() const { return finished_; }

private:
    HelperContext context_;
    std::string id_;
    std::string text_;
    double startedAt_;
    std::function<void(const std::string&)> onFinish_;
    SavedPasteboard savedItems_;
    std::shared_ptr<DelayedPasteProvider> provider_;
    std::int64_t installedChangeCount_ = 0;
    std::shared_ptr<WorkItem> timeoutWork_;
    bool dataRequested_ = false;
    bool deliveryAcknowledged_ = false;
    bool finished_ = false;
    double requestElapsedMs_ = 0;
};

} // namespace holdkey
