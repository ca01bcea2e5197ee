/*
 * Implements the pasteboard over the X11 CLIPBOARD selection, using a hidden 1x1 window on its own
 * display connection. clearContents takes ownership at a server time, and writeObjects stores
 * items. dispatch drains the event queue into Impl::handleEvent, which answers SelectionRequest
 * events from the first item, feeds INCR transfers as requestors delete properties, and drops
 * ownership on SelectionClear or on XFixes owner changes. When another client owns CLIPBOARD,
 * types and data send conversion requests and wait through waitFor until a deadline. readOwner and
 * readOwnerSilent remember an owner that stopped answering, so later data reads from it fail at
 * once.
 */
#include "Platform/Pasteboard/X11Pasteboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <poll.h>

namespace pasteboard {

namespace {

using Clock = std::chrono::steady_clock;

// Requests to other clients' windows fail when those windows are gone; that is no reason to stop.
int lenientErrorHandler(Display*, XErrorEvent*) { return 0; }

// The marker value of the concealed-content hint.
const char* const concealedHintValue = "secret";

// Targets that describe the selection rather than carry its data.
bool isMetaTarget(const std::string& name) {
    // Types with these names are never offered to requestors, never answered from item data, and
    // skipped when listing another owner's types.
    return name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" || name == "SAVE_TARGETS" ||
           name == "DELETE" || name == "INCR" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

// UTF-8 to Latin-1 for the STRING target; characters outside Latin-1 become '?'.
Bytes latin1FromUtf8(const Bytes& utf8) {
    Bytes out;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = utf8[i];
        // The sequence length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is
        // 3, and anything else is 4. Only two-byte sequences can land in Latin-1.
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        if (len == 1) {
            out.push_back(c);
        } else if (len == 2 && i + 1 < utf8.size()) {
            // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which fits in a byte and is kept. D0 B0 gives
            // 0x430, which becomes '?'.
            const unsigned cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
            out.push_back(cp <= 0xFF ? static_cast<std::uint8_t>(cp) : '?');
        } else {
            // A truncated two-byte sequence or any longer sequence becomes a single '?' and skips
            // its whole length.
            out.push_back('?');
        }
        i += len;
    }
    return out;
}

} // namespace

// Holds all the X state that the public methods and the event handler share; display stays null
// when the connection could not be opened.
struct X11Pasteboard::Impl {
    Display* display = nullptr;
    Window window = 0;
    double requestTimeoutSec = 0.5;
    int xfixesEvent = -1;
    // The largest property write in bytes; answers above it go by INCR. The constructor replaces
    // this value with one derived from the server's request limit.
    std::size_t maxChunk = 65536;

    Atom clipboard = 0, targets = 0, multiple = 0, timestamp = 0, incr = 0, utf8String = 0, text = 0,
         textPlainUtf8 = 0, textPlain = 0, kdeHint = 0, clipboardManager = 0, saveTargets = 0, property = 0,
         timeProperty = 0, atomType = 0;

    // Raised by clearContents and by each XFixes notice that another client changed the selection.
    std::int64_t changeCount = 0;
    bool owned = false;
    // The server time at which ownership was taken; requests stamped earlier than this are
    // refused.
    Time ownTime = CurrentTime;
    // Only the first item is answered to requestors, since X has one selection owner.
    std::vector<std::shared_ptr<PasteboardItem>> items;

    // Reading another owner: its targets, and whether it stopped answering.
    Window readOwner = 0;
    std::vector<std::string> readTypes;
    // Set when a read times out. It is reset only when the owner window changes, and while it is
    // set data() returns nothing without asking.
    bool readOwnerSilent = false;

    // Large answers in flight (INCR): the rest of the data, sent chunk by chunk as the requestor deletes.
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        Bytes data;
        // The number of bytes already written to the requestor.
        std::size_t offset = 0;
        // dispatch drops a transfer after 10 seconds without a chunk.
        Clock::time_point lastActivity;
    };
    std::list<Transfer> transfers;
    // Handed to item providers as the Pasteboard being read.
    X11Pasteboard* owner = nullptr;

