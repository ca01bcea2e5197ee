#include "OndrelAudio/Heartbeat.hpp"

#include "OndrelAudio/FrameSink.hpp"

#include <nlohmann/json.hpp>

namespace ondrelaudio {

Heartbeat::Heartbeat(DispatchQueue& queue, FrameSink& sink)
    : timer_(queue, seconds(1.0), seconds(1.0), [&sink] {
          // Read before the frame is built: the ring's lock and the write lock are never held together.
          const auto drops = sink.droppedSamples();
          sink.emitStatus(nlohmann::json{{"event", "alive"}, {"drops", drops}});
      }) {}

} // namespace ondrelaudio
