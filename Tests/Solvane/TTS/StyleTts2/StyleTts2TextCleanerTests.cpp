// The 177-symbol table that turns phoneme strings into model ids.
#include "Solvane/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

namespace Cleaner = StyleTTS2TextCleaner;

TEST(StyleTts2TextCleaner, SymbolTable) {
    EXPECT_EQ(Cleaner::vocabularySize(), 177u);
    EXPECT_EQ(Cleaner::symbols().back(), "\u1D7B");
    EXPECT_EQ(Cleaner::dictionary().size(), 177u);

    struct Row {
        const char* text;
        std::vector<std::int32_t> ids; // without the pad
    };
    const Row rows[] = {
        {"a, b!", {43, 3, 16, 44, 5}},
        {"g\u0261", {49, 92}},               // the letter g against the IPA script g
        {"\u02BC'", {160, 175}},             // modifier apostrophe against the plain one
        {"'\u0329", {174}},                  // apostrophe with the combining line below: one symbol
        {"\u0251\u0303\u0251", {69}},        // a table letter with a combining mark is one unknown character
        {"A\tZ\nz\r\n ", {17, 42, 68, 16}},  // tab, newline and CR LF vanish; only U+0020 is the space
        {"\u00A0\u3000", {}},                // other spaces are outside the table
        {"\u01C3|", {155}},                  // the click letter, not the bar
        {"\u201C\u2014\u2026\u201D", {14, 9, 10, 15}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Cleaner::encode(row.text, false), row.ids) << row.text;
        auto padded = row.ids;
        padded.insert(padded.begin(), 0);
        EXPECT_EQ(Cleaner::encode(row.text, true), padded) << row.text;
    }
    EXPECT_EQ(Cleaner::encode("", true), (std::vector<std::int32_t>{0}));
}

} // namespace
} // namespace solvane
