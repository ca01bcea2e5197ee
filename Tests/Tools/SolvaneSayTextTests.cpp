// solvane-say over the same texts with every model family on its tone bundle: a paragraph of 2,000
// characters, numbers, money, a date, clock times, an empty text, only emoji and SSML. Spoken texts exit 0
// with the phonemes (or audio) of their words, texts with nothing to speak exit 2, and the WAV grows with the
// text. Then what each family used to lose: Kokoro's frame cap and vocabulary, Mandarin erhua and digits, and
// words too long for a chunk.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Support/CommandRun.hpp"
#include "Support/ZezedoVezToneVoice.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

namespace {

namespace fs = std::filesystem;

struct Said {
    int status = -1;
    std::string output;   // standard output and standard error
    std::size_t samples = 0; // of the WAV written, 0 when none
};

// Samples in the data chunk of a 16-bit PCM WAV file; 0 when there is no such file.
std::size_t samplesIn(const fs::path& path) {
    const std::string bytes = ondrel::test::contents(path);
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return 0;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) return size / 2;
        at += 8 + size;
    }
    return 0;
}

// `text` as one single-quoted shell word (the texts here hold no single quote).
std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

class SolvaneSayText : public ::testing::Test {
  protected:
    // Runs a command of bin/ (after `env`, variable settings) writing `out`, removed first so that a refusal
    // leaves no samples.
    static Said run(const std::string& command, const fs::path& out, const std::string& env = "CI=true ") {
        if (!out.empty()) fs::remove(out);
        const auto ran =
            ondrel::test::runShellCommand(env + std::string(ONDREL_BIN_DIR) + "/" + command + " 2>&1");
        return {ran.status, ran.output, out.empty() ? 0 : samplesIn(out)};
    }
    fs::path wav(const std::string& name) const { return dir.path() / (name + ".wav"); }

    // The four tone bundles, made once for the suite; each test speaks from its own copy.
    static void SetUpTestSuite() {
        bundles_ = std::make_unique<foundation::ScopedTemporaryDirectory>("solvane-say-text-bundles");
        const fs::path d = bundles_->path();
        for (const std::string& made : {"--family kokoro " + (d / "kokoro").string(),
                                        "--family styletts2 " + (d / "styletts2").string(),
                                        "--family supertonic3 " + (d / "supertonic3").string() + " --duration-scale 0.05",
                                        "--family pocket-tts " + (d / "pocket").string() + " --eos-offset -1000000"}) {
            const Said said = run("make-tone-bundle " + made, {});
            ASSERT_EQ(said.status, 0) << made << ": " << said.output;
        }
    }
    static void TearDownTestSuite() { bundles_.reset(); }

