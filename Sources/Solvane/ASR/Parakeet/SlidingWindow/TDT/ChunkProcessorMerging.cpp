// The seam merge of neighbouring chunk token streams. Overlapping tokens are paired by a run of matches,
// else by a longest common subsequence, else the streams are cut at the midpoint of the overlap; cuts land
// on splice-safe tokens so that no word is built from pieces of two chunks.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace solvane {

namespace text = foundation::text;

namespace {

constexpr std::string_view wordMarker = "\u2581";

bool startsWord(std::string_view piece) {
    return piece.starts_with(wordMarker) || piece.starts_with(' ');
}

struct IndexedToken {
    std::int64_t index; // position in the whole chunk stream
    TimedToken token;
    double start;
    double end;
};

double startSeconds(const TimedToken& token) {
    return static_cast<double>(token.timestamp) * ChunkProcessor::frameSeconds;
}

bool isSafe(const std::optional<ChunkProcessor::SpliceSafeIds>& safeIds, const TimedToken& token) {
    return safeIds->contains(token.token);
}

void append(std::vector<TimedToken>& out, const std::vector<TimedToken>& from, std::int64_t begin,
            std::int64_t end) {
    begin = std::max<std::int64_t>(0, begin);
    end = std::min(end, static_cast<std::int64_t>(from.size()));
    if (begin < end) out.insert(out.end(), from.begin() + begin, from.begin() + end);
}

std::optional<std::int64_t> wordInitialIndex(const std::vector<TimedToken>& tokens, std::int64_t endingAt,
                                             const ChunkProcessor::SpliceSafeIds& safeIds) {
    for (std::int64_t i = std::min(endingAt, static_cast<std::int64_t>(tokens.size()) - 1); i >= 0; --i)
        if (safeIds.contains(tokens[static_cast<std::size_t>(i)].token)) return i;
    return std::nullopt;
}

// Removes the last word-initial token and everything after it; false (nothing removed) when there is none.
bool popSeamWord(std::vector<TimedToken>& tokens, const ChunkProcessor::SpliceSafeIds& safeIds) {
    for (auto i = static_cast<std::int64_t>(tokens.size()) - 1; i >= 0; --i) {
        if (safeIds.contains(tokens[static_cast<std::size_t>(i)].token)) {
            tokens.erase(tokens.begin() + i, tokens.end());
            return true;
        }
    }
    return false;
}

// `pairs` hold stream positions (left, right), ascending on both sides.
std::vector<TimedToken> mergeUsingMatches(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs,
                                          const std::vector<TimedToken>& left, const std::vector<TimedToken>& right,
                                          const std::optional<ChunkProcessor::SpliceSafeIds>& safeIds) {
    std::vector<TimedToken> result;
    append(result, left, 0, pairs.front().first);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto [a, b] = pairs[k];
        result.push_back(left[static_cast<std::size_t>(a)]);
        if (k + 1 == pairs.size()) break;
        const auto [nextA, nextB] = pairs[k + 1];
        const std::int64_t leftGap = std::max<std::int64_t>(0, nextA - a - 1);
        const std::int64_t rightGap = std::max<std::int64_t>(0, nextB - b - 1);
        if (rightGap > leftGap)
            append(result, right, b + 1, nextB);
        else
            append(result, left, a + 1, nextA);
    }
    const auto [lastA, lastB] = pairs.back();
    const std::int64_t continuation = lastB + 1;
    const auto rightSize = static_cast<std::int64_t>(right.size());
    if (continuation >= rightSize) return result;
    if (!safeIds || isSafe(safeIds, right[static_cast<std::size_t>(continuation)])) {
        append(result, right, continuation, rightSize);
        return result;
    }
    // The right stream goes on inside a word: take that word whole from the right chunk when both sides
    // show where it starts.
    if (const auto wordStart = wordInitialIndex(right, lastB, *safeIds); wordStart && popSeamWord(result, *safeIds)) {
        append(result, right, *wordStart, rightSize);
        return result;
    }
    // Otherwise finish the word from the left chunk and resume the right one at its next word.
    for (std::int64_t i = lastA + 1; i < static_cast<std::int64_t>(left.size()); ++i) {
        if (isSafe(safeIds, left[static_cast<std::size_t>(i)])) break;
        result.push_back(left[static_cast<std::size_t>(i)]);
    }
    std::int64_t resume = continuation;
    while (resume < rightSize && !isSafe(safeIds, right[static_cast<std::size_t>(resume)]))
        ++resume;
    append(result, right, resume < rightSize ? resume : continuation, rightSize);
    return result;
}