    // only_if_exists is False, so an unknown name creates the atom.
    Atom atom(const char* name) { return XInternAtom(display, name, False); }
    std::string atomName(Atom a) {
        char* n = XGetAtomName(display, a);
        if (!n) return {};
        std::string s(n);
        XFree(n);
        return s;
    }

    bool waitFor(const std::function<bool(const XEvent&)>& match, XEvent& out, Clock::time_point deadline);
    Time serverTime();
    void handleEvent(XEvent& ev);
    void answerRequest(const XSelectionRequestEvent& request);
    std::optional<std::pair<Atom, Bytes>> dataForTarget(Atom target);
    std::vector<Atom> offeredTargets();
    void continueTransfer(Window requestor, Atom property);
    std::optional<Bytes> readSelection(Atom selection, Atom target, Atom& typeOut);
    void refreshReadOwner();
};

// First looks for a matching event already queued. Otherwise it flushes, sleeps on the socket
// until data arrives or the deadline passes, pulls the new data into the queue and looks again.
// Events that don't match stay queued for dispatch. Returns false once the deadline has passed.
bool X11Pasteboard::Impl::waitFor(const std::function<bool(const XEvent&)>& match, XEvent& out,
                                  Clock::time_point deadline) {
    // XCheckIfEvent takes a C callback, so the std::function is passed through the XPointer
    // argument and called from there.
    auto predicate = [](Display*, XEvent* ev, XPointer arg) -> Bool {
        return (*reinterpret_cast<const std::function<bool(const XEvent&)>*>(arg))(*ev) ? True : False;
    };
    for (;;) {
        if (XCheckIfEvent(display, &out, predicate,
                          reinterpret_cast<XPointer>(const_cast<std::function<bool(const XEvent&)>*>(&match)))) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        XFlush(display);
        // poll's result is not checked; the loop rechecks the queue and the deadline either way.
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left));
        // Reads what arrived into the queue without taking anything out of it.
        XEventsQueued(display, QueuedAfterReading);
    }
}

Time X11Pasteboard::Impl::serverTime() {
    // A zero-length append changes nothing but makes the server report its time.
    XChangeProperty(display, window, timeProperty, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    const Window w = window;
    const Atom p = timeProperty;
    // The notice arrives because the constructor selected PropertyChangeMask on our window; after
    // one second without it, CurrentTime is used.
    if (waitFor([w, p](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == p; },
                ev, Clock::now() + std::chrono::seconds(1))) {
        return ev.xproperty.time;
    }
    return CurrentTime;
}

std::vector<Atom> X11Pasteboard::Impl::offeredTargets() {
    // TARGETS and TIMESTAMP are always offered, even with no items.
    std::vector<Atom> out{targets, timestamp};
    auto add = [&](Atom a) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    };
    if (items.empty()) return out;
    // The plain-text type expands to four text targets, the concealed type to the hint atom, and
    // every other non-meta type to an atom of its own name; add keeps each atom once.
    for (const auto& type : items.front()->types()) {
        if (type == typeString) {
            add(utf8String);
            add(textPlainUtf8);
            add(XA_STRING);
            add(text);
        } else if (type == concealedType) {
            add(kdeHint);
        } else if (!isMetaTarget(type)) {
            add(atom(type.c_str()));
        }
    }
    return out;
}

// Tried in order: a target whose name is one of the item's types, then the text conversions, then
// the concealed hint.
std::optional<std::pair<Atom, Bytes>> X11Pasteboard::Impl::dataForTarget(Atom target) {
    if (items.empty()) return std::nullopt;
    auto& item = *items.front();
    const auto types = item.types();
    auto has = [&](const std::string& t) { return std::find(types.begin(), types.end(), t) != types.end(); };
    const std::string name = atomName(target);
    // A target named exactly like a type is served verbatim, using the target itself as the
    // property type.
    if (!name.empty() && !isMetaTarget(name) && has(name)) {
        if (auto d = item.dataForType(*owner, name)) return std::make_pair(target, std::move(*d));
        return std::nullopt;
    }
    if (has(typeString) && (target == utf8String || target == textPlainUtf8 || target == text || target == XA_STRING)) {
        auto d = item.dataForType(*owner, typeString);
        if (!d) return std::nullopt;
        // STRING gets Latin-1 bytes, and TEXT is answered with type UTF8_STRING; the other text
        // targets keep their own atom as type.
        if (target == XA_STRING) return std::make_pair(target, latin1FromUtf8(*d));
        return std::make_pair(target == text ? utf8String : target, std::move(*d));
    }
    if (has(concealedType) && target == kdeHint) {
        // The hint carries a fixed marker instead of the item's bytes.
        const std::string v = concealedHintValue;
        return std::make_pair(target, Bytes(v.begin(), v.end()));
    }
    return std::nullopt;
}

