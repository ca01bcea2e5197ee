/*
 * Performs one paste: it swaps the pasteboard contents for a promise of the dictated text, posts
 * Command-V, and then puts back what was there. start saves the pasteboard, installs an item whose
 * string type DelayedPasteProvider supplies on demand, and arms a timeout. When the destination
 * asks for the data, the provider posts destinationRequestedData, which reports success and
 * schedules restoreAndFinish after a delay. If no request comes in time, the timeout reports
 * failure instead. restoreAndFinish acts once and then calls onFinish with the id.
 */
#include "key_helper/PasteOperation.hpp"

#include "Platform/EventTap/EventSystem.hpp"
#include "key_helper/Constants.hpp"
#include "key_helper/EventOutput.hpp"
#include "key_helper/MainLoop.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace holdkey {

namespace {

// Times in events are whole milliseconds.
long long wholeMilliseconds(double milliseconds) { return std::llround(milliseconds); }

} // namespace

void DelayedPasteProvider::provideData(pasteboard::Pasteboard&, pasteboard::PasteboardItem& item,
                                       const std::string& type) {
    // The text is written only when a destination asks. The notification is posted rather than
    // called directly, so the operation reacts from the main loop after this callback returns.
    item.setString(text, type);
    // The weak pointer makes a late request after the operation has been released do nothing.
    loop_.post([weak = operation] {
        if (auto op = weak.lock()) op->destinationRequestedData();
    });
}

PasteOperation::PasteOperation(HelperContext context, std::string id, std::string text,
                               std::function<void(const std::string&)> onFinish)
    : context_(context), id_(std::move(id)), text_(std::move(text)), startedAt_(context.loop.now()),
      onFinish_(std::move(onFinish)) {}

void PasteOperation::start() {
    auto& pb = context_.pasteboard;
    savedItems_ = snapshotPasteboard(pb);

    auto item = std::make_shared<pasteboard::PasteboardItem>();
    provider_ = std::make_shared<DelayedPasteProvider>(text_, context_.loop);
    provider_->operation = weak_from_this();
    item->setData({}, CONCEALED_PASTEBOARD_TYPE);
    item->setDataProvider(provider_, {pasteboard::typeString});

    pb.clearContents();
    const bool written = pb.writeObjects({item});
    // The change count after this write lets restoreAndFinish tell whether anyone has written to
    // the pasteboard since.
    installedChangeCount_ = pb.changeCount();
    if (!written) {
        restoreAndFinish(false, "pasteboard_write_failed");
        return;
    }

    std::weak_ptr<PasteOperation> weak = weak_from_this();
    // The timeout reports failure only if no request came. It captures a weak pointer so it does
    // not keep an ended operation alive.
    timeoutWork_ = context_.loop.postDelayed(PASTE_REQUEST_TIMEOUT_SEC, [weak] {
        auto op = weak.lock();
        if (op && !op->dataRequested_) op->restoreAndFinish(false, "destination_timeout");
    });

    auto down = context_.events.createKeyboardEvent(V_KEYCODE, true);
    auto up = context_.events.createKeyboardEvent(V_KEYCODE, false);
    if (!down || !up) {
        timeoutWork_->cancel();
        restoreAndFinish(false, "key_event_failed");
        return;
    }
    // Both events carry only the Command flag, so the destination sees Command-V whatever
    // modifiers are physically held.
    down->flags = COMMAND_FLAG;
    up->flags = COMMAND_FLAG;
    context_.events.post(*down);
    context_.events.post(*up);
}

void PasteOperation::destinationRequestedData() {
    // A second request, or one arriving after the operation has finished, is ignored.
    if (finished_ || dataRequested_) return;
    dataRequested_ = true;
    if (timeoutWork_) timeoutWork_->cancel();
    requestElapsedMs_ = (context_.loop.now() - startedAt_) * 1000.0;
    // The result is reported here, so the later restoreAndFinish emits paste_cleanup instead of a
    // second paste event.
    deliveryAcknowledged_ = true;
    context_.output.emitJSON({{"e", "paste"},
                              {"id", id_},
                              {"ok", true},
                              {"requested_ms", wholeMilliseconds(requestElapsedMs_)},
                              {"elapsed_ms", wholeMilliseconds(requestElapsedMs_)},
                              {"clipboard_restored", false},
                              {"cleanup_pending", true}});
    std::weak_ptr<PasteOperation> weak = weak_from_this();
    // The delay gives the destination time to read before the old contents return. The returned
    // work item is not kept, so this restore cannot be cancelled; the weak pointer guards it.
    context_.loop.postDelayed(PASTEBOARD_RESTORE_DELAY_SEC, [weak] {
        if (auto op = weak.lock()) op->restoreAndFinish(true, std::nullopt);
    });
}

void PasteOperation::restoreAndFinish(bool ok, std::optional<std::string> error) {
    if (finished_) return;
    finished_ = true;
    if (timeoutWork_) timeoutWork_->cancel();
    // Keep ourselves alive through onFinish, which drops the recognizer's reference.
    auto self = shared_from_this();

    // Only while our item is still there: a later owner's contents are theirs. When nothing could be
    // saved there is nothing to put back, but the dictated text must not stay behind: the pasteboard is
    // left empty and the event says it was not restored.
    bool restored = false;
    // If the count was 42 after the write and another app has since copied (making it 43), nothing
    // is touched and restored stays false.
    if (context_.pasteboard.changeCount() == installedChangeCount_) {
        if (savedItems_.unreadable) {
            context_.pasteboard.clearContents();
        } else {
            restored = restorePasteboard(savedItems_, context_.pasteboard);
        }
    }
    const double elapsed = (context_.loop.now() - startedAt_) * 1000.0;

    if (deliveryAcknowledged_) {
        context_.output.emitJSON(
            {{"e", "paste_cleanup"}, {"id", id_}, {"elapsed_ms", wholeMilliseconds(elapsed)},
             {"clipboard_restored", restored}});
    } else {
        nlohmann::json event = {{"e", "paste"},
                                {"id", id_},
                                {"ok", ok},
                                {"requested_ms", wholeMilliseconds(requestElapsedMs_)},
                                {"elapsed_ms", wholeMilliseconds(elapsed)},
                                {"clipboard_restored", restored}};
        if (error) event["error"] = *error;
        context_.output.emitJSON(event);
    }
    // Releasing the provider and the saved items drops the text and the old contents before
    // onFinish runs.
    provider_.reset();
    savedItems_ = {};
    if (onFinish_) onFinish_(id_);
}

} // namespace holdkey
