/*
 * A detached thread blocks reading standard input and discards the data; end of input, or any read
 * error other than EINTR, logs a line and exits the process.
 */
#include "OndrelAudio/StdinWatcher.hpp"

#include "OndrelAudio/HelperLog.hpp"

#include <cerrno>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace ondrelaudio {

void watchStdin(int fd, const std::function<void()>& exitProcess) {
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // n == 0 is end of input; an interrupted read is retried rather than treated as the end.
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    logLine("stdin closed; exiting");
    if (exitProcess) exitProcess();
    else ::_exit(0); // static destructors must not run while the capture threads do
}

void startStdinWatcher() {
    std::thread([] {
        pthread_setname_np(pthread_self(), "stdin-watcher");
        watchStdin(0);
    }).detach();
}

} // namespace ondrelaudio
