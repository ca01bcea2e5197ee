/*
 * Builds a Kokoro-shaped voice whose seven stage graphs turn each phoneme id into a pure sine
 * tone, so the audio can be checked without a real model. Albert looks up (duration, pitch, level)
 * for each id and zeroes masked tokens. Post-albert divides the duration by speed and passes pitch
 * and level on as two channels. Alignment repeats each token's channels over its frames, prosody
 * splits them into F0 and N, and noise integrates F0 × timbre into a continuous phase. The vocoder
 * then scales that sine by the level held per sample, and the tail passes the result through.
 * kokoroTonesHeard reverses this with Goertzel power to recover one id per token span, and
 * kokoroTonesExpected and kokoroToneFrames predict what it should find.
 */
#include "Support/ZezedoVezToneVoice.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/G2PToneModels.hpp"
#include "Support/MILModelBuilder.hpp"
#include "Support/MandarinAssets.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezVariant.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <set>
#include <stdexcept>

namespace ondrel::test {

namespace fs = std::filesystem;
using solvane::ZezedoVezStage;
using Var = MILModelBuilder::Var;

namespace {

// Width of the style inputs. Only the first style_timbre value is read; the other style inputs are
// declared to match the stage interfaces.
constexpr std::int64_t kStyle = 128;

std::vector<KokoroTonePhoneme> buildAlphabet() {
    // Id 0 is the empty padding entry: duration 1, pitch 0, level 0, so it makes no sound.
    std::vector<KokoroTonePhoneme> alphabet{{"", 0, 1, 0, 0}};
    // Ids are positions in the alphabet. A repeated character keeps its first id and values, so
    // the later lists never move an id.
    const auto add = [&](const std::string& character, float duration, float pitch, float level) {
        for (const KokoroTonePhoneme& p : alphabet) {
            if (p.character == character) return;
        }
        alphabet.push_back({character, static_cast<std::int32_t>(alphabet.size()), duration, pitch, level});
    };
    // The 16 punctuation marks take ids 1 to 16. Each lasts 2 frames at pitch 0 and level 0, so it
    // sounds as silence; 'a' is therefore id 17.
    for (const char* silent :
         {" ", ";", ":", ",", ".", "!", "?", "—", "…", "\"", "(", ")", "“", "”", "/", "'"}) {
        add(silent, 2, 0, 0);
    }
    std::vector<std::string> tones;
    for (char letter = 'a'; letter <= 'z'; ++letter)
        tones.emplace_back(1, letter);
    // Letter-copy phonemes are split into grapheme clusters, so a multi-character phoneme
    // contributes each of its clusters; clusters already present are skipped.
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        for (const std::string& c : foundation::text::graphemeClusters(letterCopyPhoneme(letter)))
            tones.push_back(c);
    }
    tones.emplace_back("ə");
    for (char32_t b = U'ㄅ'; b <= U'ㄩ'; ++b)
        tones.push_back(foundation::text::utf8(b));
    tones.emplace_back("ㄭ");
    for (const std::string& c :
         foundation::text::graphemeClusters("万中为云元十压又外应我文月王瓮用穵要言阳阴12345")) {
        tones.push_back(c);
    }
    // `tone` advances only when a character is actually added, so each new sounding character gets
    // its own pitch, 200 + 40·tone Hz, and durations cycle through 4, 5, 6, 7. For example, 'a' is
    // 200 Hz for 4 frames and 'b' is 240 Hz for 5 frames.
    int tone = 0;
    for (const std::string& character : tones) {
        const std::size_t before = alphabet.size();
        add(character, static_cast<float>(4 + tone % 4), 200.0f + 40.0f * static_cast<float>(tone), 0.5f);
        if (alphabet.size() > before) ++tone;
    }
    return alphabet;
}

// Token, channel and frame inputs fix every dimension except the last, which is open-ended, so one
// bundle accepts any length.
Var tokens(MILModelBuilder& b, const std::string& name, const std::string& dtype) {
    return b.flexibleInput(name, dtype, {1, -1}, {{1, 1}, {1, -1}}, {1, 2});
}

Var channels(MILModelBuilder& b, const std::string& name) {
    return b.flexibleInput(name, "fp16", {1, 2, -1}, {{1, 1}, {2, 2}, {1, -1}}, {1, 2, 2});
}

Var frames(MILModelBuilder& b, const std::string& name, const std::string& dtype) {
    return b.flexibleInput(name, dtype, {1, -1}, {{1, 1}, {1, -1}}, {1, 2});
}

// Each of the [1, F] values of `perFrame` held for kokoroToneHop samples: [1, F x hop].
Var holdForHop(MILModelBuilder& b, const Var& perFrame, const std::string& dtype, const std::string& prefix) {
    // Row-major reshapes around the tile mean each frame's value repeats kokoroToneHop times in a
    // row: [a, b] becomes a…a b…b.
    const Var column =
        b.op("reshape", prefix + "_column", {{"x", perFrame}, {"shape", b.ints({-1, 1})}}, dtype, {-1, 1});
    const Var held = b.op("tile", prefix + "_held", {{"x", column}, {"reps", b.ints({1, kokoroToneHop})}},
                          dtype, {-1, kokoroToneHop});
    return b.op("reshape", prefix + "_samples", {{"x", held}, {"shape", b.ints({1, -1})}}, dtype, {1, -1});
}

void writeAlbert(const fs::path& folder, const KokoroToneOptions& options) {
    const auto& alphabet = kokoroToneAlphabet();
    std::vector<float> table;
    for (const KokoroTonePhoneme& p : alphabet) {
        // Options can override the duration of chosen ids; pitch and level always come from the
        // alphabet.
        const auto override = options.durations.find(p.id);
        table.push_back(override != options.durations.end() ? override->second : p.duration);
        table.push_back(p.pitch);
        table.push_back(p.level);
    }
    MILModelBuilder b;
    const Var ids = tokens(b, "input_ids", "int32");
    const Var mask = tokens(b, "attention_mask", "int32");
    const Var embedding =
        b.constant("embedding", "fp32", {static_cast<std::int64_t>(alphabet.size()), 3}, table, false);
    const Var rows =
        b.op("gather", "rows", {{"x", embedding}, {"indices", ids}, {"axis", b.i(0)}}, "fp32", {1, -1, 3});
    // Multiplying by the mask as floats zeroes all three values of masked tokens, so they get zero
    // duration and silence.
    const Var wide = b.op("cast", "mask_f", {{"x", mask}, {"dtype", b.s("fp32")}}, "fp32", {1, -1});
    const Var column =
        b.op("expand_dims", "mask_col", {{"x", wide}, {"axes", b.ints({2})}}, "fp32", {1, -1, 1});
    b.output(b.op("mul", "bert_dur", {{"x", rows}, {"y", column}}, "fp32", {1, -1, 3}));
    b.write(folder / std::string(bundleName(ZezedoVezStage::albert)));
}

void writePostAlbert(const fs::path& folder, const KokoroToneOptions& options) {
    MILModelBuilder b;
    const Var bert = b.flexibleInput("bert_dur", "fp16", {1, -1, 3}, {{1, 1}, {1, -1}, {3, 3}}, {1, 2, 3});
    // These inputs are declared only to match the stage interface; the graph never reads them.
    tokens(b, "input_ids", "int32");
    b.input("style_s", "fp16", {1, kStyle});
    const Var speed = b.input("speed", "fp16", {1});
    tokens(b, "attention_mask", "int32");
    const Var first =
        b.op("gather", "dur_col",
             {{"x", bert}, {"indices", b.constant("dur_index", "int32", {1}, {0}, true)}, {"axis", b.i(2)}},
             "fp16", {1, -1, 1});
    const Var dur = b.op("reshape", "dur", {{"x", first}, {"shape", b.ints({1, -1})}}, "fp16", {1, -1});
    // The division happens in fp16; kokoroToneFrames reproduces this rounding.
    const Var scaled = b.op("real_div", "scaled", {{"x", dur}, {"y", speed}}, "fp16", {1, -1});
    // The output is named "durations" instead of "duration" when postAlbertWithoutDuration is set.
    b.output(b.op("cast", options.postAlbertWithoutDuration ? "durations" : "duration",
                  {{"x", scaled}, {"dtype", b.s("fp32")}}, "fp32", {1, -1}));
    const Var rest =
        b.op("gather", "pitch_level",
             {{"x", bert}, {"indices", b.constant("pl_index", "int32", {2}, {1, 2}, true)}, {"axis", b.i(2)}},
             "fp16", {1, -1, 2});
    // Transposing gives [1, 2, T]: channel 0 is pitch and channel 1 is level. t_en is an identical
    // copy.
    const Var d = b.op("transpose", "d", {{"x", rest}, {"perm", b.ints({0, 2, 1})}}, "fp16", {1, 2, -1});
    b.output(d);
    b.output(b.op("identity", "t_en", {{"x", d}}, "fp16", {1, 2, -1}));
    b.write(folder / std::string(bundleName(ZezedoVezStage::postAlbert)));
}

void writeAlignment(const fs::path& folder) {
    MILModelBuilder b;
    const Var dur = tokens(b, "pred_dur", "int32");
    const Var d = channels(b, "d");
    const Var tEn = channels(b, "t_en");
    const Var flat = b.op("reshape", "flat", {{"x", dur}, {"shape", b.ints({-1})}}, "int32", {-1});
    // For durations [4, 5]: ends are [4, 9], starts are [0, 4] and the total is 9. Frames 0 to 3
    // belong to token 0 and frames 4 to 8 to token 1; a zero-duration token owns no frame.
    const Var ends = b.op("cumsum", "ends", {{"x", flat}, {"axis", b.i(0)}}, "int32", {-1});
    const Var starts = b.op("sub", "starts", {{"x", ends}, {"y", flat}}, "int32", {-1});
    const Var total = b.op("reduce_sum", "total",
                           {{"x", flat}, {"axes", b.ints({0})}, {"keep_dims", b.b(false)}}, "int32", {});
    const Var range =
        b.op("range_1d", "frames", {{"start", b.i(0)}, {"end", total}, {"step", b.i(1)}}, "int32", {-1});
    const Var row = b.op("expand_dims", "frame_row", {{"x", range}, {"axes", b.ints({0})}}, "int32", {1, -1});
    const Var startCol =
        b.op("expand_dims", "start_col", {{"x", starts}, {"axes", b.ints({1})}}, "int32", {-1, 1});
    const Var endCol = b.op("expand_dims", "end_col", {{"x", ends}, {"axes", b.ints({1})}}, "int32", {-1, 1});
    // alignment[token, frame] is 1 exactly when start ≤ frame < end. Each frame lies in one
    // token's span, so the matmul copies that token's channels into it.
    const Var after = b.op("greater_equal", "after", {{"x", row}, {"y", startCol}}, "bool", {-1, -1});
    const Var before = b.op("less", "before", {{"x", row}, {"y", endCol}}, "bool", {-1, -1});
    const Var inside = b.op("logical_and", "inside", {{"x", after}, {"y", before}}, "bool", {-1, -1});
    const Var alignment =
        b.op("cast", "alignment", {{"x", inside}, {"dtype", b.s("fp16")}}, "fp16", {-1, -1});
    b.output(b.op("matmul", "en", {{"x", d}, {"y", alignment}}, "fp16", {1, 2, -1}));
    b.output(b.op("matmul", "asr", {{"x", tEn}, {"y", alignment}}, "fp16", {1, 2, -1}));
    b.write(folder / std::string(bundleName(ZezedoVezStage::alignment)));
}

void writeProsody(const fs::path& folder) {
    MILModelBuilder b;
    const Var en = channels(b, "en");
    b.input("style_s", "fp16", {1, kStyle});
    // Row 0 of en becomes "F0" (pitch) and row 1 becomes "N" (level), each flattened to [1,
    // frames] and cast to fp32.
    const auto row = [&](const std::string& name, int index) {
        const Var picked =
            b.op("gather", name + "_row",
                 {{"x", en},
                  {"indices", b.constant(name + "_index", "int32", {1}, {static_cast<float>(index)}, true)},
                  {"axis", b.i(1)}},
                 "fp16", {1, 1, -1});
        const Var flat =
            b.op("reshape", name + "_flat", {{"x", picked}, {"shape", b.ints({1, -1})}}, "fp16", {1, -1});
        b.output(b.op("cast", name, {{"x", flat}, {"dtype", b.s("fp32")}}, "fp32", {1, -1}));
    };
    row("F0", 0);
    row("N", 1);
    b.write(folder / std::string(bundleName(ZezedoVezStage::prosody)));
}

void writeNoise(const fs::path& folder) {
    MILModelBuilder b;
    const Var f0 = frames(b, "F0_curve", "fp32");
    const Var timbre = b.input("style_timbre", "fp32", {1, kStyle});
    // The first style_timbre value scales every pitch. kokoroTonesHeard looks for pitch × timbre
    // accordingly.
    const Var factor =
        b.op("slice_by_index", "factor", {{"x", timbre}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 1})}},
             "fp32", {1, 1});
    const Var pitch = b.op("mul", "pitch", {{"x", f0}, {"y", factor}}, "fp32", {1, -1});
    const Var perSample = holdForHop(b, pitch, "fp32", "pitch");
    // Each sample advances the phase by f / sampleRate cycles. The cumsum runs over the whole
    // utterance, so the phase stays continuous across frame and token boundaries.
    const Var step = b.op(
        "mul", "cycles_step",
        {{"x", perSample}, {"y", b.f(1.0f / static_cast<float>(solvane::ZezedoVezConstants::sampleRate))}},
        "fp32", {1, -1});
    const Var cycles = b.op("cumsum", "cycles", {{"x", step}, {"axis", b.i(1)}}, "fp32", {1, -1});
    // Keeping only the fractional cycle holds the sine's argument in [0, 2π), however far the
    // running sum grows.
    const Var whole = b.op("floor", "whole", {{"x", cycles}}, "fp32", {1, -1});
    const Var fraction = b.op("sub", "fraction", {{"x", cycles}, {"y", whole}}, "fp32", {1, -1});
    const Var phase = b.op("mul", "phase", {{"x", fraction}, {"y", b.f(2.0f * std::numbers::pi_v<float>)}},
                           "fp32", {1, -1});
    b.output(b.op("sin", "x_source_0", {{"x", phase}}, "fp32", {1, -1}));
    b.output(b.op("cos", "x_source_1", {{"x", phase}}, "fp32", {1, -1}));
    b.write(folder / std::string(bundleName(ZezedoVezStage::noise)));
}

