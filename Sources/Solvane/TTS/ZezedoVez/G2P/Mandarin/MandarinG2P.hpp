// Chinese text to the token string the Mandarin Kokoro model reads: numbers in words, punctuation normalised,
// segmentation (user lexicon, phrase dictionary, HMM words of the rest, single characters), polyphones
// resolved by the polyphone model (the dictionary's first reading otherwise), then erhua, tone sandhi and
// bopomofo tokens over every run of syllables between two non-syllable segments. Characters are grapheme
// clusters; lookups by text compare canonically equivalent texts as equal. A built pipeline is immutable but
// for its lexicon; calls on one pipeline may run at once (the polyphone model serialises its own calls).
#pragma once

#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace solvane {

class MandarinG2P {
  public:
    using Syllable = MandarinPinyinNormalizer::Syllable;
    struct Pinyin {
        std::vector<std::string> readings; // tone-mark pinyin, one per syllable
        int hanziCount = 0;
        std::string text{}; // the characters read
        bool operator==(const Pinyin&) const = default;
    };
    struct Syllables {
        std::vector<Syllable> syllables;
        bool operator==(const Syllables&) const = default;
    };
    struct Punctuation {
        std::string text;
        bool operator==(const Punctuation&) const = default;
    };
    struct Literal {
        std::string text;
        bool operator==(const Literal&) const = default;
    };
    struct BopomofoOverride {
        std::string text;
        bool operator==(const BopomofoOverride&) const = default;
    };
    using Segment = std::variant<Pinyin, Syllables, Punctuation, Literal, BopomofoOverride>;
    struct PolyphoneTarget {
        std::size_t segmentIdx = 0; // the one-character pinyin segment to replace
        std::size_t charPos = 0;    // the character's index in the normalised text
        bool operator==(const PolyphoneTarget&) const = default;
    };
    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> polyphoneTargets;
    };

    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<MandarinG2pwModel> g2pw);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

    // Throws ZezedoVezError::inputProcessingFailed "(empty input)" for text that leaves no syllable to speak
    // once numbers are read and the text is normalised (nothing, blanks, Latin words, punctuation, emoji).
    // A failing polyphone model only logs a warning.
    std::string phonemize(std::string_view text) const;

    // Whether some scalar is a CJK ideograph (the unified blocks and extensions, compatibility ideographs,
    // 〇).
    static bool looksLikeHanzi(std::string_view text);
    // Full-width punctuation to ASCII, corner brackets to curly quotes, whitespace runs to one blank,
    // trimmed.
    static std::string normalizeText(std::string_view text);

    SegmentResult segment(const std::vector<std::string>& chars) const;

  private:
    MandarinPinyinDict dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
};

} // namespace solvane