std::vector<TimedToken> mergeByMidpoint(const std::vector<TimedToken>& left, const std::vector<TimedToken>& right,
                                        double leftEndTime, double rightStartTime, double frameDuration,
                                        const std::optional<ChunkProcessor::SpliceSafeIds>& safeIds) {
    const double mid = (leftEndTime + rightStartTime) * 0.5;
    const auto cut = [&](const std::vector<TimedToken>& tokens) {
        const auto it = std::find_if(tokens.begin(), tokens.end(), [&](const TimedToken& token) {
            return mid <= frameDuration * static_cast<double>(token.timestamp);
        });
        return static_cast<std::int64_t>(it - tokens.begin());
    };
    const auto leftSize = static_cast<std::int64_t>(left.size());
    const auto rightSize = static_cast<std::int64_t>(right.size());
    std::int64_t i = cut(left);
    std::int64_t j = cut(right);
    if (safeIds) {
        // The left chunk keeps the rest of a word it cut into, up to its next safe token or its end.
        if (i > 0 && i < leftSize) {
            while (i < leftSize && !isSafe(safeIds, left[static_cast<std::size_t>(i)]))
                ++i;
        }
        std::int64_t next = j;
        while (next < rightSize && !isSafe(safeIds, right[static_cast<std::size_t>(next)]))
            ++next;
        if (next < rightSize) j = next;
    }
    std::vector<TimedToken> result;
    append(result, left, 0, i);
    append(result, right, j, rightSize);
    return result;
}

} // namespace

bool ChunkProcessor::isSpliceSafePiece(std::string_view piece) {
    if (piece.empty()) return false;
    if (startsWord(piece)) return true;
    return !text::containsScalar(piece, [](char32_t c) { return !text::isPunctuation(c) && !text::isSymbol(c); });
}

std::optional<ChunkProcessor::SpliceSafeIds> ChunkProcessor::spliceSafeTokenIds(const AsrVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    SpliceSafeIds ids;
    for (const auto& [id, piece] : vocabulary)
        if (isSpliceSafePiece(piece)) ids.insert(id);
    return ids;
}

std::optional<ChunkProcessor::CaseVariantIds>
ChunkProcessor::caseVariantCanonicalIds(const AsrVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::unordered_map<std::string, std::vector<std::int64_t>> groups;
    for (const auto& [id, piece] : vocabulary)
        groups[text::lowercased(piece)].push_back(id);
    CaseVariantIds canonical;
    for (auto& group : groups) {
        const std::string& lower = group.first;
        std::vector<std::int64_t>& ids = group.second;
        if (ids.size() < 2) continue;
        std::sort(ids.begin(), ids.end());
        // The smallest id already written in lower case, else the smallest id. (Named references, not a
        // structured binding: clang refuses to capture those in a lambda when OpenMP is on.)
        const auto lowerCase =
            std::find_if(ids.begin(), ids.end(), [&](std::int64_t id) { return vocabulary.at(id) == lower; });
        const std::int64_t target = lowerCase != ids.end() ? *lowerCase : ids.front();
        for (const std::int64_t id : ids)
            canonical[id] = target;
    }
    if (canonical.empty()) return std::nullopt;
    return canonical;
}