// Only N_pred and x_source_0 are read; the other inputs are declared to match the interface.
void writeVocoder(const fs::path& folder) {
    MILModelBuilder b;
    channels(b, "asr");
    frames(b, "F0_curve", "fp16");
    const Var level = frames(b, "N_pred", "fp16");
    const Var source = frames(b, "x_source_0", "fp16");
    frames(b, "x_source_1", "fp16");
    b.input("style_timbre", "fp16", {1, kStyle});
    const Var gain = holdForHop(b, level, "fp16", "level");
    // Sounding phonemes have level 0.5, which gives a 0.5-amplitude sine; silent ones and padding
    // give exact zeros.
    const Var voiced = b.op("mul", "voiced", {{"x", source}, {"y", gain}}, "fp16", {1, -1});
    b.output(b.op("cast", "x_pre", {{"x", voiced}, {"dtype", b.s("fp32")}}, "fp32", {1, -1}));
    b.write(folder / std::string(bundleName(ZezedoVezStage::vocoder)));
}

// The tail passes x_pre straight through as "audio".
void writeTail(const fs::path& folder) {
    MILModelBuilder b;
    const Var x = frames(b, "x_pre", "fp32");
    b.output(b.op("identity", "audio", {{"x", x}}, "fp32", {1, -1}));
    b.write(folder / std::string(bundleName(ZezedoVezStage::tail)));
}

void writeFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    ondrel::test::writeFixtureFile(file, content);
}

} // namespace

// Built once on first use; every id after that indexes this same vector.
const std::vector<KokoroTonePhoneme>& kokoroToneAlphabet() {
    static const std::vector<KokoroTonePhoneme> alphabet = buildAlphabet();
    return alphabet;
}

// at() throws std::out_of_range for an id outside the alphabet.
const KokoroTonePhoneme& kokoroTonePhoneme(std::int32_t id) {
    return kokoroToneAlphabet().at(static_cast<std::size_t>(id));
}

std::string kokoroToneVocabJson() {
    foundation::OrderedJson json = foundation::OrderedJson::object();
    for (const KokoroTonePhoneme& p : kokoroToneAlphabet()) {
        // The padding entry has no character, so it is left out. Keys follow id order because the
        // JSON object keeps insertion order.
        if (!p.character.empty()) json[p.character] = p.id;
    }
    return json.dump();
}

void writeKokoroToneStage(const fs::path& folder, ZezedoVezStage stage, const KokoroToneOptions& options) {
    fs::create_directories(folder);
    switch (stage) {
    case ZezedoVezStage::albert:
        writeAlbert(folder, options);
        break;
    case ZezedoVezStage::postAlbert:
        writePostAlbert(folder, options);
        break;
    case ZezedoVezStage::alignment:
        writeAlignment(folder);
        break;
    case ZezedoVezStage::prosody:
        writeProsody(folder);
        break;
    case ZezedoVezStage::noise:
        writeNoise(folder);
        break;
    case ZezedoVezStage::vocoder:
        writeVocoder(folder);
        break;
    case ZezedoVezStage::tail:
        writeTail(folder);
        break;
    }
}

