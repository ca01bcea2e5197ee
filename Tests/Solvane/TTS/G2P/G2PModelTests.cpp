// The English G2P model through the real runtime on the letter-copy models: the greedy loop, the vocabulary's
// quirks, and loading failures with and without $CI.
#include "Solvane/TTS/G2P/G2PCacheFixture.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Solvane/TTS/G2P/G2PModel.hpp"
#include "Support/G2PToneModels.hpp"
#include "Support/LogCapture.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using ondrel::test::letterCopyPhoneme;
using Level = AppLogger::Level;

// Fixture built on the shared G2P cache test, whose kokoroFolder, write, tmp and setCI the tests
// use; each test gets a fresh G2PModel that is built before its files exist and loads at its first
// call.
class G2PModelTest : public ondrel::test::G2PCacheTest {
  protected:
    // Expected output for a word whose letters the vocabulary all knows: each character mapped
    // through letterCopyPhoneme, in order, so "cat" gives three entries.
    static Strings letters(const std::string& word) {
        Strings out;
        for (const char c : word)
            out.push_back(letterCopyPhoneme(c));
        return out;
    }
    // The model is constructed before any test writes the model files, so loading happens at the
    // first phonemize or ensureModelsAvailable call, not here.
    G2PModel model;
};

// The letter-copy models hand back each letter's phoneme; the first call also logs the vocabulary
// counts and the model load at info level.
TEST_F(G2PModelTest, LettersBecomeTheirPhonemesThroughTheGreedyLoop) {
    ondrel::test::writeLetterCopyG2P(kokoroFolder());
    ondrel::test::LogCapture log;
    EXPECT_EQ(model.phonemize("cat"), (Strings{"k", "æ", "t"}));
    EXPECT_TRUE(log.contains(Level::info, "Loaded G2P vocab (26 graphemes, 26 phonemes)"));
    EXPECT_TRUE(log.contains(Level::info, "Loaded G2P CoreML models"));
    // Every captured message must carry the first one's subsystem and the category "G2PModel", so
    // all logging of a load and a prediction goes through one logger.
    for (const auto& message : log.messages()) {
        EXPECT_EQ(message.subsystem, log.messages().front().subsystem);
        EXPECT_EQ(message.category, "G2PModel");
    }

    // Characters the vocabulary lacks run as the unknown id, which the table answers with itself: they
    // vanish.
    EXPECT_EQ(model.phonemize("c?a!t"), letters("cat"));
    // The empty word runs the encoder on [bos, eos]: the first step reads the end row and stops.
    EXPECT_EQ(model.phonemize(""), std::nullopt);
    // A word made only of unknown characters leaves nothing after they vanish, so it ends the same
    // way as the empty word: no result.
    EXPECT_EQ(model.phonemize("?"), std::nullopt);
    // All 26 letters round-trip, matching the 26 graphemes and 26 phonemes the load logged.
    EXPECT_EQ(model.phonemize("abcdefghijklmnopqrstuvwxyz"), letters("abcdefghijklmnopqrstuvwxyz"));
}

// With neverEnds the decoder never produces the end id, so only the step cap stops the greedy
// loop: 3 copied letters of "cat" plus 61 repeats of the phoneme for 'a' make 64.
TEST_F(G2PModelTest, ADecoderThatNeverEndsStopsAfter64Tokens) {
    ondrel::test::writeLetterCopyG2P(kokoroFolder(), {.neverEnds = true});
    const auto tokens = model.phonemize("cat");
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->size(), 64u);
    // The first three tokens are still the copied word; the cap does not cut into the real output.
    EXPECT_EQ(Strings(tokens->begin(), tokens->begin() + 3), letters("cat"));
    EXPECT_EQ(Strings(tokens->begin() + 3, tokens->end()), Strings(61, letterCopyPhoneme('a')));
}