    // Copies the suite's bundle `name` into `to` (merged with what is there, as a second make-tone-bundle run
    // into the same folder would be).
    static void copyBundle(const std::string& name, const fs::path& to) {
        fs::create_directories(to);
        fs::copy(bundles_->path() / name, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    foundation::ScopedTemporaryDirectory dir{"solvane-say-text"};
    static std::unique_ptr<foundation::ScopedTemporaryDirectory> bundles_;
};

std::unique_ptr<foundation::ScopedTemporaryDirectory> SolvaneSayText::bundles_;

// One family: how it speaks a text (with --ssml or not) into `out`; whether its own front end reads numbers,
// money and dates as words (StyleTTS2, and Kokoro English, checked on its phonemes; the other two read
// digits themselves); and how
// much longer the 2,000 characters are than one of their sentences at least (PocketTTS's tone pack speaks
// each chunk of up to 50 tokens for five frames).
struct Family {
    std::string name;
    std::function<Said(const std::string& text, bool ssml, const fs::path& out)> say;
    bool readsNumbers = false;
    std::size_t growth = 40;
};

std::string paragraph() {
    std::string text;
    while (text.size() < 2000)
        text += "Hello world, this is a tone voice. ";
    text.resize(2000);
    return text;
}

TEST_F(SolvaneSayText, EveryFamilySpeaksTheSameTexts) {
    // The four tone bundles. Kokoro and StyleTTS2 read their G2P model and lexicon from the speech cache.
    const fs::path cache = dir.path() / "cache";
    const std::string models = (cache / "solvane" / "Models").string();
    copyBundle("kokoro", models);
    copyBundle("styletts2", models);
    const std::string supertonic = (dir.path() / "supertonic3").string();
    copyBundle("supertonic3", supertonic);
    const std::string pocket = (dir.path() / "pocket").string();
    copyBundle("pocket", pocket);
    const fs::path reference = dir.path() / "reference.wav";
    {
        std::vector<float> samples(4800);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.3f * std::sin(0.02f * float(i));
        const auto bytes = solvane::AudioWAV::data(samples, 24000.0, false);
        std::ofstream(reference, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string env = "XDG_CACHE_HOME=" + cache.string() + " CI=true ";
    const auto flag = [](bool ssml) { return std::string(ssml ? " --ssml" : ""); };
    const Family families[] = {
        {"kokoro",
         [&](const std::string& text, bool ssml, const fs::path& out) {
             return run("solvane-say --model kokoro --compute-units cpu-only" + flag(ssml) + " --out " +
                            out.string() + " " + quoted(text),
                        out, env);
         },
         false},
        {"styletts2",
         [&](const std::string& text, bool ssml, const fs::path& out) {
             return run("solvane-say --model styletts2 --cpu-only --ref " + reference.string() + " --models-dir " +
                            models + flag(ssml) + " --text " + quoted(text) + " --out " + out.string(),
                        out, env);
         },
         true},
        {"supertonic3",
         [&](const std::string& text, bool ssml, const fs::path& out) {
             return run("solvane-say --model supertonic3 --lang en --cpu-only --models-dir " + supertonic +
                            flag(ssml) + " --text " + quoted(text) + " --out " + out.string(),
                        out);
         }},
        {"pocket-tts",
         [&](const std::string& text, bool ssml, const fs::path& out) {
             return run("solvane-say --model pocket-tts --seed 4 --models-dir " + pocket + flag(ssml) +
                            " --text " + quoted(text) + " --out " + out.string(),
                        out);
         },
         false, 10},
    };

    // The short sentence every family speaks first, and SSML that says the same with sub and say-as.
    const std::string sentence = "Hello world, this is voice forty-two.";
    struct Row {
        std::string label;
        std::string text;
        bool ssml;
        std::string words; // what the text says, as plain words; empty for texts not compared
        int status;
    };
    const Row rows[] = {
        {"paragraph", paragraph(), false, "", 0},
        {"numbers, money and a date", "1,000,000 and -5 and the 22nd cost $1,250.75 on 2024-05-01", false,
         "one million and minus five and the twenty second cost one thousand two hundred fifty dollars and "
         "seventy five cents on May first twenty twenty four",
         0},
        {"clock times", "We met at 9:30 and left at 14:05.", false,
         "We met at nine thirty and left at fourteen oh five.", 0},
        {"numbers of every other form", "16:9, 1.2.3, mp3, 9:30-10:15 or 13:00 in the 1990s; -1,000.", false,
         "sixteen nine, one point two point three, m p three, nine thirty to ten fifteen or thirteen hundred "
         "in the nineteen nineties; minus one thousand.",
         0},
        {"empty", "", false, "", 2},
        {"emoji", "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89", false, "", 2},
        {"ssml",
         "<speak>Hello <sub alias=\"world\">wrld</sub>, this is voice <say-as interpret-as=\"cardinal\">42"
         "</say-as>.</speak>",
         true, sentence, 0},
    };
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        const Said spoken = family.say(sentence, false, wav("sentence"));
        ASSERT_EQ(spoken.status, 0) << spoken.output;
        ASSERT_GT(spoken.samples, 0u);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.label);
            // Kokoro's front end is checked on its phonemes below.
            if (family.name == "kokoro" && row.label.starts_with("numbers")) continue;
            const Said said = family.say(row.text, row.ssml, wav("row"));
            ASSERT_EQ(said.status, row.status) << said.output;
            if (row.status != 0) {
                EXPECT_NE(said.output.find("nothing to speak"), std::string::npos) << said.output;
                EXPECT_EQ(said.samples, 0u);
                continue;
            }
            EXPECT_GT(said.samples, 0u);
            // The text is spoken as its words: the same audio, sample for sample.
            if (row.words == sentence) {
                EXPECT_EQ(said.samples, spoken.samples);
            } else if (!row.words.empty() && family.readsNumbers) {
                EXPECT_EQ(said.samples, family.say(row.words, false, wav("words")).samples);
            }
            // 2,000 characters are 57 sentences: nothing is cut, and the audio grows with the text.
            if (row.label == "paragraph") {
                EXPECT_GT(said.samples, family.growth * spoken.samples);
            }
        }
    }

    // Kokoro: the phonemes of the numbers, money and date are those of their words.
    const auto phonemes = [&](const std::string& text) {
        const auto printed = ondrel::test::runShellCommand(env + ONDREL_BIN_DIR +
                                                           "/solvane-say --model kokoro --print-phonemes " +
                                                           quoted(text));
        EXPECT_EQ(printed.status, 0) << printed.output;
        return printed.output;
    };
    for (const Row& row : rows) {
        if (row.label.starts_with("numbers") || row.label == "clock times") {
            EXPECT_EQ(phonemes(row.text), phonemes(row.words)) << row.text;
        }
    }
}

} // namespace

