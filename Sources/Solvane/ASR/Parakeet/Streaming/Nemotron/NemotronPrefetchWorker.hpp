// One long-lived thread that runs the recognizer's next-chunk prefetch jobs, one after another. Keeping the
// thread (instead of a new one per chunk) also keeps the runtime's parallel worker team that the first
// prediction on a thread sets up, which a thread per chunk would pay for again on every chunk.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace solvane {

class NemotronPrefetchWorker {
public:
    NemotronPrefetchWorker() = default;
    // Waits for the queued jobs, then ends the thread.
    ~NemotronPrefetchWorker();
    NemotronPrefetchWorker(const NemotronPrefetchWorker&) = delete;
    NemotronPrefetchWorker& operator=(const NemotronPrefetchWorker&) = delete;

    // Queues a job; the thread starts with the first one. A job must not throw (wrap it in a packaged task).
    void run(std::function<void()> job);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace solvane