// A SelectionNotify is sent in every case; its property stays None when the request is refused or
// no data exists, which tells the requestor the conversion failed.
void X11Pasteboard::Impl::answerRequest(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = None;
    reply.xselection.time = request.time;
    // Under ICCCM a None property comes from an obsolete requestor, and the target atom is used as
    // the property instead.
    const Atom prop = request.property == None ? request.target : request.property;

    // We must still own CLIPBOARD, and the request must not predate our ownership; CurrentTime on
    // either side skips the time check.
    const bool valid = owned && request.selection == clipboard &&
                       (request.time == CurrentTime || ownTime == CurrentTime || request.time >= ownTime);
    if (valid && request.target == targets) {
        const auto list = offeredTargets();
        // Xlib takes format-32 data as an array of long, so the atoms are widened into longs
        // first.
        std::vector<long> values(list.begin(), list.end());
        XChangeProperty(display, request.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
        reply.xselection.property = prop;
    } else if (valid && request.target == timestamp) {
        const long t = static_cast<long>(ownTime);
        XChangeProperty(display, request.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.xselection.property = prop;
    } else if (valid) {
        if (auto answer = dataForTarget(request.target)) {
            auto& [type, bytes] = *answer;
            if (bytes.size() > maxChunk) {
                // Too large for one request: announce the size and send it as the requestor deletes.
                XSelectInput(display, request.requestor, PropertyChangeMask);
                const long size = static_cast<long>(bytes.size());
                XChangeProperty(display, request.requestor, prop, incr, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                // The data is queued but nothing more is sent now; the first chunk goes out when
                // the requestor deletes the INCR property.
                transfers.push_back({request.requestor, prop, type, std::move(bytes), 0, Clock::now()});
            } else {
                XChangeProperty(display, request.requestor, prop, type, 8, PropModeReplace, bytes.data(),
                                static_cast<int>(bytes.size()));
            }
            reply.xselection.property = prop;
        }
    }
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}

// Serves the transfer that matches the window and property, writing at most maxChunk bytes per
// delete; once everything is sent, the next delete writes an empty chunk, which ends it. For
// example, 150000 bytes with a maxChunk of 65536 go as 65536, 65536 and 18928 bytes, then 0.
void X11Pasteboard::Impl::continueTransfer(Window requestor, Atom prop) {
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
        if (it->requestor != requestor || it->property != prop) continue;
        const std::size_t n = std::min(maxChunk, it->data.size() - it->offset);
        XChangeProperty(display, requestor, prop, it->type, 8, PropModeReplace, it->data.data() + it->offset,
                        static_cast<int>(n));
        it->offset += n;
        it->lastActivity = Clock::now();
        if (n == 0) {
            transfers.erase(it);
            const bool more = std::any_of(transfers.begin(), transfers.end(),
                                          [&](const Transfer& t) { return t.requestor == requestor; });
            // Stops watching the requestor's window only when no other transfer to it remains.
            if (!more) XSelectInput(display, requestor, NoEventMask);
        }
        XFlush(display);
        return;
    }
}

void X11Pasteboard::Impl::handleEvent(XEvent& ev) {
    if (ev.type == SelectionRequest) {
        answerRequest(ev.xselectionrequest);
    } else if (ev.type == SelectionClear) {
        if (ev.xselectionclear.selection == clipboard) {
            owned = false;
            items.clear();
        }
    } else if (ev.type == PropertyNotify) {
        // Deletes on other windows come from requestors that took an INCR chunk; changes on our
        // own window belong to reads and serverTime.
        if (ev.xproperty.window != window && ev.xproperty.state == PropertyDelete) {
            continueTransfer(ev.xproperty.window, ev.xproperty.atom);
        }
    } else if (xfixesEvent >= 0 && ev.type == xfixesEvent + XFixesSelectionNotify) {
        // XFixes events share XEvent storage, so the event is reinterpreted once its type code is
        // known.
        const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
        // Our own takeover of the selection is not an outside change.
        if (n.selection != clipboard || n.owner == window) return;
        // News from before we took the selection is no change of our contents.
        if (owned && ownTime != CurrentTime && n.selection_timestamp < ownTime) return;
        // Another client took the selection, or the owner's window or client went away: count a
        // change and drop our items.
        ++changeCount;
        owned = false;
        items.clear();
    }
}

// Asks the owner to convert into our property, waits for its SelectionNotify, then reads and
// deletes the property; an INCR type switches to reading chunks. Gives no value on refusal, on
// time-out, or when the result is not 8-bit data, with TARGETS as the exception.
std::optional<Bytes> X11Pasteboard::Impl::readSelection(Atom selection, Atom target, Atom& typeOut) {
    // Deleting first means a value left over from an earlier read is never taken as this answer.
    XDeleteProperty(display, window, property);
    XConvertSelection(display, selection, target, property, window, CurrentTime);
    XEvent ev;
    const Window w = window;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(requestTimeoutSec));
    if (!waitFor([&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == selection &&
                   e.xselection.target == target;
        }, ev, deadline)) {
        // A time-out marks the current owner as silent, so data() stops asking it.
        readOwnerSilent = true;
        return std::nullopt;
    }
    if (ev.xselection.property == None) return std::nullopt;

    auto readProperty = [&](Atom& type, int& format, Bytes& out) -> bool {
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads up to the largest length in one call and deletes the property; under INCR that
        // delete is also what lets the owner write the next chunk.
        if (XGetWindowProperty(display, window, property, 0, 0x7FFFFFFF / 4, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) != Success) {
            return false;
        }
        if (data) {
            if (format == 8) {
                out.insert(out.end(), data, data + count);
            } else if (format == 32) {
                // Xlib hands 32-bit items over as longs; keep them as 32-bit values.
                const long* values = reinterpret_cast<const long*>(data);
                for (unsigned long i = 0; i < count; ++i) {
                    const auto v = static_cast<std::uint32_t>(values[i]);
                    // Stored little-endian; types() reassembles the atoms in the same order.
                    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
                }
            }
            XFree(data);
        }
        return true;
    };

    Atom type = None;
    int format = 0;
    Bytes bytes;
    if (!readProperty(type, format, bytes)) return std::nullopt;
    if (type == incr) {
        // The owner sends chunks, each after we delete the last; an empty chunk ends it.
        bytes.clear();
        Atom chunkType = None;
        for (;;) {
            // The deadline is renewed for each chunk, so a long transfer fails only when a single
            // chunk is late.
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(requestTimeoutSec));
            if (!waitFor([&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == property &&
                           e.xproperty.state == PropertyNewValue;
                }, ev, deadline)) {
                readOwnerSilent = true;
                return std::nullopt;
            }
            Bytes chunk;
            Atom thisType = None;
            if (!readProperty(thisType, format, chunk)) return std::nullopt;
            // A notice from before the owner wrote the next chunk (the INCR property itself): keep waiting.
            if (thisType == None) continue;
            chunkType = thisType;
            // An empty chunk marks the end of the transfer.
            if (chunk.empty()) break;
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        }
        type = chunkType;
        format = 8;
    }
    typeOut = type;
    // Only 8-bit data is accepted, except for TARGETS, whose atoms arrive as format 32.
    if (target != targets && format != 8) return std::nullopt;
    return bytes;
}

