// Performance-trace intervals (signposts). An interval's end logs one debug line "<name>: <ms> ms" through
// the system log and the log observers, and, when the environment variable SOLVANE_TRACE_FILE names a file,
// appends one complete event ("ph": "X") in the Chrome trace-event format that Perfetto and chrome://tracing
// open. The file is a JSON array written without its closing bracket, which both viewers accept.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace logging {

class Signposter {
  public:
    // An open interval; it ends at end() or, at the latest, when destroyed, so every begin has its end on
    // every path, exceptions included.
    class Interval {
      public:
        Interval(Interval&& other) noexcept;
        Interval& operator=(Interval&& other) noexcept;
        Interval(const Interval&) = delete;
        Interval& operator=(const Interval&) = delete;
        ~Interval();

        // Ends the interval; later calls do nothing.
        void end();

      private:
        friend class Signposter;
        Interval(std::shared_ptr<const std::pair<std::string, std::string>> owner, std::string name);

        std::shared_ptr<const std::pair<std::string, std::string>> owner_; // subsystem, category
        std::string name_;
        std::chrono::steady_clock::time_point start_;
        bool open_ = false;
    };

    Signposter(std::string subsystem, std::string category);

    Interval beginInterval(std::string name) const;

  private:
    std::shared_ptr<const std::pair<std::string, std::string>> names_;
};

// Test hook: intervals begun and ended in this process so far.
struct SignpostCounts {
    std::uint64_t begins = 0;
    std::uint64_t ends = 0;
};
SignpostCounts signpostCounts();

} // namespace logging
