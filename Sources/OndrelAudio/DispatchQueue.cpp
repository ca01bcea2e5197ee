/*
 * Work items carry a cancel flag that is checked when they run. async and asyncAfter turn a delay
 * into an absolute deadline on the queue clock and hand it to asyncAt.
 */
#include "OndrelAudio/DispatchQueue.hpp"

namespace ondrelaudio {

DispatchWorkItem::DispatchWorkItem(std::function<void()> work) : work_(std::move(work)) {}

// Cancelling has no effect on work whose perform has already passed the check.
void DispatchWorkItem::cancel() { cancelled_.store(true); }

bool DispatchWorkItem::isCancelled() const { return cancelled_.load(); }

void DispatchWorkItem::perform() {
    if (!isCancelled() && work_) work_();
}

void DispatchQueue::async(std::function<void()> work) {
    asyncAt(now(), std::make_shared<DispatchWorkItem>(std::move(work)));
}

void DispatchQueue::asyncAfter(Duration delay, std::shared_ptr<DispatchWorkItem> item) {
    asyncAt(now() + delay, std::move(item));
}

} // namespace ondrelaudio
