/*
 * Lists the fixture families that can be written, and parses the options of their writers. Each
 * family pairs a name and description with its option help text and a writer that takes the output
 * folder and the remaining arguments; findFixtureFamily looks one up by name. Writers read their
 * options through FixtureArguments, which removes each option as it is read so that finish can
 * reject whatever is left. writeFixtureWav streams the samples to a WAV file in blocks, two bytes
 * per sample at 16 kHz. checkToneSpeechText limits the word count of a text to what the longest
 * allowed tone speech can hold.
 */
#include "Support/FixtureFamilies.hpp"

#include "Support/CtcToneBundle.hpp"
#include "Support/DiarizerToneModels.hpp"
#include "Support/EouToneBundle.hpp"
#include "Support/G2PToneModels.hpp"
#include "Support/MandarinAssets.hpp"
#include "Support/CohereToneBundle.hpp"
#include "Support/MultilingualToneBundle.hpp"
#include "Support/NemotronSizeBundle.hpp"
#include "Support/TdtSizeBundle.hpp"
#include "Support/SenseVoiceToneBundle.hpp"
#include "Support/TdtToneBundle.hpp"
#include "Support/ToneBundle.hpp"
#include "Support/ToneConversation.hpp"
#include "Support/UnifiedToneBundle.hpp"
#include "Support/OfflineDiarizerToneModels.hpp"
#include "Support/SortformerToneModel.hpp"
#include "Support/StyleTts2ToyBundle.hpp"
#include "Support/PocketTtsPack.hpp"
#include "Support/Supertonic3ToyBundle.hpp"
#include "Support/VadToneModel.hpp"
#include "Support/ZezedoVezToneVoice.hpp"
#include "Support/LSEENDToneModel.hpp"

#include "Solvane/Shared/AudioWAV.hpp"
#include "Tools/Support/OutputFile.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace ondrel::test {

