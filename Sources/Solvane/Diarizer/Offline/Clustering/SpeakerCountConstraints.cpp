/*
 * Turns optional count requests into consistent bounds. An exact count sets both bounds, and
 * missing bounds default to 1 and to the number of embeddings. Both bounds are capped at the
 * embeddings and raised to at least 1, and a minimum still above the maximum is lowered to it.
 */
#include "Solvane/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include "Solvane/Shared/AppLogger.hpp"

#include <algorithm>
#include <string>

namespace solvane {
namespace {

const AppLogger& logger() {
    static const AppLogger log("SpeakerCountConstraints"); // made once, also under concurrent first use
    return log;
}

} // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    // An exact count overrides minSpeakers and maxSpeakers whenever it is given.
    const std::int64_t lowerRequest = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
    const std::int64_t upperRequest = numSpeakers ? *numSpeakers : maxSpeakers.value_or(numEmbeddings);
    // More speakers than embeddings cannot be found: asking for them is capped, and the caller told so (a
    // maximum above them says nothing more than the embeddings do).
    const char* const asked = numSpeakers ? "numSpeakers" : "minSpeakers";
    if (lowerRequest > numEmbeddings && (numSpeakers || minSpeakers))
        logger().warning(std::string(asked) + " (" + std::to_string(lowerRequest) + ") exceeds the " +
                         std::to_string(numEmbeddings) + " speaker embeddings; capping it at " +
                         std::to_string(std::max<std::int64_t>(numEmbeddings, 1)));
    // Example with 3 embeddings and minSpeakers 5: the warning fires, both bounds become 3 and
    // numSpeakers is set to 3. With 0 embeddings and no requests, both bounds come out as 1.
    const std::int64_t lower = std::min(lowerRequest, numEmbeddings);
    const std::int64_t upper = std::min(upperRequest, numEmbeddings);
    SpeakerCountConstraints c;
    c.minSpeakers = std::max<std::int64_t>(lower, 1);
    c.maxSpeakers = std::max<std::int64_t>(upper, 1);
    // Compares the capped minimum before it is raised to 1. With 10 embeddings, a minimum of 4 and
    // a maximum of 2 give bounds [2, 2].
    if (lower > c.maxSpeakers) {
        logger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" +
                         std::to_string(c.maxSpeakers) + "); clamping minSpeakers to " +
                         std::to_string(c.maxSpeakers));
        c.minSpeakers = c.maxSpeakers;
    }
    // Equal bounds fill numSpeakers even when only a minimum and a maximum were asked for.
    if (c.minSpeakers == c.maxSpeakers) c.numSpeakers = c.minSpeakers;
    logger().debug(
        "Resolved constraints: numSpeakers=" + (c.numSpeakers ? std::to_string(*c.numSpeakers) : "nil") +
        ", min=" + std::to_string(c.minSpeakers) + ", max=" + std::to_string(c.maxSpeakers));
    return c;
}

} // namespace solvane
