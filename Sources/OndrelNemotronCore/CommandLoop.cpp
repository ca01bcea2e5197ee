#include "OndrelNemotronCore/CommandLoop.hpp"

#include "OndrelNemotronCore/AudioPayload.hpp"
#include "OndrelNemotronCore/EngineError.hpp"
#include "OndrelNemotronCore/LanguageGuard.hpp"
#include "OndrelNemotronCore/LineReader.hpp"
#include "OndrelNemotronCore/TextEquality.hpp"
#include "Platform/Foundation/Base64.hpp"

namespace ondrel_nemotron {

using foundation::Json;

CommandLoop::CommandLoop(Engine& engine, LanguageRequest request, std::set<std::string> allowedRoots,
                         EventWriter& events)
    : engine_(engine), request_(std::move(request)), allowedRoots_(std::move(allowedRoots)), events_(events) {}

void CommandLoop::run(LineReader& reader) {
    while (!events_.closed()) {
        auto line = reader.readLine();
        if (!line) {
            endOfInput();
            return;
        }
        if (reader.lastLineTooLong()) {
            // Its bytes are gone: no type or session can be told, so it is answered like a line that is
            // not a command.
            events_.emit({{"type", "error"}, {"error", EngineError::commandLineTooLong().what()}});
            continue;
        }
        if (handleLine(*line) == Next::stop) return;
    }
    // The host closed our standard output: nobody can hear us any more, so end as at the end of input.
    endOfInput();
}

CommandLoop::Next CommandLoop::handleLine(std::string_view line) {
    // A line that is not JSON (or nests too deeply) leaves null, which is not an object.
    Json object;
    try {
        object = foundation::json::parse(line, "command");
    } catch (const foundation::json::ParseError&) {
    }
    const auto type = object.is_object() ? object.find("type") : object.end();
    if (type == object.end() || !type->is_string()) {
        events_.emit({{"type", "error"}, {"error", "Invalid command"}});
        return Next::readLine;
    }
    std::optional<std::string> session;
    if (const auto s = object.find("session"); s != object.end() && s->is_string()) session = s->get<std::string>();

    const Command command{type->get<std::string>(), session, object};
    Next next = Next::readLine;
    try {
        dispatch(command, next);
    } catch (...) {
        events_.emit({{"type", "error"}, {"session", session.value_or("")}, {"error", currentErrorMessage()}});
    }
    return next;
}

void CommandLoop::dispatch(const Command& command, Next& next) {
    const std::string& type = command.type;
    if (type == "start") {
        start(command);
    } else if (type == "audio") {
        audio(command);
    } else if (type == "finish") {
        finish(command);
    } else if (type == "cancel") {
        cancel(command);
    } else if (type == "warm") {
        warm();
    } else if (type == "ping") {
        events_.emit({{"type", "pong"}});
    } else if (type == "shutdown") {
        shutdown();
        next = Next::stop;
    } else {
        throw EngineError::unknownCommand(type);
    }
}

void CommandLoop::restoreRequestedLanguage() {
    if (engine_.isMultilingual()) engine_.recognizer().setLanguage(request_.recognizerLanguage());
}

bool CommandLoop::sameSession(const std::optional<std::string>& session) const {
    return session && state_.activeSession && canonicallyEqual(*session, *state_.activeSession);
}

void CommandLoop::start(const Command& command) {
    if (!command.session) throw EngineError::startRequiresSession();
    auto& recognizer = engine_.recognizer();
    recognizer.reset();
    restoreRequestedLanguage();
    recognizer.setPartialCallback([](const std::string&) {});
    events_.emit({{"type", "started"}, {"session", *command.session}});
    state_ = SessionState::started(*command.session);
}

void CommandLoop::audio(const Command& command) {
    std::optional<std::vector<std::uint8_t>> payload;
    if (sameSession(command.session)) {
        if (const auto a = command.object.find("audio"); a != command.object.end() && a->is_string())
            payload = foundation::base64::decode(a->get_ref<const std::string&>());
    }
    if (!payload) throw EngineError::audioSessionNotActive();
    const std::string& session = *command.session;

    // A payload of torn samples is refused before it reaches the opening cache: kept there, it would
    // make every later replay of the opening fail. Samples that are not numbers would fill the text
    // with noise tokens, in this session and in every replay of its opening; so would samples of absurd
    // magnitude.
    if (payload->size() % 4 != 0) throw EngineError::payloadNotAligned();
    switch (firstSampleFault(*payload)) {
    case SampleFault::notFinite: throw EngineError::payloadNotFinite();
    case SampleFault::tooLarge: throw EngineError::payloadTooLoud();
    case SampleFault::none: break;
    }
    const std::size_t cachedBytes = static_cast<std::size_t>(state_.openingCache.frameCount) * 4;
    state_.openingCache.append(*payload);
    const std::size_t taken = static_cast<std::size_t>(state_.openingCache.frameCount) * 4 - cachedBytes;

    const auto buffer = audioBuffer(*payload);
    // The part of this command past the opening limit: a replay of the opening must run it too, or
    // it would never reach the recognizer. Only an undecided opening can be replayed.
    std::vector<std::uint8_t> beyondOpening;
    if (!state_.openingDecided && taken < payload->size())
        beyondOpening.assign(payload->begin() + static_cast<std::ptrdiff_t>(taken), payload->end());
    payload.reset();
    engine_.process(*buffer);
    const std::string transcript = engine_.recognizer().getPartialTranscript();
    const std::string text = openingDecision(transcript, beyondOpening);
    emitLanguageIfChanged(session);
    if (!text.empty() && !canonicallyEqual(text, state_.lastPartialText)) {
        events_.emit({{"type", "partial"}, {"session", session}, {"text", text}});
        state_.lastPartialText = text;
    }
}

namespace {
constexpr double openingSampleRate = 16000.0;
const std::optional<std::string> forcedEnglish = std::string("en-US");
} // namespace

std::string CommandLoop::replayOpening(std::span<const std::uint8_t> beyondOpening) {
    try {
        for (const auto& block : state_.openingCache.chunks) {
            const auto buffer = audioBuffer(block);
            engine_.process(*buffer);
        }
        if (!beyondOpening.empty()) engine_.process(*audioBuffer(beyondOpening));
    } catch (...) {
        state_.openingReplayFailed = true;
        throw;
    }
    state_.openingReplayFailed = false;
    return engine_.recognizer().getPartialTranscript();
}

std::string CommandLoop::openingDecision(const std::string& transcript,
                                         std::span<const std::uint8_t> beyondOpening) {
    const std::int64_t frames = state_.openingCache.frameCount;
    const bool full = state_.openingCache.full();
    if (request_.kind != LanguageRequest::Kind::automatic || state_.openingDecided) {
        if (!state_.openingDecided) state_.openingDecided = full;
        return transcript;
    }
    const auto reason = LanguageGuard::openingRepairReason(transcript);
    if (!reason) {
        state_.openingDecided = full;
        return transcript;
    }
    const bool unsupported = *reason == OpeningRepairReason::unsupportedScript;
    const bool tooEarly = !LanguageGuard::hasEnoughOpeningAudio(*reason, frames, openingSampleRate) ||
                          (unsupported && frames < state_.nextUnsupportedDecisionFrames);
    if (tooEarly) {
        if (unsupported) state_.unsupportedScriptPending = true;
        state_.openingDecided = full;
        return {};
    }

    auto& recognizer = engine_.recognizer();
    // Set first: a failing English replay leaves the decision pending.
    if (unsupported) state_.unsupportedScriptPending = true;
    recognizer.reset();
    recognizer.setLanguage(forcedEnglish);
    const std::string english = replayOpening(beyondOpening);
    if (LanguageGuard::shouldKeepEnglishRepair(transcript, english, *reason)) {
        recognizer.setLanguage(std::nullopt);
        state_.openingDecided = state_.englishRepairKept = state_.openingRepairApplied = true;
        state_.unsupportedScriptPending = false;
        state_.lastLanguageSent.clear(); // the next detected language is announced again
        return english;
    }
    if (unsupported) {
        state_.nextUnsupportedDecisionFrames = frames + SessionState::unsupportedDecisionFrames;
        recognizer.reset();
        recognizer.setLanguage(std::nullopt);
        replayOpening(beyondOpening); // restores the multilingual reading
        state_.openingDecided = full;
        return {};
    }
    recognizer.reset();
    recognizer.setLanguage(std::nullopt);
    state_.openingDecided = true;
    return replayOpening(beyondOpening);
}

CommandLoop::FinishText CommandLoop::finishText() {
    auto& recognizer = engine_.recognizer();
    bool repairDue = false;
    if (request_.kind == LanguageRequest::Kind::automatic && state_.unsupportedScriptPending) {
        state_.openingRepairApplied = state_.englishRepairKept;
        repairDue = !state_.englishRepairKept;
    }
    if (!repairDue) return {recognizer.finish(), false};

    const std::string primary = recognizer.getPartialTranscript();
    // Two cases where the repair would lose speech, so the finish stays plain: the transcript no longer
    // shows an unsupported script (a clean reading would be emptied if the short English re-reading
    // failed the guard), and audio beyond the cached opening (a kept repair would keep only the opening).
    // After a failed replay (and until one succeeds) the recognizer holds a partial replay, not the live
    // reading: repair as before.
    if ((!state_.openingReplayFailed && !LanguageGuard::containsUnsupportedScript(primary)) ||
        state_.openingCache.truncated)
        return {recognizer.finish(), false};

    recognizer.reset();
    recognizer.setLanguage(forcedEnglish);
    const std::string candidate = replayOpening();
    if (LanguageGuard::shouldKeepEnglishRepair(primary, candidate, OpeningRepairReason::unsupportedScript)) {
        recognizer.setLanguage(std::nullopt);
        state_.openingDecided = state_.englishRepairKept = state_.openingRepairApplied = true;
        state_.unsupportedScriptPending = false;
        state_.lastLanguageSent.clear();
        return {recognizer.finish(), false};
    }
    recognizer.reset();
    recognizer.setLanguage(std::nullopt);
    return {std::string(), true};
}

void CommandLoop::emitLanguageIfChanged(const std::string& session) {
    if (!engine_.isMultilingual()) return;
    const auto language = engine_.recognizer().detectedLanguage();
    if (language && !language->empty() && !canonicallyEqual(*language, state_.lastLanguageSent)) {
        events_.emit({{"type", "language"}, {"session", session}, {"lang", *language}});
        state_.lastLanguageSent = *language;
    }
}

void CommandLoop::finish(const Command& command) {
    if (!sameSession(command.session)) throw EngineError::finishSessionNotActive();
    const std::string session = *command.session;
    auto& recognizer = engine_.recognizer();

    auto [text, rejectedByRepair] = finishText();
    emitLanguageIfChanged(session);
    const bool languageRejected =
        rejectedByRepair || (request_.kind == LanguageRequest::Kind::automatic &&
                             LanguageGuard::isUnsupportedLanguageTag(state_.lastLanguageSent, allowedRoots_));
    if (languageRejected) text.clear();

    events_.emit({{"type", "final"},
                  {"session", session},
                  {"text", text},
                  {"language_rejected", languageRejected},
                  {"opening_repair", state_.openingRepairApplied}});
    recognizer.reset();
    restoreRequestedLanguage();
    state_ = SessionState::idle();
}

void CommandLoop::cancel(const Command& command) {
    const auto& named = command.session;
    if (named && !sameSession(named)) {
        events_.emit({{"type", "cancelled"}, {"session", *named}});
        return;
    }
    engine_.recognizer().reset();
    restoreRequestedLanguage();
    state_ = SessionState::idle();
    events_.emit({{"type", "cancelled"}, {"session", named.value_or("")}});
}

void CommandLoop::warm() {
    if (state_.activeSession) {
        events_.emit({{"type", "warmed"}});
        return;
    }
    const std::vector<std::uint8_t> silence(warmPayloadBytes, 0);
    const auto buffer = audioBuffer(silence);
    engine_.process(*buffer);
    engine_.recognizer().reset();
    events_.emit({{"type", "warmed"}});
}

void CommandLoop::shutdown() {
    engine_.recognizer().cleanup();
    events_.emit({{"type", "shutdown"}});
}

void CommandLoop::endOfInput() { engine_.recognizer().cleanup(); }

} // namespace ondrel_nemotron
