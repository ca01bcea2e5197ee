/*
 * Splits a character run into words by tagging each grapheme cluster as begin, middle, end or
 * single with a four-state Viterbi pass over the table's log-probabilities. Each cluster's
 * emission row is looked up by its text key, and unseen characters fall back to one flat row. Each
 * step keeps, per state, the best score and the predecessor that gave it. The path is then traced
 * back from the last character, and words are cut at every end or single tag.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/JiebaHmmState.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinTextKey.hpp"

#include <limits>

namespace solvane {

namespace {

// State indices, used the same way in start, in both dimensions of trans and in every emission
// row.
constexpr int B = 0, M = 1, E = 2, S = 3;
// The states that may come before each state, in the order they are tried (a later one must do strictly
// better to win).
constexpr std::array<std::array<int, 2>, 4> allowedPredecessors{{{E, S}, {M, B}, {B, M}, {S, E}}};

} // namespace

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const std::vector<std::string> characters = foundation::text::graphemeClusters(text);
    const std::size_t n = characters.size();
    // No characters gives no words; one character is returned as the text itself, with no table
    // lookup.
    if (n == 0) return {};
    if (n == 1) return {std::string(text)};

    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    // Unseen characters score alike in all four states, so only the start and transition values
    // choose their tags.
    constexpr MandarinJiebaHmmTables::Row unknown{
        MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb,
        MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb};
    // Looks the character up under the same key the tables stored it under.
    const auto emission = [&](std::size_t t) -> const MandarinJiebaHmmTables::Row& {
        const auto found = tables.emit.find(mandarinTextKey(characters[t]));
        return found == tables.emit.end() ? unknown : found->second;
    };

    std::vector<std::array<double, 4>> score(n);
    std::vector<std::array<int, 4>> back(n);
    const auto& e0 = emission(0);
    // A word cannot open on middle or end, so those states start at minus infinity and can only be
    // reached through a later transition.
    score[0] = {tables.start[B] + e0[B], minusInfinity, minusInfinity, tables.start[S] + e0[S]};
    back[0] = {B, M, E, S};
    for (std::size_t t = 1; t < n; ++t) {
        const auto& e = emission(t);
        for (int s = 0; s < 4; ++s) {
            // Starting from the first allowed predecessor means that when both candidates are
            // minus infinity, the back pointer still names a legal state.
            int bestState = allowedPredecessors[s][0];
            double best = minusInfinity;
            for (const int p : allowedPredecessors[s]) {
                // Strict comparison keeps the earlier predecessor on a tie; for a begin, an end
                // before it wins over an equal single.
                const double candidate = e[s] + (score[t - 1][p] + tables.trans[p][s]);
                if (candidate > best) {
                    best = candidate;
                    bestState = p;
                }
            }
            score[t][s] = best;
            back[t][s] = bestState;
        }
    }

    std::vector<int> states(n);
    // The last character must close a word, so only end or single may end the path; a tie goes to
    // end.
    states[n - 1] = score[n - 1][S] > score[n - 1][E] ? S : E;
    // The unsigned counter stops at 1, which is safe because n is at least 2 here.
    for (std::size_t t = n - 1; t >= 1; --t)
        states[t - 1] = back[t][states[t]];

    std::vector<std::string> words;
    std::string current;
    for (std::size_t t = 0; t < n; ++t) {
        // A single first flushes anything pending, then stands alone.
        if (states[t] == S) {
            if (!current.empty()) {
                // Never reached (a single follows only an end or a single); kept so no character is lost.
                words.push_back(std::move(current));
                current.clear();
            }
            words.push_back(characters[t]);
        } else {
            current += characters[t];
            // Begin and middle only accumulate, and end closes the word.
            if (states[t] == E) {
                words.push_back(std::move(current));
                current.clear();
            }
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

} // namespace solvane
