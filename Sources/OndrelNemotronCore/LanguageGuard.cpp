#include "OndrelNemotronCore/LanguageGuard.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <unordered_set>

namespace ondrel_nemotron {

std::string_view rawValue(OpeningRepairReason reason) {
    return reason == OpeningRepairReason::englishInDevanagari ? "englishInDevanagari" : "unsupportedScript";
}

std::optional<OpeningRepairReason> OpeningRepairReasonFromRawValue(std::string_view raw) {
    if (raw == "englishInDevanagari") return OpeningRepairReason::englishInDevanagari;
    if (raw == "unsupportedScript") return OpeningRepairReason::unsupportedScript;
    return std::nullopt;
}

namespace LanguageGuard {

namespace {

using WordSet = std::unordered_set<std::string>;

// Calls `visit` with every scalar of the UTF-8 text (malformed bytes as U+FFFD) until it returns true.
template <typename Visit> bool anyScalar(std::string_view text, Visit visit) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) c = 0xFFFD;
        if (visit(c)) return true;
    }
    return false;
}

bool isDevanagariScalar(UChar32 c) { return c >= 0x0900 && c <= 0x097F; }

bool isSupportedScalar(UChar32 c) {
    return c <= 0x007F || (c >= 0x00C0 && c <= 0x024F) || isDevanagariScalar(c) || (c >= 0x1E00 && c <= 0x1EFF);
}

bool isLetterOrMark(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString normalized = normalizer->normalize(fromUtf8(text), status);
    return U_SUCCESS(status) ? toUtf8(normalized) : std::string(text);
}

WordSet makeSet(const std::vector<std::string_view>& list) {
    WordSet set;
    for (auto word : list) set.emplace(word);
    return set;
}

// Membership by canonical equivalence: the lists are NFC, so the piece is compared in NFC.
bool contains(const WordSet& set, std::string_view word) { return set.count(nfc(word)) != 0; }

const WordSet& hindiFunctionWords() {
    static const WordSet set = makeSet(hindiFunctionWordList());
    return set;
}
const WordSet& englishFunctionWordsInDevanagari() {
    static const WordSet set = makeSet(englishFunctionWordInDevanagariList());
    return set;
}
const WordSet& englishFunctionWords() {
    static const WordSet set = makeSet(englishFunctionWordList());
    return set;
}

// The text's extended grapheme clusters, as UTF-8.
std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> clusters;
    const icu::UnicodeString unicode = fromUtf8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return clusters;
    it->setText(unicode);
    for (std::int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next())
        clusters.push_back(toUtf8(unicode.tempSubStringBetween(start, end)));
    return clusters;
}

UChar32 firstScalar(std::string_view text) {
    UChar32 first = -1;
    anyScalar(text, [&](UChar32 c) { return first = c, true; });
    return first;
}

// Full lower-casing, then punctuation (P) and symbols (S) trimmed from both ends.
std::string lowerAndTrimPunctuation(std::string_view piece) {
    icu::UnicodeString text = fromUtf8(piece);
    text.toLower(icu::Locale::getRoot());
    auto trimmed = [](UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_P_MASK | U_GC_S_MASK)) != 0; };
    std::int32_t start = 0, end = text.length();
    while (start < end && trimmed(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        const std::int32_t previous = text.moveIndex32(end, -1);
        if (!trimmed(text.char32At(previous))) break;
        end = previous;
    }
    return toUtf8(text.tempSubStringBetween(start, end));
}

bool isTagSpace(UChar32 c) {
    return (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0 || (c >= 0x0A && c <= 0x0D) || c == 0x85;
}

} // namespace

bool hasLatin(std::string_view text) {
    return anyScalar(text, [](UChar32 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

bool hasDevanagari(std::string_view text) { return anyScalar(text, isDevanagariScalar); }

bool containsUnsupportedScript(std::string_view text) {
    return anyScalar(text, [](UChar32 c) {
        if (isSupportedScalar(c)) return false;
        return isLetterOrMark(c) || c == 0x00A1 || c == 0x00BF;
    });
}

std::vector<std::string> devanagariWords(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (const auto& cluster : graphemeClusters(text)) {
        if (hasDevanagari(cluster)) {
            current += cluster;
        } else if (!current.empty()) {
            pieces.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (const auto& cluster : graphemeClusters(text)) {
        if (u_hasBinaryProperty(firstScalar(cluster), UCHAR_WHITE_SPACE)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current += cluster;
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::optional<OpeningRepairReason> openingRepairReason(std::string_view text) {
    if (containsUnsupportedScript(text)) return OpeningRepairReason::unsupportedScript;
    const auto pieces = devanagariWords(text);
    if (pieces.size() < 4) return std::nullopt;
    std::size_t hindi = 0, english = 0;
    for (const auto& piece : pieces) {
        if (contains(hindiFunctionWords(), piece)) ++hindi;
        if (contains(englishFunctionWordsInDevanagari(), piece)) ++english;
    }
    if ((hindi == 0 && english > 1) || (english > 2 && hindi < 2)) return OpeningRepairReason::englishInDevanagari;
    return std::nullopt;
}

bool hasEnoughOpeningAudio(OpeningRepairReason reason, std::int64_t frameCount, double sampleRate) {
    if (reason == OpeningRepairReason::englishInDevanagari) return true;
    if (!(sampleRate > 0)) return false;
    const auto threshold = static_cast<std::int64_t>(sampleRate * unsupportedScriptDecisionSeconds);
    return frameCount >= threshold;
}

bool shouldKeepEnglishRepair(std::string_view primary, std::string_view candidate, OpeningRepairReason reason) {
    if (reason == OpeningRepairReason::englishInDevanagari && (!hasDevanagari(primary) || hasLatin(primary)))
        return false;
    if (candidate.empty() || hasDevanagari(candidate) || containsUnsupportedScript(candidate)) return false;
    const std::size_t primaryWords = words(primary).size();
    std::vector<std::string> mapped;
    for (const auto& piece : words(candidate)) mapped.push_back(lowerAndTrimPunctuation(piece));
    const std::size_t candidateWords = mapped.size();
    if (candidateWords <= 2) return false;
    if (primaryWords != 0 && 2 * candidateWords < primaryWords) return false;
    for (const auto& word : mapped)
        if (contains(englishFunctionWords(), word)) return true;
    return false;
}

bool isUnsupportedLanguageTag(const std::optional<std::string>& tag, const std::set<std::string>& allowedLanguageRoots) {
    if (!tag) return false;
    icu::UnicodeString text = fromUtf8(*tag);
    std::int32_t start = 0, end = text.length();
    while (start < end && isTagSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start && isTagSpace(text.char32At(text.moveIndex32(end, -1)))) end = text.moveIndex32(end, -1);
    icu::UnicodeString trimmed(text, start, end - start);
    trimmed.toLower(icu::Locale::getRoot());
    const std::string lowered = toUtf8(trimmed);
    if (lowered.empty()) return false;
    const std::size_t rootStart = lowered.find_first_not_of('-');
    if (rootStart == std::string::npos) return false; // hyphens alone: no root
    const std::string root = lowered.substr(rootStart, lowered.find('-', rootStart) - rootStart);
    return allowedLanguageRoots.count(root) == 0;
}

} // namespace LanguageGuard

} // namespace ondrel_nemotron
