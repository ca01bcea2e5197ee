// English texts with numbers in the forms that are easy to drop or run together (ratios, times with seconds,
// 24-hour clock, versions, letters and digits, decades, leading points, signed grouped numbers, ranges,
// telephone numbers), each with the words it must be read as. The normalizer's tests compare its output
// with the words; the Kokoro and StyleTTS2 front ends must give a text the same phonemes as its words, and
// must never hand their G2P step a digit or two number words run together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

struct NumberForm {
    const char* text;
    const char* words;
};

inline const std::vector<NumberForm>& englishNumberForms() {
    static const std::vector<NumberForm> forms{
        {"The ratio is 16:9, or 4:3 and 1:2:3.", "The ratio is sixteen nine, or four three and one two three."},
        {"the run took 1:05:30, at 10:30:15", "the run took one hour five minutes thirty seconds, at ten hours "
                                              "thirty minutes fifteen seconds"},
        {"version 1.2.3, v2.10.1 at 192.168.0.1",
         "version one point two point three, v two point ten point one at one hundred ninety two point one "
         "hundred sixty eight point zero point one"},
        {"the mp3 in 4K, 16GB, A380 and COVID-19",
         "the m p three in four K, sixteen G B, A three hundred eighty and COVID nineteen"},
        {"3.25mm of 1,000mg", "three point two five m m of one thousand m g"},
        {"take .5 of it, or -.25", "take point five of it, or minus point two five"},
        {"in the 1990s and the 80s", "in the nineteen nineties and the eighties"},
        {"the '60s, 2000s and 1900s, in 7s and 8's",
         "the sixties, two thousands and nineteen hundreds, in sevens and eights"},
        {"at 24:00, 13:00, 18:00 and 0:00.", "at twenty four hundred, thirteen hundred, eighteen hundred and zero "
                                             "hundred."},
        {"24:30 is not 9:60", "twenty four thirty is not nine sixty"},
        {"The balance is -1,000.", "The balance is minus one thousand."},
        {"\u22121,500 and -12,345 or -1,000.50",
         "minus one thousand five hundred and minus twelve thousand three hundred forty five or minus one "
         "thousand point five zero"},
        {"from 9:30-10:15", "from nine thirty to ten fifteen"},
        {"pages 10-20, 1-2-3, 1--2 and -5-10", "pages ten to twenty, one two three, one to two and minus five to "
                                               "ten"},
        {"50%-60% of a 3-year-old, 5'11 tall", "fifty percent to sixty percent of a three year-old, five eleven "
                                               "tall"},
        {"call 800-555-1234 or 555-0199", "call eight zero zero, five five five, one two three four or five "
                                          "five five, zero one nine nine"},
        {"(212) 555-0100 or 1-800-555-0000", "two one two, five five five, zero one zero zero or one, eight zero "
                                             "zero, five five five, zero zero zero zero"},
    };
    return forms;
}

// The words the numbers above are read with; a G2P step that is asked for anything holding one of them was
// given number words run together.
inline const std::vector<std::string>& englishNumberWords() {
    static const std::vector<std::string> words{
        "zero",     "one",      "two",     "three",   "four",     "five",    "six",      "seven",   "eight",
        "nine",     "ten",      "eleven",  "twelve",  "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
        "eighteen", "nineteen", "twenty",  "thirty",  "forty",    "fifty",   "sixty",    "seventy", "eighty",
        "ninety",   "hundred",  "thousand", "point",  "minus",    "to",      "hour",     "hours",   "minute",
        "minutes",  "second",   "seconds", "percent", "nineties", "eighties", "sixties", "thousands",
        "hundreds", "sevens",   "eights"};
    return words;
}

inline bool holdsNumberWordOrDigit(std::string_view key) {
    for (const char c : key)
        if (c >= '0' && c <= '9') return true;
    for (const std::string& word : englishNumberWords())
        if (word.size() > 2 && key.find(word) != std::string_view::npos) return true;
    return false;
}

} // namespace ondrel::test
