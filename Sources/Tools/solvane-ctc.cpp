// solvane-ctc: transcribes an audio file with a CTC model folder, or spots a vocabulary's terms in it.
//
//   solvane-ctc MODEL_DIR FILE [--beam N [--lm FILE.arpa] [--lm-weight W] [--word-bonus B]] [--spot VOCAB]
//
// The folder holds "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json" and, for --spot,
// "tokenizer.json"; it is read only. Audio of any length is converted to 16 kHz mono and read in 15 s chunks.
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Tools/Support/Arguments.hpp"
#include "Tools/Support/AudioInput.hpp"
#include "Tools/Support/Command.hpp"
#include "Tools/Support/ExitStatus.hpp"
#include "Tools/Support/ModelFolder.hpp"

#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/TextNumbers.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Each beam keeps its hypotheses for every frame; past this width the search only costs memory.
constexpr std::int64_t kMaxBeam = 1024;

constexpr const char* kUsage =
    "usage: solvane-ctc MODEL_DIR FILE [--beam N [--lm FILE.arpa] [--lm-weight W] [--word-bonus B]]\n"
    "                   [--spot VOCAB_FILE]\n"
    "\n"
    "Prints the greedy CTC transcript of the audio file, or the prefix beam-search transcript with --beam\n"
    "(optionally weighed by an ARPA bigram model). With --spot, prints each detection of the vocabulary's\n"
    "terms instead: term, score, start and end in seconds, tab-separated.\n"
    "  --beam N         beam width, 1 to 1024 (16 token candidates per frame)\n"
    "  --lm FILE        ARPA language model for the beam search\n"
    "  --lm-weight W    weight of the language-model score (default 0.5)\n"
    "  --word-bonus B   score added per completed word (default 0)\n"
    "  --spot FILE      custom vocabulary, JSON or text form (at most 16 MB); a term of more tokens than the\n"
    "                   audio has frames is a word the model cannot emit there and is refused\n";

// Help (status 0) goes to standard output so it can be piped; every other status prints to
// standard error, and the status comes back for `run` to return.
int usage(int code) {
    std::fputs(kUsage, code == 0 ? stdout : stderr);
    return code;
}

