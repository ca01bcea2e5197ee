// The engine's wire pieces: command-line options, the event writer, the line reader, audio payloads
// and error texts.
#include "OndrelNemotronCore/AudioPayload.hpp"
#include "OndrelNemotronCore/CommandLine.hpp"
#include "OndrelNemotronCore/EngineError.hpp"
#include "OndrelNemotronCore/EventWriter.hpp"
#include "OndrelNemotronCore/LineReader.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace ondrel_nemotron {
namespace {

using foundation::Json;

// Puts a program path first, as a process receives its arguments.
Arguments args(std::initializer_list<std::string> rest) {
    Arguments out{"/usr/bin/OndrelNemotron"};
    out.insert(out.end(), rest);
    return out;
}

// The first occurrence wins, and an option with nothing after it gives no value. The value is
// taken verbatim even when it looks like another option, and option names are matched
// case-sensitively.
TEST(CommandLine, OptionsTakeTheElementAfterTheirFirstOccurrence) {
    EXPECT_EQ(modelDirectory(args({})), std::nullopt);
    EXPECT_EQ(modelDirectory(args({"--model-dir"})), std::nullopt);
    EXPECT_EQ(modelDirectory(args({"--model-dir", " m ", "--model-dir", "n"})), " m ");
    EXPECT_EQ(modelDirectory(args({"--model-dir", "--language"})), "--language");
    // With no program path, an option at index 0 is still found.
    EXPECT_EQ(modelDirectory(Arguments{"--model-dir", "x"}), "x"); // the program path is scanned too
    EXPECT_EQ(modelDirectory(args({"--MODEL-DIR", "x"})), std::nullopt);
}

TEST(CommandLine, ComputeUnits) {
    struct Case {
        Arguments arguments;
        ComputeUnitChoice expected;
    };
    // Only "ane", in any case and with no surrounding spaces, selects it and sets the flag.
    // Anything else, including a missing value, falls back to "gpu" with the flag false.
    const std::vector<Case> cases = {
        {args({}), {false, "gpu"}},
        {args({"--compute-units", "ane"}), {true, "ane"}},
        {args({"--compute-units", "ANE"}), {true, "ane"}},
        {args({"--compute-units", "gpu"}), {false, "gpu"}},
        {args({"--compute-units", "cpu"}), {false, "gpu"}},
        {args({"--compute-units", " ane"}), {false, "gpu"}},
        {args({"--compute-units", "ane "}), {false, "gpu"}},
        {args({"--compute-units"}), {false, "gpu"}},
    };
    for (const auto& c : cases) EXPECT_EQ(computeUnitChoice(c.arguments), c.expected) << c.arguments.back();
}

TEST(CommandLine, LanguageRequest) {
    struct Case {
        Arguments arguments;
        LanguageRequest expected;
    };
    // Surrounding whitespace is trimmed, including U+00A0, U+3000 and U+2003, but line breaks are
    // not. Empty or blank values mean English, "auto" in any case means automatic, and the first
    // occurrence wins.
    const std::vector<Case> cases = {
        {args({}), LanguageRequest::english()},
        {args({"--language", "en"}), LanguageRequest::english()},
        {args({"--language", "EN"}), LanguageRequest::english()},
        {args({"--language", ""}), LanguageRequest::english()},
        {args({"--language", " \t\u00A0\u3000"}), LanguageRequest::english()},
        {args({"--language", " Auto\t"}), LanguageRequest::automatic()},
        {args({"--language", "hi-IN"}), LanguageRequest::specific("hi-IN")},
        {args({"--language", "\u2003fr "}), LanguageRequest::specific("fr")},
        {args({"--language", "en\n"}), LanguageRequest::specific("en\n")}, // line breaks are not trimmed
        {args({"--language", "en", "--language", "auto"}), LanguageRequest::english()},
    };
    for (const auto& c : cases) EXPECT_EQ(languageRequest(c.arguments), c.expected) << c.arguments.back();
}

// Items are comma-separated, trimmed and lowercased, and empty items are dropped. In these cases
// only "hi" and "en" survive, and a list with none left falls back to {"en"}. Regional tags such
// as "hi-IN" are not accepted.
TEST(CommandLine, AllowedLanguageRoots) {
    using Roots = std::set<std::string>;
    EXPECT_EQ(allowedLanguageRoots(args({})), Roots{"en"});
    EXPECT_EQ(allowedLanguageRoots(args({"--allowed-languages", "fr,de"})), Roots{"en"});
    EXPECT_EQ(allowedLanguageRoots(args({"--allowed-languages", " HI ,,en"})), (Roots{"hi", "en"}));
    EXPECT_EQ(allowedLanguageRoots(args({"--allowed-languages", "hi"})), Roots{"hi"});
    EXPECT_EQ(allowedLanguageRoots(args({"--allowed-languages", ",\t,"})), Roots{"en"});
    EXPECT_EQ(allowedLanguageRoots(args({"--allowed-languages", "hi-IN,en-US"})), Roots{"en"});
}

// A raw pipe that closes whichever ends are still open; -1 marks a closed end.
struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    void closeRead() { ::close(read), read = -1; }
    void closeWrite() { ::close(write), write = -1; }
    // The write end is closed first so read reaches end of file after the data instead of blocking
    // forever.
    std::string readAll() {
        closeWrite();
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    int read = -1;
    int write = -1;
};

TEST(EventWriter, WritesOneCompactLinePerEventInOneWrite) {
    Pipe pipe;
    ::fcntl(pipe.write, F_SETFL, O_DIRECT); // packet mode: each write arrives as one read
    // Because the pipe is in packet mode, the first read returning exactly one line proves the
    // writer used one write per event.
    EventWriter writer(pipe.write);
    writer.emit({{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "gpu"}});
    writer.emit({{"type", "final"}, {"session", "a\nb"}, {"text", ""}, {"language_rejected", false},
                 {"opening_repair", true}});
    char buffer[4096];
    const ssize_t first = ::read(pipe.read, buffer, sizeof buffer);
    ASSERT_GT(first, 0);
    const std::string line(buffer, static_cast<std::size_t>(first));
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(Json::parse(line), (Json{{"type", "ready"}, {"chunk_ms", 560}, {"compute_units", "gpu"}}));
    // The integer 560 must stay an integer on the wire, not become a float.
    EXPECT_TRUE(Json::parse(line)["chunk_ms"].is_number_integer());
    const std::string rest = pipe.readAll();
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1);
    // The line feed inside the session value is escaped, so the second event still takes exactly
    // one line.
    EXPECT_EQ(Json::parse(rest)["session"], "a\nb");
    EXPECT_TRUE(Json::parse(rest)["opening_repair"].is_boolean());
}

