// The tone voice: a complete set of the seven Kokoro stage models, hand-built so that each phoneme
// character is a tone, with its vocabulary, voice packs and (in a whole models root) the Mandarin assets and
// the English G2P and lexicon files.
//
// Every vocabulary character k has an embedding (duration in frames, pitch in Hz, level). "albert" embeds
// the ids as "bert_dur" [1, T, 3]; "postAlbert" answers "duration" = duration / "speed" and passes pitch
// and level as "d" and "t_en" [1, 2, T]; "alignment" repeats column n of both "pred_dur"[n] times (cumulative
// sums, a frame range up to the summed durations, comparisons and a matrix product) into "en" and "asr"
// [1, 2, F]; "prosody" answers the pitch row as "F0" and the level row as "N" [1, F]; "noise" holds each
// frame's pitch, scaled by "style_timbre"[0], for kokoroToneHop samples and turns it into a sine at 24 kHz
// (cumulative phase) as "x_source_0"; "vocoder" multiplies it by the level; "tail" passes "x_pre" through as
// "audio". So the audio is kokoroToneHop x sum(durations) samples, phoneme after phoneme.
#pragma once

#include "Solvane/TTS/ZezedoVez/ZezedoVezStage.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

inline constexpr int kokoroToneHop = 300; // samples per acoustic frame

struct KokoroTonePhoneme {
    std::string character;
    std::int32_t id = 0;
    float duration = 0; // frames
    float pitch = 0;    // Hz; 0 is silence
    float level = 0;
};

// Id 0 (the boundary id, no character): 1 frame of silence. The blank and punctuation: 2 frames of silence.
// Tones: a-z, the IPA letters of the letter-copy G2P and the lexicon, the bopomofo letters, compound finals
// and tone digits of the Mandarin front end; each 4 to 7 frames, pitches 40 Hz apart from 200 Hz, level 0.5.
const std::vector<KokoroTonePhoneme>& kokoroToneAlphabet();
const KokoroTonePhoneme& kokoroTonePhoneme(std::int32_t id);
std::string kokoroToneVocabJson();

struct KokoroToneOptions {
    std::map<std::int32_t, float> durations{}; // embedded durations that replace the alphabet's, by id
    bool postAlbertWithoutDuration = false;    // "postAlbert" answers "durations" in place of "duration"
};
// The seven stage bundles in `folder`.
void writeKokoroToneStages(const std::filesystem::path& folder, const KokoroToneOptions& options = {});
void writeKokoroToneStage(const std::filesystem::path& folder, solvane::ZezedoVezStage stage,
                          const KokoroToneOptions& options = {});

// A voice pack whose every row's first timbre value is `timbre` (the pitch factor of the noise stage).
std::string kokoroToneVoicePackBytes(float timbre);
// Voices: af_heart (1.0) and af_sky (1.5) for English, zf_001 and jf_alpha (1.0).
float kokoroToneTimbre(std::string_view voice);

// A whole models root: the three variant folders (stages, vocabulary, voice packs; Mandarin also its
// front-end assets) and the folder of Repo::kokoro (letter-copy G2P, "us_lexicon_cache.json").
void writeKokoroToneVoice(const std::filesystem::path& modelsRoot);
// The lexicon written there: "hello" (lower) and the letters A, I, S, U (case-sensitive).
std::string kokoroToneLexiconJson();

// What a listener hears in each phoneme's span of `samples` (spans of kokoroToneHop x frames[i] samples, one
// after the other): the id of the alphabet tone (pitch x timbre) with the most energy by Goertzel, or -1
// where the span is silent. Silent phonemes of the alphabet are expected to be heard as -1.
std::vector<std::int32_t> kokoroTonesHeard(const std::vector<float>& samples,
                                           const std::vector<std::int32_t>& frames, float timbre);
// What kokoroTonesHeard should answer for `ids`: the id of each tone, -1 for each silent phoneme.
std::vector<std::int32_t> kokoroTonesExpected(const std::vector<std::int32_t>& ids);
// The frames of each id at `speed` by the chain's rule (duration / speed rounded half away from zero, at
// least 1).
std::vector<std::int32_t> kokoroToneFrames(const std::vector<std::int32_t>& ids, float speed = 1.0f);

inline constexpr std::string_view kokoroToneVoiceCommandOptions = "";
void writeKokoroToneVoiceCommand(const std::filesystem::path& folder,
                                 const std::vector<std::string>& arguments);

} // namespace ondrel::test
