#include "Platform/Logging/LogObservers.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace logging {
namespace {

struct Observers {
    std::shared_mutex mutex;
    std::vector<std::pair<std::uint64_t, LogObserver>> list;
    std::uint64_t nextId = 1;
    std::atomic<bool> any{false}; // lets an unobserved message skip the lock
};

Observers& observers() {
    // Never destroyed: a thread may still log while static objects are destroyed at exit.
    static Observers* instance = new Observers;
    return *instance;
}

} // namespace

std::uint64_t addLogObserver(LogObserver observer) {
    Observers& o = observers();
    const std::unique_lock lock(o.mutex);
    const std::uint64_t id = o.nextId++;
    o.list.emplace_back(id, std::move(observer));
    o.any.store(true);
    return id;
}

void removeLogObserver(std::uint64_t id) {
    Observers& o = observers();
    // Waits for every notification in flight: they hold the lock shared while observers run.
    const std::unique_lock lock(o.mutex);
    std::erase_if(o.list, [id](const auto& entry) { return entry.first == id; });
    o.any.store(!o.list.empty());
}

void notifyLogObservers(const LogMessage& message) {
    Observers& o = observers();
    if (!o.any.load()) return;
    const std::shared_lock lock(o.mutex);
    for (const auto& [id, observer] : o.list)
        observer(message);
}

} // namespace logging
