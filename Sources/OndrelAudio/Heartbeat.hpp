// The one-second "alive" status event with the running drop total.
#pragma once

#include "OndrelAudio/RepeatingTimer.hpp"

namespace ondrelaudio {

class FrameSink;

class Heartbeat {
public:
    // The first event comes one second after resume(), then one every second, on `queue`.
    Heartbeat(DispatchQueue& queue, FrameSink& sink);
    void resume() { timer_.resume(); }
    void cancel() { timer_.cancel(); }

private:
    RepeatingTimer timer_;
};

} // namespace ondrelaudio