// Moves bos, eos and unk to 5, 6 and 7, then edits the written vocabulary JSON by hand to add keys
// the loader must ignore or must parse leniently.
TEST_F(G2PModelTest, VocabularyQuirks) {
    // Special ids moved (the graph follows them); a two-character grapheme key, a signed phoneme key and one
    // with a letter in it.
    ondrel::test::LetterCopyG2POptions options{.bos = 5, .eos = 6, .unk = 7};
    // The models are written with the same moved ids, so the graph and the vocabulary agree on
    // them.
    ondrel::test::writeLetterCopyG2P(kokoroFolder(), options);
    auto json = foundation::Json::parse(ondrel::test::letterCopyVocabularyJson(options));
    // "cat" still yields K first below, so graphemes are looked up one character at a time and
    // longer keys never match.
    json["grapheme_to_id"]["ca"] = 14; // would read "ca" as "e"
    // An empty grapheme key is accepted in the file and changes no result below.
    json["grapheme_to_id"][""] = 14;
    // Dropping "12" and adding "+12" shows, through the K for 'c', that a signed key is read as
    // the number 12.
    json["id_to_phoneme"].erase("12");
    json["id_to_phoneme"]["+12"] = "K";
    // With 19 gone and "19x" not parsed as a number, the id 19 that 'j' runs as has no phoneme.
    json["id_to_phoneme"].erase("19");
    json["id_to_phoneme"]["19x"] = "never"; // not read as 19
    write(kokoroFolder() / "g2p_vocab.json", json.dump());
    EXPECT_EQ(model.phonemize("cat"), (Strings{"K", "æ", "t"}));
    // The "?" runs as the moved unknown id 7, which the copy table answers with 7; 7 has no
    // phoneme, so only c and t remain.
    EXPECT_EQ(model.phonemize("c?t"), (Strings{"K", "t"})); // "?" ran as 7, which the table answers with 7
    EXPECT_EQ(model.phonemize("jet"), (Strings{"ɛ", "t"})); // 19 has no phoneme now: it vanishes
}

// Each structurally wrong vocabulary fails with vocabLoadFailed and one fixed message, while text
// that is not JSON at all surfaces the JSON library's ParseError unwrapped.
TEST_F(G2PModelTest, MalformedVocabularies) {
    // Writes the models without a vocabulary, so each case's file is the only vocabulary the model
    // reads.
    ondrel::test::writeLetterCopyG2P(kokoroFolder(), {.vocabulary = false});
    const std::vector<std::pair<const char*, std::string>> cases{
        {"array", "[1, 2]"},
        {"no graphemes", R"({"id_to_phoneme": {}})"},
        {"no phonemes", R"({"grapheme_to_id": {}})"},
        {"fractional id", R"({"grapheme_to_id": {"a": 1.5}, "id_to_phoneme": {}})"},
        {"string id", R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})"},
        {"number phoneme", R"({"grapheme_to_id": {}, "id_to_phoneme": {"1": 2}})"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        write(kokoroFolder() / "g2p_vocab.json", text);
        try {
            // A failed load leaves the model unloaded, so every iteration reads the file just
            // written instead of keeping an earlier result.
            model.ensureModelsAvailable();
            ADD_FAILURE() << "loaded";
        } catch (const G2PModel::G2PModelError& error) {
            EXPECT_EQ(error.kind(), G2PModel::G2PModelError::Kind::vocabLoadFailed);
            EXPECT_STREQ(error.what(), "Failed to load G2P g2p_vocab.json: invalid JSON structure");
        }
    }
    // A lone opening brace is truncated JSON, which fails in the parser before any structure
    // check.
    write(kokoroFolder() / "g2p_vocab.json", "{");
    EXPECT_THROW(model.ensureModelsAvailable(), foundation::json::ParseError);
}

// With no files at all: under CI phonemize only warns and returns nothing, yet
// ensureModelsAvailable still throws; without CI both entry points throw vocabLoadFailed naming
// the vocabulary's full path, so the vocabulary is checked before the models.
TEST_F(G2PModelTest, MissingFilesWithAndWithoutCI) {
    const std::string path = (kokoroFolder() / "g2p_vocab.json").string();
    const std::string message = "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + path;

    setCI(true);
    {
        ondrel::test::LogCapture log;
        EXPECT_EQ(model.phonemize("cat"), std::nullopt);
        // The warning names the word and is the only warning logged.
        EXPECT_EQ(log.lines(Level::warning), Strings{"G2P unavailable in CI, returning nil for word: cat"});
    }
    // The CI leniency belongs to phonemize alone; the explicit load check still throws.
    EXPECT_THROW(model.ensureModelsAvailable(), G2PModel::G2PModelError);

    setCI(false);
    for (const bool direct : {false, true}) {
        try {
            // The cast gives both arms of the conditional type void; each entry point must raise
            // the same kind and message.
            direct ? model.ensureModelsAvailable() : static_cast<void>(model.phonemize("cat"));
            ADD_FAILURE() << "no error";
        } catch (const G2PModel::G2PModelError& error) {
            EXPECT_EQ(error.kind(), G2PModel::G2PModelError::Kind::vocabLoadFailed);
            EXPECT_EQ(error.what(), message);
        }
    }
}