// The cached types and the silent flag belong to one owner window, so a new owner starts fresh.
void X11Pasteboard::Impl::refreshReadOwner() {
    const Window current = XGetSelectionOwner(display, clipboard);
    if (current != readOwner) {
        readOwner = current;
        readTypes.clear();
        readOwnerSilent = false;
    }
}

X11Pasteboard::X11Pasteboard(const std::string& displayName, double requestTimeoutSec) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->requestTimeoutSec = requestTimeoutSec;
    Display* d = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!d) return;
    // Xlib's error handler is process-wide, so this replaces any handler set earlier.
    XSetErrorHandler(lenientErrorHandler);
    impl_->display = d;
    auto& i = *impl_;
    i.window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, i.window, PropertyChangeMask);
    i.clipboard = i.atom("CLIPBOARD");
    i.targets = i.atom("TARGETS");
    i.multiple = i.atom("MULTIPLE");
    i.timestamp = i.atom("TIMESTAMP");
    i.incr = i.atom("INCR");
    i.utf8String = i.atom("UTF8_STRING");
    i.text = i.atom("TEXT");
    i.textPlainUtf8 = i.atom("text/plain;charset=utf-8");
    i.textPlain = i.atom("text/plain");
    i.kdeHint = i.atom("x-kde-passwordManagerHint");
    i.clipboardManager = i.atom("CLIPBOARD_MANAGER");
    i.saveTargets = i.atom("SAVE_TARGETS");
    // HOLDKEY_SELECTION receives converted selections, and HOLDKEY_TIME serves only serverTime.
    i.property = i.atom("HOLDKEY_SELECTION");
    i.timeProperty = i.atom("HOLDKEY_TIME");
    long maxRequest = XExtendedMaxRequestSize(d);
    if (maxRequest == 0) maxRequest = XMaxRequestSize(d);
    // Request limits are in 4-byte units; 1024 bytes are left for the request itself, and the
    // result is capped at 256 KiB. A limit of 65535 units gives 262140 - 1024 = 261116 bytes.
    i.maxChunk = std::min<std::size_t>(static_cast<std::size_t>(maxRequest) * 4 - 1024, 256 * 1024);
    int eventBase = 0, errorBase = 0;
    if (XFixesQueryExtension(d, &eventBase, &errorBase)) {
        i.xfixesEvent = eventBase;
        // Subscribes to owner changes, destruction of the owner's window, and exit of the owner's
        // client on CLIPBOARD.
        XFixesSelectSelectionInput(d, i.window, i.clipboard,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    }
    XFlush(d);
}

