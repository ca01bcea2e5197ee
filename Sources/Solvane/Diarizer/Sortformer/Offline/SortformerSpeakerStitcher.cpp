/*
 * Lines up the speaker slots of a new window with the global slots over the frames both cover. It
 * sums each global/window slot pair's products into a K×K score, tries every permutation by
 * recursive swaps, and turns the best global-to-window assignment into a window-to-global mapping.
 */
#include "Solvane/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"

#include <functional>
#include <limits>
#include <numeric>
#include <utility>

namespace solvane::SortformerSpeakerStitcher {

std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window,
                                    std::int64_t frames, std::int64_t numSpeakers) {
    const std::int64_t K = numSpeakers, c = frames;
    std::vector<std::int64_t> identity(static_cast<std::size_t>(std::max<std::int64_t>(0, K)));
    std::iota(identity.begin(), identity.end(), 0);
    if (c <= 0 || K <= 0) return identity;
    const auto needed = static_cast<std::size_t>(c * K);
    if (global.size() < needed || window.size() < needed) return identity;

    // score[g][k]: how strongly global slot g and window slot k are active together.
    std::vector<float> score(static_cast<std::size_t>(K * K), 0.0f);
    // Each frame adds global[i][g]·window[i][k] to score[g][k]. Global zeros are skipped because
    // they add nothing.
    for (std::int64_t i = 0; i < c; ++i)
        for (std::int64_t g = 0; g < K; ++g) {
            const float a = global[static_cast<std::size_t>(i * K + g)];
            if (a == 0.0f) continue;
            for (std::int64_t k = 0; k < K; ++k)
                score[static_cast<std::size_t>(g * K + k)] += a * window[static_cast<std::size_t>(i * K + k)];
        }

    std::vector<std::int64_t> p = identity, best = identity;
    float bestScore = std::numeric_limits<float>::lowest();
    // p[g] is the window slot given to global slot g; p[0..depth) is fixed and each later slot is
    // swapped into position depth. That yields all K! leaves (24 for four speakers), and the swap
    // back restores p for the next branch.
    const std::function<void(std::int64_t)> search = [&](std::int64_t depth) {
        if (depth == K) {
            float total = 0.0f;
            for (std::int64_t g = 0; g < K; ++g)
                total += score[static_cast<std::size_t>(g * K + p[static_cast<std::size_t>(g)])];
            if (total > bestScore) {
                bestScore = total;
                best = p;
            }
            return;
        }
        search(depth + 1);
        for (std::int64_t j = depth + 1; j < K; ++j) {
            std::swap(p[static_cast<std::size_t>(depth)], p[static_cast<std::size_t>(j)]);
            search(depth + 1);
            std::swap(p[static_cast<std::size_t>(depth)], p[static_cast<std::size_t>(j)]);
        }
    };
    search(0);

    // best maps global→window; inverting gives window→global. For example, best = {1,0,2,3} gives
    // mapping[1] = 0 and mapping[0] = 1.
    std::vector<std::int64_t> mapping(static_cast<std::size_t>(K));
    for (std::int64_t g = 0; g < K; ++g)
        mapping[static_cast<std::size_t>(best[static_cast<std::size_t>(g)])] = g;
    return mapping;
}

} // namespace solvane::SortformerSpeakerStitcher