// When the decoder folder is missing the load fails with modelLoadFailed naming the decoder path;
// after it is restored, the next call loads everything again, the vocabulary included.
TEST_F(G2PModelTest, AMissingDecoderIsLoadedWholeOnTheNextCall) {
    ondrel::test::writeLetterCopyG2P(kokoroFolder());
    const fs::path decoder = kokoroFolder() / "G2PDecoder.mlmodelc";
    const fs::path aside = tmp.path() / "aside.mlmodelc";
    // Moving the decoder under tmp, outside kokoroFolder, hides it from the model while keeping it
    // to restore later.
    fs::rename(decoder, aside);
    try {
        model.ensureModelsAvailable();
        ADD_FAILURE() << "loaded";
    } catch (const G2PModel::G2PModelError& error) {
        EXPECT_EQ(error.kind(), G2PModel::G2PModelError::Kind::modelLoadFailed);
        EXPECT_EQ(error.what(),
                  "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " + decoder.string());
    }

    // The vocabulary changes meanwhile: the next call reads it again along with the models.
    auto json = foundation::Json::parse(ondrel::test::letterCopyVocabularyJson());
    // Gives id 12 a new phoneme, so the K in the result proves the vocabulary was read again
    // rather than kept from the failed attempt.
    json["id_to_phoneme"]["12"] = "K";
    write(kokoroFolder() / "g2p_vocab.json", json.dump());
    fs::rename(aside, decoder);
    ondrel::test::LogCapture log;
    EXPECT_EQ(model.phonemize("cat"), (Strings{"K", "æ", "t"}));
    EXPECT_TRUE(log.contains("Loaded G2P vocab"));
}

// A failure while predicting, unlike missing files, reaches the caller even under CI, with the
// encoderPredictionFailed kind.
TEST_F(G2PModelTest, APredictionFailureIsThrownEvenUnderCI) {
    ondrel::test::writeLetterCopyG2P(kokoroFolder());
    // An encoder whose output has another name.
    auto text = [&] {
        std::ifstream in(kokoroFolder() / "G2PEncoder.mlmodelc" / "model.mil");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The replacement is also 21 characters and does not contain the searched name, so resuming
    // the search at the same position moves on to the next occurrence and cannot loop.
    for (std::size_t at = text.find("encoder_hidden_states"); at != std::string::npos;
         at = text.find("encoder_hidden_states", at))
        text.replace(at, 21, "hidden_states_renamed");
    write(kokoroFolder() / "G2PEncoder.mlmodelc" / "model.mil", text);
    auto metadata = [&] {
        std::ifstream in(kokoroFolder() / "G2PEncoder.mlmodelc" / "metadata.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    for (std::size_t at = metadata.find("encoder_hidden_states"); at != std::string::npos;
         at = metadata.find("encoder_hidden_states", at))
        metadata.replace(at, 21, "hidden_states_renamed");
    // Renaming in both model.mil and metadata.json keeps the encoder loadable, so the failure
    // comes only at prediction when the expected output name is absent.
    write(kokoroFolder() / "G2PEncoder.mlmodelc" / "metadata.json", metadata);
    setCI(true);
    try {
        model.phonemize("cat");
        ADD_FAILURE() << "no error";
    } catch (const G2PModel::G2PModelError& error) {
        EXPECT_EQ(error.kind(), G2PModel::G2PModelError::Kind::encoderPredictionFailed);
        EXPECT_STREQ(error.what(), "G2P encoder prediction failed.");
    }
}

} // namespace
} // namespace solvane