namespace {

// The ids of a Kokoro tone phoneme text, boundaries included.
std::vector<std::int32_t> kokoroIds(const std::string& phonemes) {
    std::vector<std::int32_t> ids{0};
    for (const std::string& c : foundation::text::graphemeClusters(phonemes))
        for (const auto& p : ondrel::test::kokoroToneAlphabet()) {
            if (p.character == c) ids.push_back(p.id);
        }
    ids.push_back(0);
    return ids;
}

std::size_t kokoroSamples(const std::string& phonemes) {
    std::size_t frames = 0;
    for (const std::int32_t f : ondrel::test::kokoroToneFrames(kokoroIds(phonemes)))
        frames += static_cast<std::size_t>(f);
    return frames * ondrel::test::kokoroToneHop;
}

TEST_F(SolvaneSayText, KokoroSpeaksMandarinDigitsAndErhuaAndNamesWhatItCannotSpeak) {
    const fs::path cache = dir.path() / "cache";
    const fs::path models = cache / "solvane" / "Models";
    copyBundle("kokoro", models);
    const std::string env = "XDG_CACHE_HOME=" + cache.string() + " CI=true ";
    const std::string say = "solvane-say --model kokoro --compute-units cpu-only ";

    // Erhua is the suffix 儿 only; digits go through the Mandarin number normaliser; text with no syllable
    // to speak is refused. The five texts in one, each comma ending a run of syllables.
    const std::string mandarin = "2024年，十二，儿子，花儿，22";
    const std::string mandarinPhonemes = "ㄦ4ㄌ应2ㄦ4ㄙㄭ4ㄋ言2,ㄕ十2ㄦ4,ㄦ2ㄗㄭ5,ㄏ穵ㄦ1,ㄦ4ㄕ十2ㄦ4";
    const Said printed = run(say + "--variant mandarin --print-phonemes " + mandarin, {}, env);
    ASSERT_EQ(printed.status, 0) << printed.output;
    EXPECT_EQ(printed.output, mandarinPhonemes + "\n");
    const Said spoken = run(say + "--variant mandarin --out " + wav("zh").string() + " " + mandarin, wav("zh"), env);
    ASSERT_EQ(spoken.status, 0) << spoken.output;
    EXPECT_EQ(spoken.samples, kokoroSamples(mandarinPhonemes));
    // Texts that hold letters or numbers but nothing the variant's front end reads.
    const std::pair<const char*, const char*> nothing[] = {
        {"mandarin", "hello"},
        {"mandarin", "'   '"},
        {"mandarin", "'!?'"},
        {"english", "\xC2\xBD"},
        {"english", "'\xE2\x85\xBB \xC2\xB2'"}, // ½, and the numerals ⅻ ²
        {"english", "'\xD0\x9F\xD1\x80\xD0\xB8!'"}, // a word the G2P model cannot read, and punctuation
    };
    for (const auto& [variant, text] : nothing) {
        const Said refused =
            run(say + "--variant " + variant + " --out " + wav("zh").string() + " " + text, wav("zh"), env);
        EXPECT_EQ(refused.status, 2) << text << ": " << refused.output;
        EXPECT_NE(refused.output.find("nothing to speak"), std::string::npos) << refused.output;
    }

    // A word too long for the frame cap is cut at its middle until each part fits, and spoken whole: every
    // phoneme once, each part between its own two boundary frames of silence (300 samples each).
    for (const std::size_t letters : {400, 600}) {
        const std::string letter(letters, 'a');
        const auto printed =
            ondrel::test::runShellCommand(env + ONDREL_BIN_DIR + "/" + say + "--print-phonemes " + letter);
        ASSERT_EQ(printed.status, 0) << printed.output;
        const std::string phonemes = printed.output.substr(0, printed.output.size() - 1);
        const Said word = run(say + "--out " + wav("word").string() + " " + letter, wav("word"), env);
        ASSERT_EQ(word.status, 0) << word.output;
        ASSERT_GE(word.samples, kokoroSamples(phonemes));
        EXPECT_EQ((word.samples - kokoroSamples(phonemes)) % (2 * ondrel::test::kokoroToneHop), 0u);
    }

    // Phoneme characters the vocabulary lacks are named in a warning; a vocabulary with none fails naming
    // its file.
    const Said partly = run(say + "--phonemes --out " + wav("ph").string() + " 'ab \u00A7'", wav("ph"), env);
    ASSERT_EQ(partly.status, 0) << partly.output;
    EXPECT_NE(partly.output.find("cannot encode \"\u00A7\""), std::string::npos) << partly.output;
    EXPECT_EQ(partly.samples, kokoroSamples("ab "));
    std::vector<fs::path> vocabularies;
    for (const auto& entry : fs::recursive_directory_iterator(models)) {
        if (entry.path().filename() == "vocab.json" && fs::exists(entry.path().parent_path() / "KokoroAlbert.mlmodelc"))
            vocabularies.push_back(entry.path());
    }
    ASSERT_FALSE(vocabularies.empty());
    for (const fs::path& vocabulary : vocabularies)
        std::ofstream(vocabulary) << "{}";
    const Said none = run(say + "--phonemes --out " + wav("ph").string() + " ab", wav("ph"), env);
    EXPECT_EQ(none.status, 1) << none.output;
    EXPECT_NE(none.output.find("vocab.json"), std::string::npos) << none.output;
    EXPECT_EQ(none.samples, 0u);
}

TEST_F(SolvaneSayText, WordsLongerThanAChunkAreSpokenWhole) {
    // Supertonic3: every character of a 700-letter word is spoken, in pieces of a chunk (not the first 128).
    const std::string supertonic = (dir.path() / "supertonic3").string();
    copyBundle("supertonic3", supertonic);
    const auto supertonicSays = [&](std::size_t letters) {
        return run("solvane-say --model supertonic3 --lang en --cpu-only --models-dir " + supertonic + " --text " +
                       std::string(letters, 'a') + " --out " + wav("s3").string(),
                   wav("s3"));
    };
    const Said short3 = supertonicSays(140), long3 = supertonicSays(700);
    ASSERT_EQ(short3.status, 0) << short3.output;
    ASSERT_EQ(long3.status, 0) << long3.output;
    EXPECT_GT(long3.samples, 4 * short3.samples);
    // One character longer than a row (a letter and 1,000 combining marks) is cut between its marks.
    std::string marked = "a";
    for (int i = 0; i < 1000; ++i)
        marked += "\xCC\x81";
    const Said marks = run("solvane-say --model supertonic3 --lang en --cpu-only --models-dir " + supertonic +
                               " --text " + marked + " --out " + wav("s3").string(),
                           wav("s3"));
    ASSERT_EQ(marks.status, 0) << marks.output.substr(0, 400);
    EXPECT_GT(marks.samples, short3.samples);

    // StyleTTS2: the G2P model reads a long word in pieces (not its first 64 phonemes), so 400 letters take
    // four times as long as 100.
    const fs::path cache = dir.path() / "cache";
    const std::string models = (cache / "solvane" / "Models").string();
    copyBundle("styletts2", models);
    const fs::path reference = dir.path() / "reference.wav";
    const auto bytes = solvane::AudioWAV::data(std::vector<float>(4800, 0.2f), 24000.0, false);
    std::ofstream(reference, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto styleSays = [&](const std::string& input) {
        return run("solvane-say --model styletts2 --cpu-only --ref " + reference.string() + " --models-dir " +
                       models + " " + input + " --out " + wav("st").string(),
                   wav("st"), "XDG_CACHE_HOME=" + cache.string() + " CI=true ");
    };
    const Said short2 = styleSays("--text " + std::string(100, 'b')), long2 = styleSays("--text " + std::string(400, 'b'));
    ASSERT_EQ(short2.status, 0) << short2.output;
    ASSERT_EQ(long2.status, 0) << long2.output;
    EXPECT_GT(long2.samples, 3 * short2.samples + short2.samples / 2);
    const Said emojiIpa = styleSays("--ipa '\xF0\x9F\x98\x80'");
    EXPECT_EQ(emojiIpa.status, 2) << emojiIpa.output;
    EXPECT_EQ(emojiIpa.samples, 0u);

    // PocketTTS on the gpu placement and in a session: a 600-letter word fills no cache, it is cut.
    const std::string pocket = (dir.path() / "pocket").string();
    copyBundle("pocket", pocket);
    const std::string pocketSay = "solvane-say --model pocket-tts --placement gpu --seed 4 --models-dir " + pocket;
    const Said hello = run(pocketSay + " --text hello --out " + wav("p1").string(), wav("p1"));
    const Said word = run(pocketSay + " --text " + std::string(600, 'a') + " --out " + wav("p2").string(), wav("p2"));
    ASSERT_EQ(hello.status, 0) << hello.output;
    ASSERT_EQ(word.status, 0) << word.output;
    EXPECT_GT(word.samples, 2 * hello.samples);
    const fs::path lines = dir.path() / "lines.txt";
    std::ofstream(lines) << "hello\n" << std::string(600, 'a') << "\nhello\n";
    const Said session = run(pocketSay + " --session --out " + wav("p3").string() + " < " + lines.string(), wav("p3"));
    ASSERT_EQ(session.status, 0) << session.output;
    EXPECT_EQ(session.samples, 2 * hello.samples + word.samples);
}

} // namespace
