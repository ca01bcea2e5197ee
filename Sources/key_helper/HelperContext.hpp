// What the recognizer and the paste operations work with: the main loop, the keyboard, the pasteboard and
// the output channels. All of it is used on the main thread.
#pragma once

namespace eventtap {
class EventSystem;
}
namespace pasteboard {
class Pasteboard;
}

namespace holdkey {

class EventOutput;
class MainLoop;

struct HelperContext {
    MainLoop& loop;
    eventtap::EventSystem& events;
    pasteboard::Pasteboard& pasteboard;
    EventOutput& output;
};

} // namespace holdkey
