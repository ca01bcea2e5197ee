// Watches standard input for its end, which is the host's way of stopping the helper. What the host
// writes is read and ignored.
#pragma once

#include <functional>

namespace ondrelaudio {

// Reads `fd` in blocks of up to 256 bytes until end of input or a read error other than EINTR, then
// writes "stdin closed; exiting" and calls `exitProcess` (by default _exit(0)). Returns after that call.
void watchStdin(int fd, const std::function<void()>& exitProcess = {});

// Starts the "stdin-watcher" thread on descriptor 0 and detaches it.
void startStdinWatcher();

} // namespace ondrelaudio
