// solvane-der: scores a diarization hypothesis against a reference, both RTTM files.
//
//   solvane-der [--collar S] [--step S] <reference.rttm> <hypothesis.rttm>
//
// Prints the diarization error rate, its parts in seconds and the speaker mapping. The step is the frame
// length (default 0.01 s); the collar (default none) is forgiven around every reference boundary, half on
// each side.
#include "Solvane/Diarizer/Core/DiarizationDER.hpp"
#include "Solvane/Diarizer/Core/RTTM.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: solvane-der [--collar S] [--step S] <reference.rttm> <hypothesis.rttm>\n"
    "\n"
    "Scores the hypothesis's speaker segments against the reference's: diarization error rate,\n"
    "confusion, false alarm, miss, total reference speech and the hypothesis-to-reference mapping.\n"
    "  --step S    frame length in seconds (default 0.01)\n"
    "  --collar S  seconds forgiven around each reference boundary, half on each side (default 0)\n";

int usage(int code) {
    std::fputs(kUsage, code == 0 ? stdout : stderr);
    return code;
}

bool parseSeconds(std::string_view text, double& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

} // namespace

int main(int argc, char** argv) {
    double step = 0.01, collar = 0.0;
    std::string paths[2];
    int nPaths = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(0);
        if (arg == "--step" || arg == "--collar") {
            double& target = arg == "--step" ? step : collar;
            if (i + 1 >= argc || !parseSeconds(argv[++i], target)) return usage(2);
        } else if (!arg.empty() && arg[0] != '-' && nPaths < 2) {
            paths[nPaths++] = std::string(arg);
        } else {
            return usage(2);
        }
    }
    if (nPaths != 2) return usage(2);
    if (!(step > 0.0) || !(collar >= 0.0)) {
        std::fputs("solvane-der: --step must be > 0 and --collar >= 0\n", stderr);
        return 2;
    }

    try {
        const auto reference = solvane::RTTM::read(paths[0]);
        const auto hypothesis = solvane::RTTM::read(paths[1]);
        const auto r = solvane::DiarizationDER::compute(reference, hypothesis, step, collar);
        std::printf("DER: %.4f (%.2f%%)\n", r.der, r.der * 100.0);
        std::printf("Confusion: %.3f s\n", r.confusion);
        std::printf("False alarm: %.3f s\n", r.falseAlarm);
        std::printf("Miss: %.3f s\n", r.miss);
        std::printf("Total reference speech: %.3f s\n", r.totalRefSpeech);
        std::printf("Mapping:%s\n", r.mapping.empty() ? " none" : "");
        for (const auto& [hyp, ref] : r.mapping)
            std::printf("  %s -> %s\n", hyp.c_str(), ref.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "solvane-der: %s\n", e.what());
        return 1;
    }
    return 0;
}
