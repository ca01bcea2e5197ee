// Redirects standard error into a pipe for the lifetime of a test and returns what was written,
// one entry per read(2) chunk, which shows whether each line arrived in a single write.
#pragma once

#include <string>
#include <vector>

namespace ondrel::test {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores standard error and returns the chunks in the order they were written.
    std::vector<std::string> finish();

private:
    int savedFd_ = -1;
    int readFd_ = -1;
    bool finished_ = false;
};

} // namespace ondrel::test
