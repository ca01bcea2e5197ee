// A timer on a dispatch queue: the first event after a delay, then one every interval, each scheduled
// from the previous deadline so the beat does not drift. Destroying or cancelling it stops the events.
#pragma once

#include "OndrelAudio/DispatchQueue.hpp"

namespace ondrelaudio {

class RepeatingTimer {
public:
    RepeatingTimer(DispatchQueue& queue, DispatchQueue::Duration first, DispatchQueue::Duration interval,
                   std::function<void()> handler);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void resume();
    void cancel();

private:
    struct State;
    static void schedule(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

} // namespace ondrelaudio