X11Pasteboard::~X11Pasteboard() {
    if (!impl_->display) return;
    // Closing the connection ends our ownership, so the contents are gone unless they were handed
    // to a clipboard manager first.
    XDestroyWindow(impl_->display, impl_->window);
    XCloseDisplay(impl_->display);
}

int X11Pasteboard::connectionFd() const { return impl_->display ? ConnectionNumber(impl_->display) : -1; }

void X11Pasteboard::dispatch() {
    Display* d = impl_->display;
    if (!d) return;
    // XPending flushes output and reads whatever is available, so this loop never blocks.
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        impl_->handleEvent(ev);
    }
    // A requestor that stopped taking chunks gets no more.
    const auto now = Clock::now();
    // Drops transfers that have gone more than 10 seconds since their last chunk.
    impl_->transfers.remove_if([&](const Impl::Transfer& t) { return now - t.lastActivity > std::chrono::seconds(10); });
}

bool X11Pasteboard::handOverToClipboardManager(double timeoutSec) {
    auto& i = *impl_;
    if (!i.display) return false;
    dispatch();
    if (!i.owned || i.items.empty() || XGetSelectionOwner(i.display, i.clipboardManager) == None) return false;
    // Asks the manager to save our targets; it then reads them through ordinary requests, which
    // the loop below keeps answering.
    XConvertSelection(i.display, i.clipboardManager, i.saveTargets, None, i.window, CurrentTime);
    XFlush(i.display);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSec));
    while (Clock::now() < deadline) {
        while (XPending(i.display) > 0) {
            XEvent ev;
            XNextEvent(i.display, &ev);
            // Any SelectionNotify from the manager counts as done; its property is not examined.
            if (ev.type == SelectionNotify && ev.xselection.selection == i.clipboardManager) return true;
            i.handleEvent(ev);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fd{ConnectionNumber(i.display), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::max<long>(left, 0)));
    }
    return false;
}

