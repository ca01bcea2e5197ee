/*
 * Tests RTTM text: format writes each segment (speaker, start, end) as a SPEAKER line with start
 * and duration, and parse reads such lines back. Reading skips comments, blank lines and other
 * record types, and accepts extra whitespace and CRLF endings. Malformed lines raise RTTMError
 * naming their line, and format refuses values the format cannot hold.
 */
#include "Solvane/Diarizer/Core/RTTM.hpp"

#include <gtest/gtest.h>

#include <cmath>

using solvane::DERSpeakerSegment;
using solvane::RTTMError;
namespace RTTM = solvane::RTTM;

TEST(RTTM, RoundTripAndWhatReadingSkips) {
    const std::vector<DERSpeakerSegment> segments = {
        {"A", 0.0, 2.0}, {"spk_2", 2.37, 7.5}, {"A", 10.125, 10.125}};
    const std::string text = RTTM::format(segments, "meeting");
    // Field order: SPEAKER, file id, channel 1, start, duration, two <NA>, speaker, two <NA>.
    EXPECT_EQ(text.substr(0, text.find('\n')), "SPEAKER meeting 1 0.0 2.0 <NA> <NA> A <NA> <NA>");
    // Times to the millisecond, the duration from the rounded ends: no noise of float sums in the file.
    EXPECT_EQ(RTTM::format({{"B", 0.24 + 11.52, 11.76 + 7.92}}, "m"), "SPEAKER m 1 11.76 7.92 <NA> <NA> B <NA> <NA>\n");
    EXPECT_EQ(RTTM::format({{"B", 1.0004, 1.0006}}, "m"), "SPEAKER m 1 1.0 0.001 <NA> <NA> B <NA> <NA>\n");
    const auto back = RTTM::parse(text);
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].speaker, segments[i].speaker);
        EXPECT_EQ(back[i].start, segments[i].start);
        EXPECT_NEAR(back[i].end, segments[i].end, 1e-12);
    }
    const auto read =
        RTTM::parse(";; a comment\n\n# another\nSPKR-INFO meeting 1 <NA> <NA> <NA> unknown A <NA>\n"
                    "  SPEAKER\tmeeting 1 1.5 0.5 <NA> <NA> B\r\n");
    ASSERT_EQ(read.size(), 1u);
    // The end is start plus duration: 1.5 + 0.5 = 2.0.
    EXPECT_EQ(read[0], (DERSpeakerSegment{"B", 1.5, 2.0}));
}

TEST(RTTM, ErrorsNameTheLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"SPEAKER f 1 0.0 1.0 <NA> <NA>\n", "line 1: a SPEAKER line needs at least 8 fields, found 7"},
        {"\nSPEAKER f 1 zero 1.0 <NA> <NA> A <NA> <NA>\n", "line 2: start \"zero\" is not a number"},
        {"SPEAKER f 1 0.0 1.0 <NA> <NA> A\n\n\nSPEAKER f 1 0.0 1s <NA> <NA> A\n",
         "line 4: duration \"1s\" is not a number"},
        {"SPEAKER f 1 nan 1.0 <NA> <NA> A\n", "line 1: start \"nan\" is not a number"},
        {"SPEAKER f 1 0.0 -1.0 <NA> <NA> A\n", "line 1: negative duration -1.0"},
    };
    for (const auto& [text, message] : cases) {
        try {
            (void)RTTM::parse(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const RTTMError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    // format rejects a speaker with a space, an empty file id, an end before the start and a NaN
    // end. read rejects a path that cannot be opened.
    EXPECT_THROW(RTTM::format({{"two words", 0, 1}}, "f"), RTTMError);
    EXPECT_THROW(RTTM::format({{"A", 0, 1}}, ""), RTTMError);
    EXPECT_THROW(RTTM::format({{"A", 2, 1}}, "f"), RTTMError);
    EXPECT_THROW(RTTM::format({{"A", 0, std::nan("")}}, "f"), RTTMError);
    EXPECT_THROW(RTTM::read("/nonexistent/file.rttm"), RTTMError);
}