std::span<const FixtureFamily> fixtureFamilies() {
    // The array is static, so the pointers returned by findFixtureFamily stay valid for the whole
    // program.
    static constexpr std::array families{
        FixtureFamily{"english", "English streaming Nemotron; tones speak do re mi fa sol la ti",
                      toneBundleCommandOptions, writeToneBundleCommand},
        FixtureFamily{"multilingual",
                      "multilingual streaming Nemotron; tones also speak the tags <en-US> <fr-FR>",
                      multilingualToneBundleCommandOptions, writeMultilingualToneBundleCommand},
        FixtureFamily{
            "conversation",
            "conversation.wav of three tone speakers taking turns, and its reference conversation.rttm",
            toneConversationCommandOptions, writeToneConversationCommand},
        FixtureFamily{"tdt", "Parakeet TDT of one model version; tones speak do re mi fa sol la ti .",
                      tdtToneBundleCommandOptions, writeTdtToneBundleCommand},
        FixtureFamily{"vad", "the tone voice activity model; tone bursts are speech, silence is not",
                      vadToneModelCommandOptions, writeVadToneModelCommand},
        FixtureFamily{"ctc", "CTC model pair; four tones read as the pieces ▁mari gold ▁mary ▁gold",
                      ctcToneBundleCommandOptions, writeCtcToneBundleCommand},
        FixtureFamily{"g2p", "letter-copy English G2P: each letter becomes one phoneme token (\"cat\": k æ t)",
                      letterCopyG2PCommandOptions, writeLetterCopyG2PCommand},
        FixtureFamily{"g2p-multilingual", "byte-echo multilingual G2P: the phonemes are the input's own bytes",
                      byteEchoG2PCommandOptions, writeByteEchoG2PCommand},
        FixtureFamily{"offline-diarizer",
                      "the tone offline diarizer models; each of three tones is one speaker",
                      offlineDiarizerToneModelsCommandOptions, writeOfflineDiarizerToneModelsCommand},
        FixtureFamily{"sensevoice",
                      "SenseVoice of every precision; tones speak do re mi fa sol la after four tags",
                      senseVoiceToneBundleCommandOptions, writeSenseVoiceToneBundleCommand},
        FixtureFamily{"paraformer",
                      "Paraformer of both precisions; four-frame tone bursts speak the numerals one to six",
                      paraformerToneBundleCommandOptions, writeParaformerToneBundleCommand},
        FixtureFamily{"mandarin-assets",
                      "Mandarin front-end assets: pinyin dictionaries, HMM tables, a context-reading polyphone model",
                      mandarinAssetsCommandOptions, writeMandarinAssetsCommand},
        FixtureFamily{
            "diarizer",
            "the streaming diarizer's tone segmentation and embedding models; each tone is one speaker",
            diarizerToneModelsCommandOptions, writeDiarizerToneModelsCommand},
        FixtureFamily{"cohere", "Cohere encoder-decoder; tone slots of 640 ms speak do re mi fa sol la and \"é\"",
                      cohereToneBundleCommandOptions, writeCohereToneBundleCommand},
        FixtureFamily{"eou",
                      "Parakeet end-of-utterance streaming, a folder per window size; tones speak do re mi fa sol la ti .",
                      eouToneBundleCommandOptions, writeEouToneBundleCommand},
        FixtureFamily{"sortformer", "the tone streaming Sortformer model; a tone in band group k is speaker k",
                      sortformerToneModelCommandOptions, writeSortformerToneModelCommand},
        FixtureFamily{"styletts2",
                      "toy StyleTTS2 models, lexicon and G2P; audio frame f carries the token aligned to frame f - 1",
                      styleTts2ToyBundleCommandOptions, writeStyleTts2ToyBundleCommand},
        FixtureFamily{"sortformer-offline",
                      "the tone offline Sortformer model (windows of 3,072 mel frames); a tone in band group k is speaker k",
                      sortformerOfflineToneModelCommandOptions, writeSortformerOfflineToneModelCommand},
        FixtureFamily{"unified",
                      "Parakeet unified, four streaming latencies and offline; tones speak do re mi fa sol la ti si",
                      unifiedToneBundleCommandOptions, writeUnifiedToneBundleCommand},
        FixtureFamily{"nemotron-size",
                      "English streaming Nemotron of the published size with random weights, for speed and memory",
                      nemotronSizeBundleCommandOptions, writeNemotronSizeBundleCommand},
        FixtureFamily{"nemotron-multilingual-size",
                      "multilingual streaming Nemotron of the published size with random weights, for speed and memory",
                      nemotronSizeBundleCommandOptions, writeNemotronMultilingualSizeBundleCommand},
        FixtureFamily{"tdt-size",
                      "Parakeet TDT v3 of the published size (0.6B) with random weights, for speed and memory",
                      tdtSizeBundleCommandOptions, writeTdtSizeBundleCommand},
        FixtureFamily{"kokoro",
                      "a whole Kokoro models root whose every phoneme is a tone (english, mandarin, japanese)",
                      kokoroToneVoiceCommandOptions, writeKokoroToneVoiceCommand},
        FixtureFamily{"pocket-tts",
                      "a toy PocketTTS language pack of tiny models below Models/; end of speech where --eos-offset puts it",
                      pocketTtsPackCommandOptions, writePocketTtsPackCommand},
        FixtureFamily{"supertonic3",
                      "toy Supertonic3 repository folder: durations from the voice style, S steps give a latent of S",
                      supertonic3ToyBundleCommandOptions, writeSupertonic3ToyBundleCommand},
        FixtureFamily{"lseend", "the tone LS-EEND model; a tone in band group k is speaker k, states count predictions",
                      lseendToneModelCommandOptions, writeLSEENDToneModelCommand},
    };
    return families;
}

const FixtureFamily* findFixtureFamily(std::string_view name) {
    // This is a linear search. If a name appears twice the first entry wins, and an unknown name
    // gives nullptr.
    for (const FixtureFamily& family : fixtureFamilies()) {
        if (family.name == name) return &family;
    }
    return nullptr;
}

bool FixtureArguments::flag(std::string_view name) {
    // Every occurrence is removed, so a repeated flag counts once and is never reported by finish.
    return std::erase(arguments_, name) > 0;
}

std::optional<std::string> FixtureArguments::value(std::string_view name) {
    std::optional<std::string> found;
    // Each occurrence removes both the option and its value. The value is stepped over rather than
    // scanned as an option, and the last occurrence wins: --chunk 160 --chunk 320 gives 320 and
    // leaves nothing behind.
    for (auto at = arguments_.begin(); at != arguments_.end();) {
        if (*at != name) {
            ++at;
            continue;
        }
        // An option given as the last argument has no value, so it throws.
        if (at + 1 == arguments_.end()) throw FixtureUsageError(std::string(name) + " needs a value");
        found = *(at + 1);
        at = arguments_.erase(at, at + 2);
    }
    return found;
}

