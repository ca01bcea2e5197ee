// The engine's command loop after "ready": each line is parsed into a command, dispatched to its
// handler and finished (every recognizer call and event included) before the next line is read.
// Handlers share one SessionState; a failing handler is answered with one "error" event and the loop
// goes on. Only "shutdown", the end of input and a closed standard output end it.
#pragma once

#include "OndrelNemotronCore/CommandLine.hpp"
#include "OndrelNemotronCore/Engine.hpp"
#include "OndrelNemotronCore/EventWriter.hpp"
#include "OndrelNemotronCore/SessionState.hpp"
#include "Platform/Foundation/Json.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace ondrel_nemotron {

class LineReader;

class CommandLoop {
public:
    CommandLoop(Engine& engine, LanguageRequest request, std::set<std::string> allowedRoots, EventWriter& events);

    enum class Next { readLine, stop };

    // Handles one input line completely. `stop` after "shutdown" (the recognizer is cleaned up).
    Next handleLine(std::string_view line);
    // The end of input: cleans the recognizer up; no event.
    void endOfInput();
    // Reads and handles lines until the end of input, "shutdown" or a closed standard output.
    void run(LineReader& reader);

    const SessionState& state() const { return state_; }

private:
    struct Command {
        std::string type;
        std::optional<std::string> session;
        const foundation::Json& object;
    };

    void dispatch(const Command& command, Next& next);
    void start(const Command& command);
    void audio(const Command& command);
    void finish(const Command& command);
    void cancel(const Command& command);
    void warm();
    void shutdown();

    // Gives the recognizer the requested language again (multilingual recognizer only).
    void restoreRequestedLanguage();
    // The text an audio command reports for the running transcript; in automatic-language mode it may
    // hold the text back or replace it by an English reading of the opening (may replay the opening).
    // `beyondOpening`: the command's samples that did not fit in the opening cache.
    std::string openingDecision(const std::string& transcript, std::span<const std::uint8_t> beyondOpening);
    // Runs the cached opening, then `beyondOpening`, through the recognizer (not reset here) and
    // returns its running text.
    std::string replayOpening(std::span<const std::uint8_t> beyondOpening = {});
    struct FinishText {
        std::string text;
        bool rejectedByRepair = false;
    };
    // The finish-time language decision and, when it is due, the repair; otherwise a plain finish.
    FinishText finishText();
    void emitLanguageIfChanged(const std::string& session);
    bool sameSession(const std::optional<std::string>& session) const;

    Engine& engine_;
    LanguageRequest request_;
    std::set<std::string> allowedRoots_;
    EventWriter& events_;
    SessionState state_;
};

} // namespace ondrel_nemotron