void writeKokoroToneStages(const fs::path& folder, const KokoroToneOptions& options) {
    for (const ZezedoVezStage stage : solvane::allZezedoVezStages)
        writeKokoroToneStage(folder, stage, options);
}

std::string kokoroToneVoicePackBytes(float timbre) {
    namespace K = solvane::ZezedoVezConstants;
    std::vector<float> values(static_cast<std::size_t>(K::voicePackRows * K::voicePackCols));
    for (int row = 0; row < K::voicePackRows; ++row) {
        for (int col = 0; col < K::voicePackCols; ++col) {
            // Column 0 of every row holds the timbre. Other columns hold 0.001·(col − row mod 7),
            // so rows repeat with period 7: row 0, col 1 is 0.001 and row 1, col 1 is 0.
            values[static_cast<std::size_t>(row * K::voicePackCols + col)] =
                col == 0 ? timbre : 0.001f * static_cast<float>(col - row % 7);
        }
    }
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// af_sky gets timbre 1.5, so its tones sound 1.5 times higher; every other voice gets 1.0.
float kokoroToneTimbre(std::string_view voice) {
    return voice == "af_sky" ? 1.5f : 1.0f;
}

std::string kokoroToneLexiconJson() {
    return R"({"lower": {"hello": ["h", "ə", "l", "o"]}, )"
           R"("caseSensitive": {"A": ["e", "ɪ"], "I": ["a", "ɪ"], "S": ["ɛ", "s"], "U": ["j", "u"]}})";
}

// Every variant folder gets the same seven stages and vocabulary plus its own voice pack. The
// Mandarin folder also gets the dictionary assets, and the shared Kokoro folder gets the
// letter-copy G2P and the lexicon.
void writeKokoroToneVoice(const fs::path& modelsRoot) {
    using solvane::ZezedoVezVariant;
    for (const ZezedoVezVariant variant : solvane::allZezedoVezVariants) {
        const fs::path folder = modelsRoot / solvane::folderName(solvane::repo(variant));
        writeKokoroToneStages(folder);
        writeFile(folder / "vocab.json", kokoroToneVocabJson());
        switch (variant) {
        case ZezedoVezVariant::english:
            writeFile(folder / "af_heart.bin", kokoroToneVoicePackBytes(kokoroToneTimbre("af_heart")));
            writeFile(folder / "af_sky.bin", kokoroToneVoicePackBytes(kokoroToneTimbre("af_sky")));
            break;
        case ZezedoVezVariant::mandarin:
            writeFile(folder / "voices" / "zf_001.bin", kokoroToneVoicePackBytes(kokoroToneTimbre("zf_001")));
            writeMandarinAssets(folder);
            break;
        case ZezedoVezVariant::japanese:
            writeFile(folder / "voices" / "jf_alpha.bin",
                      kokoroToneVoicePackBytes(kokoroToneTimbre("jf_alpha")));
            break;
        }
    }
    const fs::path kokoro = modelsRoot / solvane::folderName(solvane::Repo::kokoro);
    writeLetterCopyG2P(kokoro);
    writeFile(kokoro / "us_lexicon_cache.json", kokoroToneLexiconJson());
}

namespace {

// Goertzel recurrence over [begin, end): the returned value is the squared magnitude of the
// signal's component at `frequency`.
double goertzelPower(const std::vector<float>& x, std::size_t begin, std::size_t end, double frequency) {
    const double w = 2.0 * std::numbers::pi * frequency / solvane::ZezedoVezConstants::sampleRate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double s0 = x[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

} // namespace

std::vector<std::int32_t> kokoroTonesHeard(const std::vector<float>& samples,
                                           const std::vector<std::int32_t>& frames, float timbre) {
    std::vector<std::int32_t> heard;
    std::size_t begin = 0;
    for (const std::int32_t count : frames) {
        // Each span is count × hop samples, starting where the previous one ended, and clipped to
        // the end of the samples.
        const std::size_t end =
            std::min(samples.size(), begin + static_cast<std::size_t>(count) * kokoroToneHop);
        double energy = 0;
        for (std::size_t i = begin; i < end; ++i)
            energy += static_cast<double>(samples[i]) * samples[i];
        std::int32_t best = -1;
        // A span counts as sounding only if its mean square is above 1e-3. A 0.5-amplitude sine
        // gives 0.125, while quieter or silent spans give −1.
        if (energy > 1e-3 * static_cast<double>(end - begin)) {
            double bestPower = -1;
            for (const KokoroTonePhoneme& p : kokoroToneAlphabet()) {
                // Zero-pitch entries are never candidates. Sounding entries all have distinct
                // pitches, and with the strict > a tie goes to the lower id.
                if (p.pitch <= 0) continue;
                const double power = goertzelPower(samples, begin, end, p.pitch * timbre);
                if (power > bestPower) {
                    bestPower = power;
                    best = p.id;
                }
            }
        }
        heard.push_back(best);
        begin = end;
    }
    return heard;
}

// Silent ids are expected to come back as −1, matching what kokoroTonesHeard reports for quiet
// spans.
std::vector<std::int32_t> kokoroTonesExpected(const std::vector<std::int32_t>& ids) {
    std::vector<std::int32_t> expected;
    for (const std::int32_t id : ids)
        expected.push_back(kokoroTonePhoneme(id).pitch > 0 ? id : -1);
    return expected;
}

std::vector<std::int32_t> kokoroToneFrames(const std::vector<std::int32_t>& ids, float speed) {
    std::vector<std::int32_t> frames;
    for (const std::int32_t id : ids) {
        // Speed and the quotient are both rounded to fp16, as the post-albert graph does. For
        // duration 5 at speed 1.3: fp16(1.3) ≈ 1.2998, 5 / 1.2998 ≈ 3.847, which rounds to 4
        // frames.
        const auto halfSpeed = static_cast<float>(static_cast<_Float16>(speed));
        const float value =
            static_cast<float>(static_cast<_Float16>(kokoroTonePhoneme(id).duration / halfSpeed));
        // Any result below one frame is raised to 1.
        frames.push_back(std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(value))));
    }
    return frames;
}

void writeKokoroToneVoiceCommand(const fs::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    // Takes no options; finish() is called with nothing read.
    read.finish();
    writeKokoroToneVoice(folder);
    std::printf(
        "Wrote the Kokoro tone voice (english, mandarin and japanese model folders, the Kokoro G2P and "
        "lexicon folder) to %s\n",
        folder.c_str());
}

} // namespace ondrel::test
