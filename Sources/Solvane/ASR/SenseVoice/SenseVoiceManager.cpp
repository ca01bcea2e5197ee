/*
 * Transcribes a whole utterance with SenseVoice under a mutex. The preprocessor's feature frames
 * are capped at maxFrames and sent in the smallest bucket that holds them, together with their
 * count and the language and text-norm queries. The encoder's CTC logits are decoded greedily over
 * the valid rows. The resulting text has its tags removed and its ends trimmed.
 */
#include "Solvane/ASR/SenseVoice/SenseVoiceManager.hpp"

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

#include "Solvane/ASR/SenseVoice/UtteranceSteps.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioConverter.hpp"

#include <algorithm>
#include <vector>

namespace solvane {

namespace {

constexpr std::string_view kFamily = "SenseVoice";

// A function-local static, so it is built once, on first use.
const AppLogger& logger() {
    static const AppLogger instance("SenseVoiceManager");
    return instance;
}

// Trims spaces and tabs only, not newlines: "  hi \t" becomes "hi", and a string of only spaces
// becomes empty.
std::string trimHorizontal(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {}

// The precision's raw string is the variant for both the hub and the required-name lookup. The
// lambda loads the set from the downloaded folder and is handed to loadRepairing along with
// ModelHub::filesAreDamaged.
std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const ProgressHandler& progressHandler) {
    const auto folder = SenseVoiceModels::download(precision, false, progressHandler);
    return std::make_unique<SenseVoiceManager>(ModelHub::loadRepairing(
        Repo::senseVoiceSmall, folder, std::optional<std::string>(std::string(rawValue(precision))),
        ModelNames::getRequiredModelNames(Repo::senseVoiceSmall, std::optional<std::string>(std::string(rawValue(precision)))),
        [&] { return SenseVoiceModels::load(folder, precision); }, ModelHub::filesAreDamaged),
                                               SenseVoiceConfig::defaultLanguage,
                                               SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribe(std::span<const float>(samples));
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) {
    // The lock covers the whole run, from preprocessing to decoding, so concurrent calls run one
    // after another.
    std::lock_guard lock(mutex_);
    const auto features = UtteranceSteps::runPreprocessor(*models_.preprocessor, audio, kFamily);

    std::int64_t frames = UtteranceSteps::featureFrames(*features, kFamily);
    // Longer audio is cut rather than rejected: 2000 frames become 1800, with a warning.
    if (frames > SenseVoiceConfig::maxFrames) {
        logger().warning("Audio exceeds max length; truncating " + std::to_string(frames) + " \u2192 " +
                         std::to_string(SenseVoiceConfig::maxFrames) + " frames");
        frames = SenseVoiceConfig::maxFrames;
    }
    // After the cap, frames is at most 1800, so the chosen bucket always holds them; for example,
    // 700 frames get the 1024 bucket.
    const std::int64_t bucket = SenseVoiceConfig::pickBucket(frames);
    const coreml::MLDictionaryFeatureProvider inputs({
        {"speech", UtteranceSteps::makeSpeechInput(*features, frames, bucket, kFamily)},
        {"speech_lengths", UtteranceSteps::makeScalarInput(static_cast<std::int32_t>(frames))},
        {"language", UtteranceSteps::makeScalarInput(language_)},
        {"textnorm", UtteranceSteps::makeScalarInput(textNorm_)},
    });
    auto logits =
        UtteranceSteps::requireArray(*models_.encoder->prediction(inputs), "ctc_logits", kFamily, "encoder");
    // The valid length counts numQueryTokens rows on top of the feature frames, so 700 frames
    // decode 704 logit rows.
    return decode(std::move(logits), frames + SenseVoiceConfig::numQueryTokens, models_.vocabulary);
}

std::string SenseVoiceManager::decode(std::shared_ptr<coreml::MLMultiArray> logits, std::int64_t validFrames,
                                      const CtcVocabulary& vocabulary) {
    UtteranceSteps::requireValues(*logits, "ctc_logits", 3, 0, kFamily);
    // Clamps to the logits' length, so validFrames can never read past the time axis; a negative
    // validFrames decodes nothing.
    const std::int64_t frames = std::max<std::int64_t>(0, std::min(logits->shape()[1], validFrames));
    const UtteranceSteps::LogitRows rows(std::move(logits), "ctc_logits", frames, kFamily);
    std::vector<std::int64_t> ids;
    std::int64_t previous = -1;
    for (std::int64_t t = 0; t < frames; ++t) {
        const std::int64_t best = rows.argmax(t);
        // Drops blanks and repeats, but a token after a blank counts again: the argmaxes 5, 5, 0,
        // 5, 7 give 5, 5, 7. Starting previous at -1 keeps the first token.
        if (best != SenseVoiceConfig::blankId && best != previous) ids.push_back(best);
        previous = best;
    }
    // Trimming runs after tag removal, so spaces left behind by leading tags are removed too.
    return trimHorizontal(removeTags(decodeCtcTokenIds(ids, vocabulary)));
}

// For example, "<|en|>hi" becomes "hi". A tag with no closing "|>" right after its first inner "|"
// is kept, so "<|a|b|>" comes out unchanged.
std::string SenseVoiceManager::removeTags(const std::string& text) {
    // "<|" then anything but "|", then "|>". The bytes are ASCII, so UTF-8 text scans safely byte by byte.
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, 2, "<|") == 0) {
            const std::size_t bar = text.find('|', at + 2);
            // Checking bar + 1 < size first keeps the read of text[bar + 1] in range.
            if (bar != std::string::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
                at = bar + 2;
                continue;
            }
        }
        out += text[at++];
    }
    return out;
}

} // namespace solvane
