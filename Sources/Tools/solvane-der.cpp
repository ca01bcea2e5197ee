// solvane-der: scores a diarization hypothesis against a reference, both RTTM files.
//
//   solvane-der [--collar S] [--step S] <reference.rttm> <hypothesis.rttm>
//
// Prints the diarization error rate, its parts in seconds and the speaker mapping. The step is the frame
// length (default 0.01 s); the collar (default none) is forgiven around every reference boundary, half on
// each side. Both files must be RTTM text with at least one SPEAKER line, all of one recording (file id), and
// no segment starting before 0; the scoring works on frames, whose
// number (the latest end over the step) is bounded, and so are a file's speakers and their activity (one cell
// per frame and speaker), so a time far beyond any recording or a crowd of speakers is refused, not scored
// with gigabytes of frames.
#include "Solvane/Diarizer/Core/DiarizationDER.hpp"
#include "Solvane/Diarizer/Core/RTTM.hpp"
#include "Tools/Support/Arguments.hpp"
#include "Tools/Support/Command.hpp"
#include "Tools/Support/ExitStatus.hpp"
#include "Tools/Support/OptionBounds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace {

using tools::ExitStatus;
using tools::ToolError;

constexpr double kMinStep = 0.001;
constexpr double kMaxStep = 10.0;
constexpr double kMaxCollar = 60.0;
// Larger RTTM files than this are no diarization output (an hour of turns is a few hundred kilobytes).
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

constexpr const char* kUsage =
    "usage: solvane-der [--collar S] [--step S] <reference.rttm> <hypothesis.rttm>\n"
    "\n"
    "Scores the hypothesis's speaker segments against the reference's: diarization error rate,\n"
    "confusion, false alarm, miss, total reference speech and the hypothesis-to-reference mapping.\n"
    "Both files are RTTM text of one recording (one file id) with at least one SPEAKER line and no\n"
    "segment starting before 0 s; the latest end over the step may give at most 100,000,000 frames,\n"
    "and each file's speakers (at most 1,000) times those frames at most 200,000,000.\n"
    "  --step S    frame length in seconds, 0.001 to 10 (default 0.01)\n"
    "  --collar S  seconds forgiven around each reference boundary, half on each side, 0 to 60 (default 0)\n"
    "  Exit status: 0 scored, 1 failed, 2 bad arguments, 4 a file unreadable or refused.\n";

int usage(int code) {
    std::fputs(kUsage, code == 0 ? stdout : stderr);
    return code;
}

// The record types of RTTM; a line of any other first word is not RTTM.
bool isRecordType(std::string_view word) {
    static constexpr std::array<std::string_view, 14> types{
        "SPEAKER", "SPKR-INFO", "SEGMENT", "NOSCORE", "NO_RT_METADATA", "LEXEME", "NON-LEX",
        "NON-SPEECH", "FILLER", "EDIT", "IP", "CB", "A/P", "SU"};
    return std::find(types.begin(), types.end(), word) != types.end();
}

// The SPEAKER segments of an RTTM file; anything that is not such a file is refused naming it (and the line).
std::vector<solvane::DERSpeakerSegment> readRttm(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) throw ToolError(ExitStatus::input, path, "no such file");
    if (std::filesystem::is_directory(status)) throw ToolError(ExitStatus::input, path, "is a folder, not an RTTM file");
    if (!std::filesystem::is_regular_file(status)) throw ToolError(ExitStatus::input, path, "is not a regular file");
    if (std::filesystem::file_size(path, error) > kMaxFileBytes)
        throw ToolError(ExitStatus::input, path, "is larger than 64 MiB, too large for an RTTM file");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in && !in.eof()) throw ToolError(ExitStatus::input, path, "cannot be read");
    const std::string text = buffer.str();
    if (text.find('\0') != std::string::npos) throw ToolError(ExitStatus::input, path, "is a binary file, not RTTM text");

    bool speakerLine = false;
    std::string recording; // the file id of the first SPEAKER line
    std::size_t recordingLine = 0;
    std::istringstream lines(text);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first.starts_with(";;") || first.starts_with("#")) continue;
        if (!isRecordType(first))
            throw ToolError(ExitStatus::input, path,
                            "line " + std::to_string(number) + ": \"" + first.substr(0, 40) +
                                "\" is not an RTTM record type");
        if (first != "SPEAKER") continue;
        speakerLine = true;
        // The scoring puts every segment on one timeline: the segments of a second recording would be
        // scored as if they were spoken over the first.
        std::string fileId;
        words >> fileId;
        if (recordingLine == 0) {
            recording = fileId;
            recordingLine = number;
        } else if (fileId != recording) {
            throw ToolError(ExitStatus::input, path,
                            "line " + std::to_string(number) + ": the recording \"" + fileId.substr(0, 40) +
                                "\" is not the \"" + recording.substr(0, 40) + "\" of line " +
                                std::to_string(recordingLine) +
                                "; one recording is scored at a time (give each its own pair of files)");
        }
    }
    if (!speakerLine) throw ToolError(ExitStatus::input, path, "holds no SPEAKER line");
    try {
        auto segments = solvane::RTTM::parse(text);
        for (const auto& segment : segments) {
            if (!std::isfinite(segment.end))
                throw solvane::RTTMError("the segment of " + segment.speaker + " ends past any finite time");
            if (segment.start < 0.0) {
                char reason[160];
                std::snprintf(reason, sizeof reason, "a segment of %.40s starts at %.6g s, before the recording",
                              segment.speaker.c_str(), segment.start);
                throw solvane::RTTMError(reason);
            }
        }
        return segments;
    } catch (const solvane::RTTMError& e) {
        throw ToolError(ExitStatus::input, path, e.what());
    }
}

