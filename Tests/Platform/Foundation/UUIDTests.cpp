/*
 * Checks foundation::UUID. New values must be distinct version 4 identifiers, printed in
 * upper-case hex, that parse back to equal values. Parsing accepts only the 36-character
 * hyphenated form, in either letter case. Equality, ordering and hashing go by the value.
 */
#include "Platform/Foundation/UUID.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

using foundation::UUID;

TEST(UUID, NewIdentifiersAreDistinctVersion4InUpperCaseAndReadBack) {
    // The third group must start with the version digit 4, and the fourth with 8, 9, A or B.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::unordered_set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        const UUID uuid;
        const std::string text = uuid.uuidString();
        ASSERT_TRUE(std::regex_match(text, form)) << text;
        // Parsing the printed form must give back an equal value.
        EXPECT_EQ(UUID::parse(text), uuid);
        // Inserting into the set fails on a repeat, so all 1000 new values must differ.
        EXPECT_TRUE(seen.insert(uuid).second) << text;
    }
}

TEST(UUID, ParsesOnlyTheHyphenatedHexadecimalForm) {
    const std::string canonical = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    for (const char* text : {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
                             "e621E1F8-c36C-495a-93Fc-0C247a3E6e5F"}) {
        const auto uuid = UUID::parse(text);
        ASSERT_TRUE(uuid) << text;
        EXPECT_EQ(uuid->uuidString(), canonical);
    }
    // Bytes follow the text order, two hex digits per byte, with hyphens skipped.
    EXPECT_EQ(UUID::parse(canonical)->bytes(), (UUID::Bytes{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                                            0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F}));
    // Rejected: wrong length, a missing or misplaced hyphen, a non-hex digit, braces, a leading
    // space and a wrong separator.
    for (const char* text :
         {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",
          "E621E1F8C36C-495A-93FC-0C247A3E6E5F0", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",
          "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "{621E1F8-C36C-495A-93FC-0C247A3E6E5}",
          " E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC+0C247A3E6E5F"}) {
        EXPECT_EQ(UUID::parse(text), std::nullopt) << text;
    }
}

TEST(UUID, ComparesAndHashesByValueInTheOrderOfItsText) {
    // The two first differ at byte 8, where low has 00 and high has 01, so low sorts first in both
    // value and text despite its larger last byte.
    const UUID low = *UUID::parse("00000000-0000-0000-0000-0000000000FF");
    const UUID high = *UUID::parse("00000000-0000-0000-0100-000000000000");
    EXPECT_LT(low, high);
    EXPECT_LT(low.uuidString(), high.uuidString());
    EXPECT_NE(low, high);
    const UUID same = *UUID::parse("00000000-0000-0000-0100-000000000000");
    EXPECT_EQ(same, high);
    // Equal values must hash equally, which the unordered_set in the first test relies on.
    EXPECT_EQ(std::hash<UUID>{}(same), std::hash<UUID>{}(high));
}
