// What the rescorer tests share: a rescorer over the four-piece tokenizer (with or without a BK-tree), the
// private stages reached through the test access, and words laid out 0.4 s apart over 0.08 s frames.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CtcMatrices.hpp"
#include "Support/CtcToneBundle.hpp"

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace solvane {

struct VocabularyRescorerTestAccess {
    using R = VocabularyRescorer;
    static R make(CustomVocabularyContext vocabulary, std::shared_ptr<const CtcTokenizer> tokenizer,
                  R::Config config = R::Config::defaults(), bool useBKTree = false) {
        std::optional<BKTree> tree;
        if (useBKTree) tree.emplace(vocabulary.terms);
        return R(CtcKeywordSpotter(ondrel::test::kCtcPieceBlank), std::move(vocabulary), std::move(tokenizer),
                 std::move(config), useBKTree, std::move(tree));
    }
    static std::vector<std::int64_t> wordIndices(const std::vector<WordTiming>& words, double start,
                                                 double end) {
        return R::wordIndices(words, start, end);
    }
    static std::pair<std::int64_t, std::int64_t> spanRange(const std::vector<R::NormalizedForm>& forms) {
        return R::multiWordSpanRange(forms);
    }
    static R::RescoreOutput wordCentric(const R& r, const std::vector<WordTiming>& words,
                                        const R::LogProbs& logProbs, float cbw, float minSimilarity) {
        return r.rescoreWithConstrainedCTCWordCentric(text(words),
                                                      {words, logProbs, 0.08, cbw, 0.0, minSimilarity});
    }
    static R::RescoreOutput termCentric(const R& r, const std::vector<WordTiming>& words,
                                        const R::LogProbs& logProbs, float cbw, float minSimilarity) {
        return r.rescoreWithConstrainedCTCTermCentric(text(words),
                                                      {words, logProbs, 0.08, cbw, 0.0, minSimilarity});
    }
    // Pending replacements of (similarity, span indices, replacement) over `words`.
    struct Pending {
        float similarity;
        std::vector<std::int64_t> span;
        std::string replacement;
    };
    static R::RescoreOutput finalize(const std::vector<std::string>& words,
                                     const std::vector<Pending>& pending) {
        std::vector<R::PendingReplacement> list;
        for (const Pending& p : pending) {
            R::CTCMatchCandidate candidate;
            for (const std::int64_t i : p.span)
                candidate.originalPhrase +=
                    (candidate.originalPhrase.empty() ? "" : " ") + words[std::size_t(i)];
            candidate.vocabTerm = p.replacement;
            candidate.similarity = p.similarity;
            candidate.spanLength = static_cast<std::int64_t>(p.span.size());
            candidate.spanIndices = p.span;
            list.push_back({candidate, {true, -3.0f, -1.0f, p.replacement, "why"}, p.similarity});
        }
        std::vector<R::ModifiedWord> modified;
        for (const std::string& w : words)
            modified.push_back({w, 0.0, 0.0});
        std::unordered_set<std::int64_t> replaced;
        std::vector<R::RescoringResult> replacements;
        return R::finalizeReplacements(std::move(list), modified, replaced, replacements);
    }
    static std::string text(const std::vector<WordTiming>& words) {
        std::string joined;
        for (const auto& w : words)
            joined += (joined.empty() ? "" : " ") + w.word;
        return joined;
    }
};

namespace rescorer_test {

using Ids = std::vector<std::int64_t>;
inline constexpr double kWordSeconds = 0.4; // five frames of 0.08 s
inline constexpr std::size_t kClasses = 6;

// The tokenizer of the four pieces, loaded from a temporary folder.
inline std::shared_ptr<const CtcTokenizer> pieceTokenizer() {
    static const std::shared_ptr<const CtcTokenizer> tokenizer = [] {
        const foundation::ScopedTemporaryDirectory folder("rescorer");
        std::ofstream(folder.path() / "tokenizer.json") << ondrel::test::kCtcPieceTokenizerJson;
        return CtcTokenizer::load(folder.path());
    }();
    return tokenizer;
}

// Words of a space-separated text, word k over [0.4 k, 0.4 (k + 1)).
inline std::vector<WordTiming> words(const std::string& text) {
    std::vector<WordTiming> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        const double start = kWordSeconds * static_cast<double>(out.size());
        out.push_back({word, start, start + kWordSeconds});
    }
    return out;
}

inline CustomVocabularyTerm term(std::string text, std::optional<Ids> ctc = Ids{ondrel::test::kCtcPieceMari},
                                 std::optional<std::vector<std::string>> aliases = std::nullopt,
                                 std::optional<float> minSimilarity = std::nullopt) {
    return CustomVocabularyTerm(std::move(text), std::nullopt, std::move(aliases), std::nullopt,
                                std::move(ctc), minSimilarity);
}

// `frames` frames where "▁mari" (class 0) is certain and every other class, blank included, is at e^-20: any
// term spelled [0] beats any recognised phrase, so a pass replaces exactly the spans it evaluates.
inline ondrel::test::LogProbMatrix termAlwaysWins(std::size_t frames) {
    return ondrel::test::logFrames(
        kClasses, -20.0f,
        std::vector<ondrel::test::FrameTable>(frames, {{ondrel::test::kCtcPieceMari, 0.0f}}));
}

} // namespace rescorer_test
} // namespace solvane
