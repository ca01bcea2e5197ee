// The one session record of the process, shared by every command handler. At most one dictation
// session is active; "start" makes a fresh record, a final event or an ending cancel makes it idle.
#pragma once

#include "OndrelNemotronCore/OpeningAudioCache.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ondrel_nemotron {

struct SessionState {
    static constexpr std::int64_t unsupportedDecisionFrames = 32000; // 2 s at 16 kHz

    std::optional<std::string> activeSession;
    std::string lastPartialText;   // the last text sent in a "partial" event
    std::string lastLanguageSent;  // the last tag sent in a "language" event
    OpeningAudioCache openingCache;
    std::int64_t nextUnsupportedDecisionFrames = unsupportedDecisionFrames;
    bool openingDecided = false;
    bool unsupportedScriptPending = false;
    bool englishRepairKept = false;
    bool openingRepairApplied = false;
    // The last replay of the opening failed: the recognizer may hold a partial replay instead of the
    // live reading.
    bool openingReplayFailed = false;

    static SessionState idle() { return {}; }
    static SessionState started(std::string session) {
        SessionState state;
        state.activeSession = std::move(session);
        return state;
    }

    bool operator==(const SessionState&) const = default;
};

} // namespace ondrel_nemotron
