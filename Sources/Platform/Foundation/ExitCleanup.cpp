/*
 * Keeps a process-wide map from id to cleanup under one mutex. Each ExitCleanup owns one id from
 * construction until release, which moves hand over and the destructor performs. runExitCleanups
 * runs the map once under the lock, highest id first. makeBeforeExitCleanups holds the same lock,
 * so its work never overlaps the cleanups.
 */
#include "Platform/Foundation/ExitCleanup.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace foundation {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, std::function<void()>> cleanups;
    // Starts at 1 because an id of 0 marks an ExitCleanup that owns no registration.
    std::uint64_t nextId = 1;
    bool ran = false;
};

// Never destroyed: the thread ending the program may run the cleanups while main() returns.
Registry& registry() {
    static Registry* const shared = new Registry;
    return *shared;
}

} // namespace

ExitCleanup::ExitCleanup(std::function<void()> cleanup) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    id_ = r.nextId++;
    r.cleanups.emplace(id_, std::move(cleanup));
}

ExitCleanup::~ExitCleanup() { release(); }

ExitCleanup::ExitCleanup(ExitCleanup&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ExitCleanup& ExitCleanup::operator=(ExitCleanup&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void ExitCleanup::release() noexcept {
    if (id_ == 0) return;
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    // Erasing an id that is already gone does nothing, so a release after the cleanups ran is
    // harmless.
    r.cleanups.erase(id_);
    id_ = 0;
}

void runExitCleanups() noexcept {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (r.ran) return;
    r.ran = true;
    for (auto at = r.cleanups.rbegin(); at != r.cleanups.rend(); ++at) {
        try {
            // Cleanups run with the registry locked: one that creates or destroys an ExitCleanup
            // would lock the non-recursive mutex again.
            at->second();
        } catch (...) {
            // The program ends either way; the other cleanups still run.
        }
    }
}

bool makeBeforeExitCleanups(const std::function<void()>& make) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (r.ran) return false;
    // The lock is held while make runs, which is why make must not register or release a cleanup.
    make();
    return true;
}

} // namespace foundation