std::vector<TimedToken> ChunkProcessor::mergeChunks(const std::vector<TimedToken>& left,
                                                    const std::vector<TimedToken>& right,
                                                    const std::optional<SpliceSafeIds>& spliceSafeTokenIds,
                                                    const std::optional<CaseVariantIds>& caseVariantIds) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double leftEnd = startSeconds(left.back()) + frameSeconds;
    const double rightStart = startSeconds(right.front());
    // Compared in whole frames: in seconds, rounding makes a left end of frame t + 1 land after a right
    // start at frame t + 1 for many t, and the midpoint cut would then drop the right stream's first token.
    if (left.back().timestamp + 1 <= right.front().timestamp) {
        std::vector<TimedToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    std::vector<IndexedToken> overlapLeft;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double start = startSeconds(left[i]);
        if (start + frameSeconds > rightStart - overlapSeconds)
            overlapLeft.push_back({static_cast<std::int64_t>(i), left[i], start, start + frameSeconds});
    }
    std::vector<IndexedToken> overlapRight;
    for (std::size_t i = 0; i < right.size(); ++i) {
        const double start = startSeconds(right[i]);
        if (start < leftEnd + overlapSeconds)
            overlapRight.push_back({static_cast<std::int64_t>(i), right[i], start, start + frameSeconds});
    }
    if (overlapLeft.size() < 2 || overlapRight.size() < 2)
        return mergeByMidpoint(left, right, leftEnd, rightStart, frameSeconds, spliceSafeTokenIds);

    const bool useVariants = caseVariantIds && !caseVariantIds->empty();
    const double tolerance = overlapSeconds / 2;
    const auto matches = [&](const IndexedToken& l, const IndexedToken& r) {
        bool sameToken = l.token.token == r.token.token;
        if (!sameToken && useVariants) {
            const auto a = caseVariantIds->find(l.token.token);
            const auto b = caseVariantIds->find(r.token.token);
            sameToken = a != caseVariantIds->end() && b != caseVariantIds->end() && a->second == b->second;
        }
        return sameToken && std::abs(l.start - r.start) < tolerance;
    };

    // The longest run of consecutive matching pairs; the first found among equally long ones.
    std::size_t bestLength = 0, bestLeft = 0, bestRight = 0;
    for (std::size_t p = 0; p < overlapLeft.size(); ++p) {
        for (std::size_t q = 0; q < overlapRight.size(); ++q) {
            std::size_t k = 0;
            while (p + k < overlapLeft.size() && q + k < overlapRight.size() &&
                   matches(overlapLeft[p + k], overlapRight[q + k]))
                ++k;
            if (k > bestLength) {
                bestLength = k;
                bestLeft = p;
                bestRight = q;
            }
        }
    }

    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    if (bestLength >= std::max<std::size_t>(1, overlapLeft.size() / 2)) {
        for (std::size_t k = 0; k < bestLength; ++k)
            pairs.emplace_back(overlapLeft[bestLeft + k].index, overlapRight[bestRight + k].index);
    } else {
        for (const auto& match : SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches))
            pairs.emplace_back(overlapLeft[static_cast<std::size_t>(match.leftStartIndex)].index,
                               overlapRight[static_cast<std::size_t>(match.rightStartIndex)].index);
    }
    if (pairs.empty()) return mergeByMidpoint(left, right, leftEnd, rightStart, frameSeconds, spliceSafeTokenIds);
    return mergeUsingMatches(pairs, left, right, spliceSafeTokenIds);
}

std::vector<TimedToken>
ChunkProcessor::mergeChunkStreams(const std::vector<std::vector<TimedToken>>& streams,
                                  const std::optional<SpliceSafeIds>& spliceSafeTokenIds,
                                  const std::optional<CaseVariantIds>& caseVariantIds) const {
    if (streams.empty()) return {};
    std::vector<TimedToken> merged = streams.front();
    // merged[0, frozen) is a head that the next merge cannot touch; frozenMax is its largest timestamp.
    // A merge only reads and rewrites tokens near the seam: those that reach into the right stream's
    // overlap, those after the midpoint cut, and the word a splice may take back. So merging the tail alone
    // gives the same tokens when every head token ends before the overlap window and before the midpoint,
    // and when the tail starts on a splice-safe token (a word never straddles the split, and the cuts that
    // look for the previous or next safe token find it inside the tail). When that does not hold, the whole
    // stream is merged.
    std::size_t frozen = 0;
    std::int64_t frozenMax = 0;
    std::vector<TimedToken> tail;
    for (std::size_t s = 1; s < streams.size(); ++s) {
        const std::vector<TimedToken>& right = streams[s];
        if (right.empty()) continue;
        if (merged.empty()) {
            merged = right;
            frozen = 0;
            continue;
        }
        const double rightStart = startSeconds(right.front());
        const auto beforeOverlap = [&](std::int64_t timestamp) {
            return !(static_cast<double>(timestamp) * frameSeconds + frameSeconds > rightStart - overlapSeconds);
        };
        // Move the head forward over tokens that end before the overlap window, stopping on a safe token.
        std::size_t boundary = frozen;
        std::int64_t boundaryMax = frozenMax;
        std::int64_t runningMax = frozenMax;
        for (std::size_t k = frozen; k + 1 < merged.size(); ++k) {
            const TimedToken& token = merged[k];
            if (!beforeOverlap(token.timestamp)) break;
            runningMax = k == 0 ? token.timestamp : std::max(runningMax, token.timestamp);
            const TimedToken& next = merged[k + 1];
            if (!spliceSafeTokenIds || isSafe(spliceSafeTokenIds, next)) {
                boundary = k + 1;
                boundaryMax = runningMax;
            }
        }
        frozen = boundary;
        frozenMax = boundaryMax;
        if (frozen > 0) {
            const double leftEnd = startSeconds(merged.back()) + frameSeconds;
            const double mid = (leftEnd + rightStart) * 0.5;
            const bool headUntouched = beforeOverlap(frozenMax) &&
                                       mid > frameSeconds * static_cast<double>(frozenMax) &&
                                       (!spliceSafeTokenIds || isSafe(spliceSafeTokenIds, merged[frozen]));
            if (!headUntouched) frozen = 0;
        }
        const auto split = merged.begin() + static_cast<std::ptrdiff_t>(frozen);
        tail.assign(split, merged.end());
        std::vector<TimedToken> joined = mergeChunks(tail, right, spliceSafeTokenIds, caseVariantIds);
        merged.erase(split, merged.end());
        merged.insert(merged.end(), joined.begin(), joined.end());
    }
    return merged;
}

