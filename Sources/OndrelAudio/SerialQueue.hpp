// A dispatch queue with its own thread (named after the label) on the monotonic clock. Destroying it
// stops the thread after the running item; items still pending are dropped.
#pragma once

#include "OndrelAudio/DispatchQueue.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace ondrelaudio {

class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;

    TimePoint now() const override;
    void asyncAt(TimePoint deadline, std::shared_ptr<DispatchWorkItem> item) override;
    void sync(std::function<void()> work) override;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<DispatchWorkItem>> items_;
    std::uint64_t sequence_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace ondrelaudio
