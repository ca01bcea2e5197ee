/*
 * Runs queued jobs in order on one thread that starts with the first job. run() appends under the
 * mutex and wakes the loop, and the loop drops the lock while a job runs so more jobs can be
 * queued meanwhile.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronPrefetchWorker.hpp"

#include <utility>

namespace solvane {

NemotronPrefetchWorker::~NemotronPrefetchWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void NemotronPrefetchWorker::run(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    wake_.notify_one();
}

void NemotronPrefetchWorker::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // This is reached only once stopping_ is set and the queue is empty, so jobs queued before
        // destruction still run before the join.
        if (jobs_.empty()) return; // stopping, nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

} // namespace solvane