// Parses the arguments first, then reads the audio, loads the models and computes the frame log
// probabilities once. Those same log probabilities feed either the vocabulary spotting (`--spot`)
// or a decoder: beam search when `--beam` was given, greedy otherwise.
int run(int argc, char** argv) {
    using namespace solvane;
    std::vector<std::string> paths;
    // Whether the width is set decides the decoder: with no `--beam`, the greedy decode runs.
    std::optional<std::int64_t> beam;
    std::optional<std::string> lmFile, spotFile;
    float lmWeight = 0.5f, wordBonus = 0.0f;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(0);
        // Each of these options takes the next argument as its value, so a value that starts with
        // '-' is still taken. An option given last, with nothing after it, is refused.
        const bool takesValue = arg == "--beam" || arg == "--lm" || arg == "--lm-weight" ||
                                arg == "--word-bonus" || arg == "--spot";
        if (takesValue) {
            if (i + 1 >= argc) throw tools::missingValue(arg);
            const std::string value = argv[++i];
            if (arg == "--beam") {
                beam = foundation::text::parseInteger(value);
                // `parseInteger` yields nothing for text that is no whole number; values outside
                // 1..kMaxBeam, such as "0" or "2000", are refused as well.
                if (!beam || *beam < 1 || *beam > kMaxBeam)
                    throw tools::usageError("--beam takes a whole number from 1 to " + std::to_string(kMaxBeam) +
                                            " (got \"" + value + "\")");
            } else if (arg == "--lm") {
                lmFile = value;
            } else if (arg == "--spot") {
                spotFile = value;
            } else {
                // NaN and infinities are refused, so the weights stay finite. One branch serves
                // both options and writes to whichever variable the option names.
                const auto number = foundation::text::parseFloat(value);
                if (!number || !std::isfinite(*number))
                    throw tools::usageError(std::string(arg) + " takes a number (got \"" + value + "\")");
                (arg == "--lm-weight" ? lmWeight : wordBonus) = *number;
            }
        } else if (!arg.empty() && arg[0] != '-' && paths.size() < 2) {
            paths.emplace_back(arg);
        } else {
            throw tools::unknownArgument(arg);
        }
    }
    // The language model weighs only the beam search, so `--lm` without `--beam` would have no
    // effect and is refused.
    if (lmFile && !beam) throw tools::usageError("--lm goes with --beam");
    if (paths.size() != 2) return usage(2);

    const std::vector<float> samples = tools::readAudio(paths[1]); // refused input ends the run before any load
    // The folder is used read only (false), with no extra requirements passed.
    const tools::ModelFolder folder = tools::resolveModelFolder(std::filesystem::path(paths[0]), false, {});
    const CtcModels models =
        tools::loadModels(folder, [&] { return CtcModels::loadDirect(folder.path, CtcModelVariant::ctc110m); });
    try {
        // The blank is the id just past the vocabulary: 1024 pieces give blank id 1024.
        const auto blankId = static_cast<std::int64_t>(models.vocabulary.size());
        const CtcKeywordSpotter spotter(models, blankId);
        // 240000 samples is 15 s at 16 kHz. Longer audio goes through the chunked computation;
        // shorter audio goes through the staged models in one pass.
        const CtcKeywordSpotter::LogProbResult logProbs = samples.size() > 240000
                                                              ? spotter.computeLogProbsChunked(samples)
                                                              : spotter.computeWithStagedModels(samples);

        if (spotFile) {
            CustomVocabularyContext vocabulary = tools::readInputFile(
                *spotFile, [&] { return CustomVocabularyContext::loadVocabularyFile(*spotFile); });
            const auto tokenizer = tools::loadModels(folder, [&] { return CtcTokenizer::load(folder.path); });
            // The same file is read again as raw text, capped at 16 MiB, only so that a refused
            // term can be given its line number.
            const std::string spotText =
                tools::readInputFile(*spotFile, [&] { return foundation::readFile(*spotFile, 16 * 1024 * 1024); });
            // Starting at 1 keeps the character bound above zero even when every piece is empty.
            std::size_t longestPiece = 1;
            for (const auto& [id, piece] : models.vocabulary)
                longestPiece = std::max(longestPiece, foundation::text::graphemeCount(piece));
            const std::size_t frames = logProbs.logProbs.size();
            if (frames == 0) return 0; // no audio: no detection
            for (std::size_t index = 0; index < vocabulary.terms.size(); ++index) {
                auto& term = vocabulary.terms[index];
                // CTC emits at most one token per frame: a term of more tokens than the audio has frames is a
                // word the model cannot emit here. Its characters are counted first, so a huge term is never
                // tokenized (each token covers at most the longest piece's characters).
                const auto where = [&] {
                    const auto at = spotText.find(term.text());
                    if (at == std::string::npos) return *spotFile + ": term " + std::to_string(index + 1);
                    return *spotFile + ":" +
                           std::to_string(1 + std::count(spotText.begin(), spotText.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
                };
                const auto refuse = [&](const std::string& length) {
                    throw tools::ToolError(tools::ExitStatus::input,
                                           where() + ": the term is " + length + ", longer than the " +
                                               std::to_string(frames) + " tokens the model can emit over this audio");
                };
                const std::size_t characters = foundation::text::graphemeCount(term.text());
                // The character bound comes first: with 100 frames and a longest piece of 8
                // characters, a term of 801 characters is refused without being tokenized.
                if (characters > frames * longestPiece) refuse(std::to_string(characters) + " characters");
                auto ids = tokenizer->encode(term.text());
                if (ids.size() > frames) refuse(std::to_string(ids.size()) + " tokens");
                // The term is rebuilt with the tokenizer's ids, keeping its text, weight, aliases
                // and minimum similarity, so the spotter matches on those ids.
                term = CustomVocabularyTerm(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids),
                                            term.minSimilarity());
            }
            // The spotter reuses the log probabilities computed above; the audio is not run
            // through the models again.
            const auto result = spotter.spotKeywordsFromLogProbs(logProbs.logProbs, logProbs.frameDuration,
                                                                 vocabulary, std::nullopt);
            for (const auto& d : result.detections)
                std::printf("%s\t%.3f\t%.3f\t%.3f\n", d.term.text().c_str(), d.score, d.startTime, d.endTime);
            return 0;
        }
        std::optional<ARPALanguageModel> lm;
        // The language model is read only when it was asked for, and only after the audio and
        // models have passed.
        if (lmFile) lm = tools::readInputFile(*lmFile, [&] { return ARPALanguageModel::load(*lmFile); });
        // 16 is the number of token candidates kept per frame that the usage text states; without
        // `--lm`, a null model pointer is passed.
        const std::string text =
            beam ? ctcBeamSearch(logProbs.logProbs, models.vocabulary, lm ? &*lm : nullptr, *beam, lmWeight,
                                 wordBonus, blankId, 16)
                 : ctcGreedyDecode(logProbs.logProbs, models.vocabulary, blankId);
        std::printf("%s\n", text.c_str());
    } catch (const tools::ToolError& e) {
        // A tool error carries its own exit status; any other failure here returns status 1.
        std::fprintf(stderr, "solvane-ctc: %s\n", e.what());
        return e.exitCode();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "solvane-ctc: %s\n", e.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tools::runCommand("solvane-ctc", [&] { return run(argc, argv); });
}