// Refuses files whose latest end, over the step, gives more frames than the scoring may hold.
void checkFrames(const std::vector<solvane::DERSpeakerSegment>& segments, const std::filesystem::path& path,
                 double step) {
    double lastEnd = 0.0;
    for (const auto& segment : segments) lastEnd = std::max(lastEnd, segment.end);
    const double frames = std::ceil(lastEnd / step) + 1.0;
    if (frames <= static_cast<double>(solvane::DiarizationDER::maxFrames)) return;
    char reason[200];
    std::snprintf(reason, sizeof reason,
                  "a segment ends at %.6g s: at a step of %g s that is %.4g frames, more than %lld (a larger "
                  "--step scores it)",
                  lastEnd, step, frames, static_cast<long long>(solvane::DiarizationDER::maxFrames));
    throw ToolError(ExitStatus::input, path, reason);
}

// Refuses a file of more speakers than the scoring may map, or whose speakers over the frames of both files
// (each speaker's activity is one cell per frame) make more cells than it may hold. The frames reach the
// latest end of either file, `lastEnd` in `lastEndFile`: when that is the other file, it is the one named.
void checkSpeakers(const std::vector<solvane::DERSpeakerSegment>& segments, const std::filesystem::path& path,
                   double lastEnd, const std::filesystem::path& lastEndFile, double step) {
    std::unordered_set<std::string> speakers;
    for (const auto& segment : segments) speakers.insert(segment.speaker);
    if (speakers.size() > solvane::DiarizationDER::maxSpeakers)
        throw ToolError(ExitStatus::input, path,
                        std::to_string(speakers.size()) + " speakers, more than " +
                            std::to_string(solvane::DiarizationDER::maxSpeakers));
    const double frames = std::ceil(lastEnd / step) + 1.0;
    const double cells = frames * static_cast<double>(speakers.size());
    if (cells <= static_cast<double>(solvane::DiarizationDER::maxActivityCells)) return;
    char reason[240];
    if (lastEndFile == path) {
        std::snprintf(reason, sizeof reason,
                      "%zu speakers over %.4g frames (to %.10g s at a step of %g s) are %.4g frames x speakers, "
                      "more than %lld (a larger --step scores it)",
                      speakers.size(), frames, lastEnd, step, cells,
                      static_cast<long long>(solvane::DiarizationDER::maxActivityCells));
        throw ToolError(ExitStatus::input, path, reason);
    }
    std::snprintf(reason, sizeof reason,
                  "a segment ends at %.10g s: at a step of %g s that is %.4g frames, which for the %zu speakers of ",
                  lastEnd, step, frames, speakers.size());
    char rest[160];
    std::snprintf(rest, sizeof rest, " make %.4g frames x speakers, more than %lld (a larger --step scores it)",
                  cells, static_cast<long long>(solvane::DiarizationDER::maxActivityCells));
    throw ToolError(ExitStatus::input, lastEndFile, reason + path.string() + rest);
}

int score(const std::string (&paths)[2], double step, double collar) {
    const auto reference = readRttm(paths[0]);
    const auto hypothesis = readRttm(paths[1]);
    checkFrames(reference, paths[0], step);
    checkFrames(hypothesis, paths[1], step);
    double lastEnd = 0.0; // of both files: the scoring's frames reach it on both sides
    std::string lastEndFile = paths[0];
    for (const auto& [segments, path] : {std::pair{&reference, &paths[0]}, std::pair{&hypothesis, &paths[1]}})
        for (const auto& segment : *segments)
            if (segment.end > lastEnd) {
                lastEnd = segment.end;
                lastEndFile = *path;
            }
    checkSpeakers(reference, paths[0], lastEnd, lastEndFile, step);
    checkSpeakers(hypothesis, paths[1], lastEnd, lastEndFile, step);
    const auto r = solvane::DiarizationDER::compute(reference, hypothesis, step, collar);
    std::printf("DER: %.4f (%.2f%%)\n", r.der, r.der * 100.0);
    std::printf("Confusion: %.3f s\n", r.confusion);
    std::printf("False alarm: %.3f s\n", r.falseAlarm);
    std::printf("Miss: %.3f s\n", r.miss);
    std::printf("Total reference speech: %.3f s\n", r.totalRefSpeech);
    std::printf("Mapping:%s\n", r.mapping.empty() ? " none" : "");
    for (const auto& [hyp, ref] : r.mapping)
        std::printf("  %s -> %s\n", hyp.c_str(), ref.c_str());
    return 0;
}

int run(int argc, char** argv) {
    double step = 0.01, collar = 0.0;
    std::string paths[2];
    int nPaths = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(0);
        if (arg == "--step" || arg == "--collar") {
            if (i + 1 >= argc) throw tools::missingValue(arg);
            if (arg == "--step")
                step = tools::boundedNumber(arg, argv[++i], kMinStep, kMaxStep);
            else
                collar = tools::boundedNumber(arg, argv[++i], 0.0, kMaxCollar);
        } else if (!arg.empty() && arg[0] != '-' && nPaths < 2) {
            paths[nPaths++] = std::string(arg);
        } else {
            throw tools::unknownArgument(arg);
        }
    }
    if (nPaths != 2) return usage(2);
    return score(paths, step, collar);
}

} // namespace

int main(int argc, char** argv) {
    return tools::runCommand("solvane-der", [&] { return run(argc, argv); });
}