std::optional<double> FixtureArguments::number(std::string_view name) {
    const std::optional<std::string> text = value(name);
    if (!text) return std::nullopt;
    double result = 0;
    const char* end = text->data() + text->size();
    // The whole text must parse to a finite value. "1.5x" stops early, 1e400 reports an
    // out-of-range error, and inf or nan parse but are not finite; each of these throws.
    // from_chars also accepts no leading space or '+'.
    const auto [stop, error] = std::from_chars(text->data(), end, result);
    if (error != std::errc{} || stop != end || !std::isfinite(result)) {
        throw FixtureUsageError(std::string(name) + " needs a number, not \"" + *text + "\"");
    }
    return result;
}

std::optional<double> FixtureArguments::number(std::string_view name, double min, double max, bool whole) {
    const std::optional<double> result = number(name);
    // The bounds are inclusive, and whole rejects fractions: with 1 to 10 and whole set, 10 passes
    // and 2.5 throws. An absent option returns nullopt without any checks.
    if (result && (*result < min || *result > max || (whole && *result != std::floor(*result)))) {
        const auto text = [](double x) {
            char buffer[32];
            // %.17g prints the bounds at full double precision, so the message shows them exactly.
            std::snprintf(buffer, sizeof buffer, "%.17g", x);
            return std::string(buffer);
        };
        throw FixtureUsageError(std::string(name) + " takes " + (whole ? "a whole number from " : "") +
                                text(min) + " to " + text(max));
    }
    return result;
}

void FixtureArguments::finish() const {
    // Only the first leftover is named. Call this after every flag, value and number has been
    // read.
    if (!arguments_.empty()) throw FixtureUsageError("unknown option \"" + arguments_.front() + "\"");
}

void writeFixtureWav(const std::filesystem::path& file, std::span<const float> samples) {
    // Beside the target and renamed over it: a failed write (a full disk) fails the command, and an
    // earlier file survives it. Converted a minute at a time, so that no second copy of a long speech is
    // held.
    constexpr std::size_t block = 16000 * 60;
    // The header comes from an empty conversion, and its two size fields are patched for the whole
    // length. Each block converted below carries its own header sized for that block only, which
    // is discarded.
    const std::vector<std::uint8_t> whole = solvane::AudioWAV::data(samples.first(0), 16000.0, false);
    std::vector<std::uint8_t> header(whole.begin(), whole.begin() + 44);
    // Each sample takes two bytes. The check keeps the RIFF size field, 36 + dataSize, within 32
    // bits.
    const std::uint64_t dataSize = 2ull * samples.size();
    if (dataSize >= 0xFFFFFFFFull - 36) throw std::invalid_argument("too many samples for one WAV file");
    // Values are written little-endian, low byte first.
    const auto put32 = [&](std::size_t at, std::uint64_t value) {
        for (std::size_t i = 0; i < 4; ++i)
            header[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    // Offset 4 holds the RIFF size, which is the 36 header bytes after it plus the data. Offset 40
    // holds the data size.
    put32(4, 36 + dataSize);
    put32(40, dataSize);
    tools::OutputFile out(file);
    out.write(header);
    // Blocks are 960,000 samples long. For example, 1,000,000 samples go out as 960,000 and then
    // 40,000, each without its 44-byte header. Empty input writes the header alone, with a data
    // size of 0.
    for (std::size_t at = 0; at < samples.size(); at += block) {
        const std::vector<std::uint8_t> part = solvane::AudioWAV::data(
            samples.subspan(at, std::min(block, samples.size() - at)), 16000.0, false);
        out.write(std::span(part).subspan(44));
    }
    out.commit();
}

void checkToneSpeechText(std::string_view text, double burst, double gap, double edges) {
    std::size_t words = 0;
    bool inWord = false;
    // A word is a run of bytes other than space and \t through \r. The count grows by one at the
    // start of each run.
    for (const char c : text) {
        const bool blank = c == ' ' || (c >= '\t' && c <= '\r');
        words += !blank && !inWord;
        inWord = !blank;
    }
    // n bursts last n x burst + (n - 1) x gap + edges, so the most that fit is floor((limit -
    // edges + gap) / (burst + gap)). For example, a 60 s limit with burst 0.5, gap 0.25 and edges
    // 1 gives 79 words, which take exactly 60 s.
    const std::size_t most =
        static_cast<std::size_t>(std::floor((kMaxToneSpeechSeconds - edges + gap) / (burst + gap)));
    if (words > most) {
        char seconds[32];
        // The message shows the limit rounded to whole seconds.
        std::snprintf(seconds, sizeof seconds, "%.0f", kMaxToneSpeechSeconds);
        throw FixtureUsageError("--text has " + std::to_string(words) + " words; its speech may last " +
                                seconds + " s at most (" + std::to_string(most) + " words)");
    }
}

} // namespace ondrel::test
