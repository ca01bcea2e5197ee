// The general pasteboard on X11: the CLIPBOARD selection. Writing means owning CLIPBOARD and answering
// every request lazily from our items (UTF8_STRING, text/plain;charset=utf-8, STRING, TEXT, TARGETS,
// TIMESTAMP, and INCR transfers for large data); a concealed item is marked with x-kde-passwordManagerHint.
// Reading asks the current owner for every target, each with a time-out. The change count follows XFixes
// selection-owner events. One item at most: X has one selection owner.
// Main thread only; the owner runs dispatch() when connectionFd() is readable and before it waits.
#pragma once

#include "Platform/Pasteboard/Pasteboard.hpp"

#include <memory>
#include <string>

namespace pasteboard {

class X11Pasteboard final : public Pasteboard {
public:
    // The concealed type of the original system, offered on X11 as x-kde-passwordManagerHint.
    static constexpr const char* concealedType = "org.nspasteboard.ConcealedType";

    // Opens its own display connection; without a display nothing can be written or read.
    explicit X11Pasteboard(const std::string& displayName = {}, double requestTimeoutSec = 0.5);
    ~X11Pasteboard() override;
    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    int connectionFd() const;
    void dispatch();

    // When we own CLIPBOARD and a clipboard manager runs, hands our contents to it (before exit).
    // Returns true when the manager took them.
    bool handOverToClipboardManager(double timeoutSec = 2.0);

    std::int64_t changeCount() override;
    std::size_t itemCount() override;
    std::vector<std::string> types(std::size_t item) override;
    std::optional<Bytes> data(std::size_t item, const std::string& type) override;
    std::int64_t clearContents() override;
    bool writeObjects(const std::vector<std::shared_ptr<PasteboardItem>>& items) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pasteboard
