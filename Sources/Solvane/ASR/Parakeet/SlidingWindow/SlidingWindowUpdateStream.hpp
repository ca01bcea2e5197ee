// The consumer's end of a sliding-window recognizer's update stream: updates in the order the windows were
// processed, a blocking `next` that ends when the stream is finished, and termination when the consumer lets
// go of it (destroying or `stop`ping the stream), which tells the recognizer to stop sending to it.
#pragma once

#include "Platform/Foundation/Channel.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace solvane {

class SlidingWindowUpdateStream {
  public:
    using Channel = foundation::Channel<SlidingWindowTranscriptionUpdate>;

    explicit SlidingWindowUpdateStream(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    SlidingWindowUpdateStream(SlidingWindowUpdateStream&&) noexcept = default;
    SlidingWindowUpdateStream& operator=(SlidingWindowUpdateStream&& other) noexcept {
        if (this != &other) {
            stop();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    SlidingWindowUpdateStream(const SlidingWindowUpdateStream&) = delete;
    SlidingWindowUpdateStream& operator=(const SlidingWindowUpdateStream&) = delete;
    ~SlidingWindowUpdateStream() { stop(); }

    // The next update, waiting for one; none once the stream is finished and drained, or when `stop` is
    // requested while waiting.
    std::optional<SlidingWindowTranscriptionUpdate> next(std::stop_token stop = {}) {
        return channel_ ? channel_->receive(stop) : std::nullopt;
    }
    // The next update if one is waiting.
    std::optional<SlidingWindowTranscriptionUpdate> tryNext() {
        return channel_ ? channel_->tryReceive() : std::nullopt;
    }
    // Whether the stream has been finished (by the recognizer or by `stop`).
    bool isFinished() const { return !channel_ || channel_->isClosed(); }
    // Ends the stream from the consumer's side; updates already queued stay readable.
    void stop() {
        if (channel_) channel_->close();
    }

  private:
    std::shared_ptr<Channel> channel_;
};

} // namespace solvane