// The stray 0xff byte and the cut-off 0xc3 each become U+FFFD (bytes EF BF BD). Arrays and plain
// strings write nothing, and dropping them does not close the writer.
TEST(EventWriter, InvalidUtf8IsReplacedAndNonObjectsAreDropped) {
    Pipe pipe;
    EventWriter writer(pipe.write);
    writer.emit({{"type", "started"}, {"session", "ab\xff\xc3"}});
    writer.emit(Json::array({1, 2}));
    writer.emit(Json("text"));
    const std::string out = pipe.readAll();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(Json::parse(out)["session"], "ab\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_FALSE(writer.closed());
}

TEST(EventWriter, AClosedReaderMarksTheWriterClosedWithoutASignal) {
    // Ignored so the write fails with EPIPE instead of ending the test process; the previous
    // handling is restored at the end.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.closeRead();
    EventWriter writer(pipe.write);
    writer.emit({{"type", "pong"}});
    EXPECT_TRUE(writer.closed());
    writer.emit({{"type", "pong"}}); // nothing more is tried
    EXPECT_TRUE(writer.closed());
    std::signal(SIGPIPE, previous);
}

// Only one \r directly before \n is stripped, so "b\r\r\n" gives "b\r" and a bare \r stays inside
// the line. A last line without a feed is still returned, and nullopt repeats after the end.
TEST(LineReader, SplitsLinesStripsCrlfAndKeepsALastLineWithoutFeed) {
    Pipe pipe;
    const std::string input = "a\r\n\nb\r\r\nc\rd\n\r\nlast";
    ASSERT_EQ(::write(pipe.write, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    pipe.closeWrite();
    LineReader reader(pipe.read);
    std::vector<std::string> lines;
    while (auto line = reader.readLine()) lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\r", "c\rd", "", "last"}));
    EXPECT_EQ(reader.readLine(), std::nullopt);
}

// 3,000,000-byte lines are written 7,777 bytes at a time from another thread, so the pipe's
// capacity forces reads and writes to interleave.
TEST(LineReader, ReadsLinesLongerThanAnyBufferAcrossManyWrites) {
    Pipe pipe;
    const std::string longLine(3'000'000, 'x');
    std::thread writer([&] {
        const std::string data = longLine + "\nshort\n" + longLine;
        for (std::size_t at = 0; at < data.size();) {
            const ssize_t n = ::write(pipe.write, data.data() + at, std::min<std::size_t>(7777, data.size() - at));
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        pipe.closeWrite();
    });
    LineReader reader(pipe.read);
    EXPECT_EQ(reader.readLine(), longLine);
    EXPECT_EQ(reader.readLine(), "short");
    EXPECT_EQ(reader.readLine(), longLine);
    EXPECT_EQ(reader.readLine(), std::nullopt);
    writer.join();
}

TEST(LineReader, LinesOverTheLimitAreSkippedToTheirEndAndMarked) {
    Pipe pipe;
    const std::string atLimit(64, 'a'), overLimit(65, 'b'), huge(200'000, 'c');
    std::thread writer([&] {
        const std::string data = atLimit + "\r\n" + overLimit + "\n" + huge + "\r\nshort\n" + huge;
        for (std::size_t at = 0; at < data.size();) {
            const ssize_t n =
                ::write(pipe.write, data.data() + at, std::min<std::size_t>(5000, data.size() - at));
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        pipe.closeWrite();
    });
    // Limit 64: a line of exactly 64 bytes passes, while 65 or more comes back empty with
    // lastLineTooLong set. The flag clears for the next normal line, and a huge last line without
    // a feed is flagged too.
    LineReader reader(pipe.read, 64);
    std::vector<std::pair<std::string, bool>> lines;
    while (auto line = reader.readLine())
        lines.emplace_back(*line, reader.lastLineTooLong());
    writer.join();
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{
                         {atLimit, false}, {"", true}, {"", true}, {"short", false}, {"", true}}));
}

TEST(AudioPayload, BuffersHoldThePayloadBitForBitAndRejectTornSamples) {
    const std::vector<float> samples = {0.0f, -1.5f, 3.25e-7f, std::numeric_limits<float>::quiet_NaN(),
                                        -0.0f};
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    const auto buffer = audioBuffer(bytes);
    EXPECT_EQ(buffer->frameLength(), 5u);
    EXPECT_EQ(buffer->frameCapacity(), 5u);
    // Compared byte by byte because NaN never equals itself as a float and -0.0 equals 0.0.
    EXPECT_EQ(std::memcmp(buffer->floatChannelData()[0], bytes.data(), bytes.size()), 0);
    EXPECT_EQ(buffer->format().sampleRate(), 16000.0);
    EXPECT_EQ(buffer->format().channelCount(), 1u);
    EXPECT_TRUE(buffer->format().isStandard());

    // An empty payload gives a zero-frame buffer, not an error.
    const auto empty = audioBuffer({});
    EXPECT_EQ(empty->frameLength(), 0u);
    EXPECT_EQ(empty->frameCapacity(), 0u);

    // Any size that is not a multiple of four throws EngineError code 1.
    for (std::size_t size : {1u, 2u, 3u, 6u, 10u}) {
        const std::vector<std::uint8_t> torn(size, 0);
        try {
            audioBuffer(torn);
            ADD_FAILURE() << size;
        } catch (const EngineError& error) {
            EXPECT_EQ(error.code(), 1);
            EXPECT_STREQ(error.what(), "Audio payload is not Float32 aligned");
        }
    }
}

// Its empty what() makes errorMessage fall back to the type's name.
struct Unnamed : std::exception {
    const char* what() const noexcept override { return ""; }
};

TEST(ErrorMessage, DescriptionOrTheTypeWhenThereIsNone) {
    EXPECT_EQ(errorMessage(std::runtime_error("ASR processing failed: x")), "ASR processing failed: x");
    EXPECT_EQ(errorMessage(EngineError::unknownCommand("PING")), "Unknown command PING");
    EXPECT_NE(errorMessage(Unnamed{}).find("Unnamed"), std::string::npos);
    try {
        // A thrown int is not a std::exception, so only its type name, "int", can be reported.
        throw 42;
    } catch (...) {
        EXPECT_EQ(currentErrorMessage(), "int");
    }
}

} // namespace
} // namespace ondrel_nemotron
