// Numbers in Chinese text as words: every rule of the pipeline, the conversions behind them, and digits of
// other scripts.
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace solvane {
namespace {

namespace N = MandarinNumberNormalizer;

TEST(MandarinNumberNormalizer, Rules) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024-03-05", "二零二四年三月五日"},
        {"2024/3/5", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024年3月", "二零二四年三月"},
        {"1998年", "一九九八年"},
        {"10:05", "十点五分"},
        {"08:30:15", "八点三十分十五秒"},
        {"$3.50", "三点五美元"},
        {"¥100", "一百元"},
        {"￥2", "二元"},
        {"€1.25", "一点二五欧元"},
        {"£7", "七英镑"},
        {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"1.0", "一"},
        {"0.05", "零点零五"},
        {"10", "十"},
        {"110", "一百一十"},
        {"1001", "一千零一"},
        {"1010", "一千零一十"},
        {"20000", "二万"},
        {"100010", "十万零一十"},
        {"100000001", "一亿零一"},
        {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
        {"-5", "-五"},
        // Too long for 64 bits, or in another script's digits: digit by digit, never left for the G2P to
        // drop.
        {"12345678901234567890", "一二三四五六七八九零一二三四五六七八九零"},
        {"12345678901234567890%", "百分之一二三四五六七八九零一二三四五六七八九零"},
        {"12345678901234567890/3", "三分之一二三四五六七八九零一二三四五六七八九零"},
        {"买了3个，花了$3.50", "买了三个，花了三点五美元"},
        {"没有数字", "没有数字"},
        {"２０２４年", "二零二四年"}, // full-width digits through digitString
        {"１２", "一二"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(N::normalize(text), expected) << text;

    // A long run with every rule's separators after it: each digit read once, in order.
    std::string run, spoken;
    for (int i = 0; i < 5000; ++i) {
        run += static_cast<char>('0' + i % 10);
        spoken += N::digitString(std::string(1, static_cast<char>('0' + i % 10)));
    }
    EXPECT_EQ(N::normalize(run + "/." + run + "%"), spoken + "/." + "百分之" + spoken);
}

TEST(MandarinNumberNormalizer, Conversions) {
    EXPECT_EQ(N::cardinal(0), "零");
    EXPECT_EQ(N::cardinal(-120), "负一百二十");
    EXPECT_EQ(N::cardinal(15), "十五");
    EXPECT_EQ(N::cardinal(100015), "十万零一十五");
    EXPECT_EQ(N::cardinal(1000000000000), "一兆");
    EXPECT_EQ(N::cardinal(9999999999999999),
              "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九");
    EXPECT_EQ(N::cardinal(std::numeric_limits<std::int64_t>::min()),
              "负九二二三三七二零三六八五四七七五八零八");
    EXPECT_EQ(N::fourDigitChunk(10, false), "一十");
    EXPECT_EQ(N::fourDigitChunk(1005, true), "一千零五");
    EXPECT_EQ(N::fourDigitChunk(0, true), "");
    EXPECT_THROW(N::fourDigitChunk(10000, true), std::invalid_argument);
    EXPECT_EQ(N::decimal("3.500"), "三点五");
    EXPECT_EQ(N::decimal("2.00"), "二");
    EXPECT_EQ(N::decimal(".5"), "点五");
    EXPECT_EQ(N::digitString("-1.2x٣"), "负一点二三");
}

} // namespace
} // namespace solvane
