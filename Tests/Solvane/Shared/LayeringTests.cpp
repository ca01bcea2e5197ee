// The package's shared foundation knows no model family: nothing under Solvane/Shared includes a header of
// the recognizers, diarizers, synthesizers or voice activity folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

TEST(Layering, SharedFoundationIncludesNoModelFamily) {
    // ONDREL_SOURCE_DIR must be defined when compiling, pointing at the source tree.
    const std::filesystem::path shared = std::filesystem::path(ONDREL_SOURCE_DIR) / "Sources/Solvane/Shared";
    ASSERT_TRUE(std::filesystem::is_directory(shared));
    // Matches include lines, allowing spaces and either bracket style, whose path starts with any
    // of the four model-family folders.
    const std::regex familyInclude(R"(^\s*#\s*include\s*[<"]Solvane/(ASR|Diarizer|TTS|VAD)/)");
    std::vector<std::string> offending;
    std::size_t scanned = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(shared)) {
        const auto ext = entry.path().extension();
        // Only C and C++ sources and headers are scanned.
        if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp" && ext != ".h")) continue;
        ++scanned;
        std::ifstream in(entry.path());
        std::string line;
        // Lines are numbered from 1, so each offending line is reported with its location.
        for (int number = 1; std::getline(in, line); ++number)
            if (std::regex_search(line, familyInclude))
                offending.push_back(entry.path().lexically_relative(shared).string() + ":" +
                                    std::to_string(number) + ": " + line);
    }
    // Guards against passing vacuously when the folder yields no sources.
    EXPECT_GT(scanned, 0u);
    EXPECT_TRUE(offending.empty()) << ::testing::PrintToString(offending);
}

} // namespace