std::vector<TimedToken> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<TimedToken>& tokens,
                                                                   const AsrVocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() <= 1) return tokens;
    const auto maxGap = static_cast<std::int64_t>(std::llround(overlapSeconds / frameSeconds));

    struct Word {
        std::vector<TimedToken> tokens;
        std::string core;
        std::int64_t startTimestamp = 0;
        bool endsSentence = false;
        std::string text; // the pieces joined, each without its word marker
    };
    std::vector<Word> words;
    for (const TimedToken& token : tokens) {
        const auto found = vocabulary.find(token.token);
        const std::string_view piece = found != vocabulary.end() ? std::string_view(found->second) : "";
        if (!startsWord(piece) && !words.empty()) {
            words.back().tokens.push_back(token);
            continue;
        }
        Word word;
        word.tokens.push_back(token);
        word.startTimestamp = token.timestamp;
        words.push_back(std::move(word));
    }
    for (Word& word : words) {
        std::string joined;
        for (std::size_t i = 0; i < word.tokens.size(); ++i) {
            const auto found = vocabulary.find(word.tokens[i].token);
            std::string_view piece = found != vocabulary.end() ? std::string_view(found->second) : "";
            if (piece.starts_with(wordMarker))
                piece.remove_prefix(wordMarker.size());
            else if (piece.starts_with(' '))
                piece.remove_prefix(1);
            joined += piece;
        }
        word.text = std::move(joined);
        word.core = text::trimming(word.text, [](char32_t c) {
            return text::isPunctuation(c) || text::isHorizontalWhitespace(c);
        });
        if (!word.text.empty()) {
            const auto characters = text::graphemeClusters(word.text);
            const std::string& last = characters.back();
            word.endsSentence = last == "." || last == "?" || last == "!" || last == ":";
        }
    }

    std::vector<bool> dropped(words.size(), false);
    std::optional<std::size_t> partner;
    for (std::size_t w = 0; w < words.size(); ++w) {
        const Word& current = words[w];
        if (!partner) {
            partner = w;
            continue;
        }
        const Word& previous = words[*partner];
        if (previous.core.empty() || current.core.empty() || previous.core == current.core) {
            partner = w;
            continue;
        }
        const std::string currentLower = text::lowercased(current.core);
        if (text::lowercased(previous.core) != currentLower) {
            partner = w;
            continue;
        }
        std::size_t offset = 0;
        const char32_t first = text::nextScalar(current.core, offset);
        if (!(text::isLetter(first) || text::isMark(first)) || previous.endsSentence ||
            current.startTimestamp - previous.startTimestamp > maxGap) {
            partner = w;
            continue;
        }
        // One word written twice with different case: keep the lower-case spelling.
        if (current.core != currentLower) {
            dropped[w] = true;
        } else {
            dropped[*partner] = true;
            partner = w;
        }
    }
    std::vector<TimedToken> result;
    for (std::size_t w = 0; w < words.size(); ++w)
        if (!dropped[w]) result.insert(result.end(), words[w].tokens.begin(), words[w].tokens.end());
    return result;
}

} // namespace solvane
