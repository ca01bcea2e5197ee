/*
 * Checks formatNumber, which prints the shortest text that reads back as the same value and always
 * shows a fractional digit or an exponent. It also checks millisecondPrecision and formatSeconds,
 * which round times to thousandths of a second.
 */
#include "Solvane/Shared/NumberFormat.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

using solvane::formatNumber;

TEST(NumberFormat, ShortestExactFormWithAFractionalDigit) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Whole values gain ".0", exponents keep at least two digits, 1e16 switches to exponent form
    // while 100000 does not, and NaN loses its sign.
    const std::pair<double, const char*> doubles[] = {
        {0.0, "0.0"},          {-0.0, "-0.0"},         {0.8, "0.8"},        {4.0, "4.0"},
        {0.6, "0.6"},          {1e20, "1.0e+20"},      {1.5e-7, "1.5e-07"}, {100000.0, "100000.0"},
        {0.0001, "0.0001"},    {1e16, "1.0e+16"},      {inf, "inf"},        {-inf, "-inf"},
        {std::nan(""), "nan"}, {-std::nan(""), "nan"},
    };
    for (const auto& [value, text] : doubles)
        EXPECT_EQ(formatNumber(value), text) << text;
    // A float prints as the float it is, not as its double expansion.
    EXPECT_EQ(formatNumber(0.7f * 1.2f), "0.84000003");
    EXPECT_EQ(formatNumber(0.5f), "0.5");
    EXPECT_EQ(formatNumber(3.0f), "3.0");
    // Round trip: parsing the text gives back exactly the same double.
    for (const double value : {0.1, 1.0 / 3.0, 2.5e-300, 123456789.125})
        EXPECT_EQ(std::stod(formatNumber(value)), value);
}

TEST(NumberFormat, TimesToTheMillisecond) {
    EXPECT_EQ(nlohmann::json(solvane::millisecondPrecision(0.1 + 2.3)).dump(), "2.4"); // not 2.4000000000000004
    // -0.0004 rounds to zero with a positive sign.
    EXPECT_EQ(solvane::millisecondPrecision(-0.0004), 0.0);
    EXPECT_FALSE(std::signbit(solvane::millisecondPrecision(-0.0004)));
    EXPECT_TRUE(std::isnan(solvane::millisecondPrecision(std::nan(""))));
    // Values too large to round are passed through unchanged.
    EXPECT_EQ(solvane::millisecondPrecision(1e300), 1e300);
    const std::pair<double, const char*> seconds[] = {
        {74.88, "74.880"}, {11.759999, "11.760"}, {-0.0004, "0.000"}, {2006.1146170000939, "2006.115"}};
    for (const auto& [value, text] : seconds)
        EXPECT_EQ(solvane::formatSeconds(value), text) << text;
}
