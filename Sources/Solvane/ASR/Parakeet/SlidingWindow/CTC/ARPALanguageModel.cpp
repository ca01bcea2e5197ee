#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Solvane/Shared/AppLogger.hpp"

#include "Platform/Foundation/BoundedFile.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/TextNumbers.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace solvane {

namespace {

namespace text = foundation::text;

// Lines of a file read in 64 KiB chunks; only bytes not yet returned are kept, and of a line longer than any
// model's (kMostLineBytes: a file without line feeds, a binary) only its start, returned as a line that is not
// valid (its text that start and "…"), so that one line never holds more memory than that.
class ARPALineReader {
  public:
    static constexpr std::size_t kMostLineBytes = std::size_t{1} << 20;

    struct Line {
        std::string text; // trimmed; the bad bytes shown as U+FFFD when not valid
        bool valid = true;
    };

    explicit ARPALineReader(int fd) : fd_(fd) {}
    ~ARPALineReader() { ::close(fd_); }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    bool readLine(Line& line) {
        for (;;) {
            const std::size_t feed = buffer_.find('\n', start_);
            if (feed != std::string::npos || eof_) {
                const std::size_t end = feed != std::string::npos ? feed : buffer_.size();
                if (end == start_ && feed == std::string::npos && !overLong_) return false;
                if (overLong_) {
                    decode(overLongStart_, line);
                    line.valid = false;
                    line.text += "\u2026";
                    overLong_ = false;
                } else {
                    decode(std::string_view(buffer_).substr(start_, end - start_), line);
                }
                start_ = feed != std::string::npos ? feed + 1 : buffer_.size();
                return true;
            }
            if (buffer_.size() - start_ > kMostLineBytes) {
                if (!overLong_) overLongStart_ = buffer_.substr(start_, 64);
                overLong_ = true;
                buffer_.clear(); // the line's bytes so far
                start_ = 0;
            }
            fill();
        }
    }

  private:
    static constexpr std::size_t chunkSize = 65536;

    void fill() {
        buffer_.erase(0, start_); // the consumed lines go before the buffer grows
        start_ = 0;
        const std::size_t used = buffer_.size();
        buffer_.resize(used + chunkSize);
        ssize_t got = 0;
        do {
            got = ::read(fd_, buffer_.data() + used, chunkSize);
        } while (got < 0 && errno == EINTR);
        // A read error ends the file as an empty read would: the model keeps what was read.
        buffer_.resize(used + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got <= 0) eof_ = true;
    }

    static bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

    static void decode(std::string_view bytes, Line& line) {
        line.valid = text::isValidUtf8(bytes);
        if (!line.valid) {
            line.text = text::trimmingWhitespace(text::utf8(text::scalars(bytes)));
            return;
        }
        // Most lines are ASCII at both ends: trim those bytes directly, the rest by the Unicode classes.
        while (!bytes.empty() && isAsciiSpace(bytes.front()))
            bytes.remove_prefix(1);
        while (!bytes.empty() && isAsciiSpace(bytes.back()))
            bytes.remove_suffix(1);
        const bool asciiEnds = bytes.empty() || (static_cast<unsigned char>(bytes.front()) < 0x80 &&
                                                 static_cast<unsigned char>(bytes.back()) < 0x80);
        line.text = asciiEnds ? std::string(bytes) : text::trimmingWhitespace(bytes);
    }

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
    bool overLong_ = false;      // the line being read is over kMostLineBytes
    std::string overLongStart_; // its first bytes
};

void splitTabs(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// The header's "ngram N=count" lines size the tables ahead; a count is only a hint, capped so that a hostile
// header cannot make the load reserve more than a large real model needs, nor more entries than the file's
// `fileBytes` can hold (an entry is a line of at least four bytes).
void reserveFor(std::string_view line, ARPALanguageModel& model, std::uint64_t fileBytes) {
    const std::int64_t cap = static_cast<std::int64_t>(std::min<std::uint64_t>(4'000'000, fileBytes / 4));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    const auto order = text::parseInteger(text::trimmingWhitespace(line.substr(6, equals - 6)));
    const auto count = text::parseInteger(text::trimmingWhitespace(line.substr(equals + 1)));
    if (!order || !count || *count <= 0) return;
    const auto size = static_cast<std::size_t>(std::min(*count, cap));
    if (*order == 1) model.unigrams.reserve(size);
    if (*order == 2) model.bigrams.reserve(size);
}

float backoffField(const std::vector<std::string_view>& fields, std::size_t index) {
    if (index >= fields.size()) return 0.0f;
    return text::parseFloat(fields[index]).value_or(0.0f);
}

} // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ARPAError::cannotOpen(file.string());
    ARPALineReader reader(fd);
    // Only unigrams and bigrams are kept, so even a large model's file is read through; past 2 GB it is not
    // one a recognizer's boosting could use.
    const std::uint64_t fileBytes = foundation::checkOpenFile(fd, file, 2048ULL * 1024 * 1024);
    const AppLogger logger("ARPALanguageModel");

    ARPALanguageModel model;
    std::string section;
    ARPALineReader::Line line;
    std::vector<std::string_view> fields;
    while (reader.readLine(line)) {
        const std::string& text = line.text;
        if (!line.valid) {
            logger.warning("Skipping malformed ARPA line: " + text);
            continue;
        }
        if (text.empty() || text.starts_with("\\data\\")) continue;
        if (text == "\\end\\") break;
        if (text.starts_with('\\')) {
            section = text;
            continue;
        }
        if (text.starts_with("ngram ")) {
            reserveFor(text, model, fileBytes);
            continue;
        }

        splitTabs(text, fields);
        const auto logProb = text::parseFloat(fields[0]);
        if (!logProb) {
            logger.warning("Skipping malformed ARPA line: " + text);
            continue;
        }
        if (section == "\\1-grams:" && fields.size() >= 2) {
            model.unigrams.insert_or_assign(
                std::string(fields[1]), Entry{*logProb * log10ToNat, backoffField(fields, 2) * log10ToNat});
        } else if (section == "\\2-grams:" && fields.size() >= 3) {
            model.bigrams.insert_or_assign(
                bigramKey(fields[1], fields[2]),
                Entry{*logProb * log10ToNat, backoffField(fields, 3) * log10ToNat});
        }
    }
    return model;
}

std::string ARPALanguageModel::bigramKey(std::string_view first, std::string_view second) {
    std::string key;
    key.reserve(first.size() + 1 + second.size());
    key.append(first).append(1, '\t').append(second);
    return key;
}

const ARPALanguageModel::Entry* ARPALanguageModel::bigram(std::string_view first,
                                                          std::string_view second) const {
    const auto entry = bigrams.find(bigramKey(first, second));
    return entry == bigrams.end() ? nullptr : &entry->second;
}

float ARPALanguageModel::score(std::string_view word, const std::optional<std::string>& prev) const {
    const std::string key(word);
    float backoff = 0.0f;
    if (prev) {
        if (const Entry* pair = bigram(*prev, word)) return pair->logProb;
        if (const auto entry = unigrams.find(*prev); entry != unigrams.end()) backoff = entry->second.backoff;
    }
    const auto entry = unigrams.find(key);
    return backoff + (entry != unigrams.end() ? entry->second.logProb : unkLogProb);
}

} // namespace solvane