std::int64_t X11Pasteboard::changeCount() {
    // Pending XFixes notices are handled first, so changes by other clients are counted before the
    // value is returned.
    dispatch();
    return impl_->changeCount;
}

std::size_t X11Pasteboard::itemCount() {
    auto& i = *impl_;
    if (!i.display) return 0;
    dispatch();
    if (i.owned) return i.items.size();
    // When another client owns CLIPBOARD, that owner counts as exactly one item.
    return XGetSelectionOwner(i.display, i.clipboard) == None ? 0 : 1;
}

std::vector<std::string> X11Pasteboard::types(std::size_t item) {
    auto& i = *impl_;
    if (!i.display) return {};
    // While we own the selection, the answer comes from our own items with no round trip.
    if (i.owned) return item < i.items.size() ? i.items[item]->types() : std::vector<std::string>{};
    if (item != 0) return {};
    i.refreshReadOwner();
    if (i.readOwner == None) return {};
    Atom type = None;
    auto list = i.readSelection(i.clipboard, i.targets, type);
    i.readTypes.clear();
    if (!list || type != XA_ATOM) return {};
    // Each atom takes four little-endian bytes, as readSelection stored them; a trailing partial
    // group is ignored.
    for (std::size_t p = 0; p + 4 <= list->size(); p += 4) {
        const Atom a = static_cast<Atom>((*list)[p]) | (static_cast<Atom>((*list)[p + 1]) << 8) |
                       (static_cast<Atom>((*list)[p + 2]) << 16) | (static_cast<Atom>((*list)[p + 3]) << 24);
        std::string name = i.atomName(a);
        // Meta targets and duplicates are skipped, so each type appears once, in the owner's
        // order.
        if (name.empty() || isMetaTarget(name)) continue;
        if (std::find(i.readTypes.begin(), i.readTypes.end(), name) == i.readTypes.end()) i.readTypes.push_back(name);
    }
    return i.readTypes;
}

std::optional<Bytes> X11Pasteboard::data(std::size_t item, const std::string& type) {
    auto& i = *impl_;
    if (!i.display) return std::nullopt;
    if (i.owned) {
        if (item >= i.items.size()) return std::nullopt;
        // Item providers run here with this pasteboard as their argument.
        return i.items[item]->dataForType(*this, type);
    }
    // Another owner offers one item, and meta targets are never read as data.
    if (item != 0 || type.empty() || isMetaTarget(type)) return std::nullopt;
    i.refreshReadOwner();
    if (i.readOwner == None || i.readOwnerSilent) return std::nullopt;
    Atom actual = None;
    // The type name becomes the target atom, and is created if the server does not know it yet.
    return i.readSelection(i.clipboard, i.atom(type.c_str()), actual);
}

std::int64_t X11Pasteboard::clearContents() {
    auto& i = *impl_;
    // Without a display only the count moves.
    if (!i.display) return ++i.changeCount;
    dispatch();
    const Time t = i.serverTime();
    // Ownership is taken at a real server time, so requests and XFixes notices stamped earlier can
    // be told apart; owned records whether the server actually granted it.
    XSetSelectionOwner(i.display, i.clipboard, i.window, t);
    i.owned = XGetSelectionOwner(i.display, i.clipboard) == i.window;
    i.ownTime = t;
    i.items.clear();
    return ++i.changeCount;
}

bool X11Pasteboard::writeObjects(const std::vector<std::shared_ptr<PasteboardItem>>& items) {
    auto& i = *impl_;
    if (!i.display) return false;
    dispatch();
    // Running dispatch first reveals whether ownership was lost since clearContents, and in that
    // case nothing is stored.
    if (!i.owned || items.empty()) return false;
    for (const auto& item : items) {
        // Null items are skipped; the items are shared, so later changes to them show in answers.
        if (item) i.items.push_back(item);
    }
    return true;
}

} // namespace pasteboard
