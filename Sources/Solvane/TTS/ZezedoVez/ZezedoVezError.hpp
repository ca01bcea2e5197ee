// The one error of the Kokoro synthesizer; what() is the fixed English description of the case, built from
// its payload. User input (text, lexicons) fails with inputProcessingFailed and a message naming the
// component.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <filesystem>
#include <string>

namespace solvane {

class ZezedoVezError : public SolvaneError {
  public:
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        audioConversionFailed,
    };

    static ZezedoVezError modelNotLoaded(std::string name);
    static ZezedoVezError downloadFailed(std::string text);
    static ZezedoVezError vocabMissing(std::filesystem::path url);
    static ZezedoVezError vocabParseFailed(std::filesystem::path url, std::string text);
    static ZezedoVezError voicePackMissing(std::filesystem::path url);
    static ZezedoVezError invalidVoicePack(std::string text);
    static ZezedoVezError phonemeSequenceTooLong(long long count);
    static ZezedoVezError inputProcessingFailed(std::string text);
    static ZezedoVezError acousticFramesExceedCap(long long have, long long cap);
    // acousticFramesExceedCap for a single word (its phonemes in text()) that no split can bring under the cap.
    static ZezedoVezError wordTooLong(std::string word, long long have, long long cap);
    // `underlying` is the description of the error the stage failed with.
    static ZezedoVezError predictionFailed(std::string stage, std::string underlying);
    static ZezedoVezError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    static ZezedoVezError audioConversionFailed(std::string text);

    Kind kind() const { return kind_; }
    // The string payload: name, text, stage (predictionFailed, unexpectedOutputShape); empty otherwise.
    const std::string& text() const { return text_; }
    // The path of vocabMissing, vocabParseFailed and voicePackMissing.
    const std::filesystem::path& url() const { return url_; }
    // The count of phonemeSequenceTooLong, `have` of acousticFramesExceedCap.
    long long count() const { return count_; }
    long long cap() const { return cap_; }
    // predictionFailed: the underlying description; unexpectedOutputShape: expected and got.
    const std::string& underlying() const { return detail_; }
    const std::string& expected() const { return detail_; }
    const std::string& got() const { return detail2_; }

  private:
    ZezedoVezError(Kind kind, std::string message) : SolvaneError(std::move(message)), kind_(kind) {}

    Kind kind_;
    std::string text_;
    std::filesystem::path url_;
    long long count_ = 0;
    long long cap_ = 0;
    std::string detail_;
    std::string detail2_;
};

} // namespace solvane
