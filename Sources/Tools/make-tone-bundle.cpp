// make-tone-bundle: writes a tiny model bundle of one fixture family (by default the English Nemotron one)
// whose hand-built models turn pure tones into words, so that tools and the dictation engine run without a
// real model bundle. The families and their options live in Tests/Support/FixtureFamilies.
#include "Support/FixtureFamilies.hpp"
#include "Tools/Support/Arguments.hpp"
#include "Tools/Support/Command.hpp"
#include "Tools/Support/Interrupt.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ondrel::test::fixtureFamilies;
using ondrel::test::FixtureFamily;

constexpr const char* kUsage =
    "usage: make-tone-bundle <bundle-folder> [--family NAME] [family options]\n"
    "       make-tone-bundle --list\n"
    "\n"
    "Writes a model bundle of the family NAME (default \"english\") whose models turn pure tones into\n"
    "words. The family's options follow the folder.\n"
    "  --family NAME  the family to write\n"
    "  --list         print the families\n";

// One family a line, the summaries in one column after the longest name.
void printFamilies(std::FILE* to) {
    std::size_t width = 0;
    for (const FixtureFamily& family : fixtureFamilies())
        width = std::max(width, family.name.size());
    for (const FixtureFamily& family : fixtureFamilies()) {
        std::fprintf(to, "  %-*.*s  %.*s\n", static_cast<int>(width), static_cast<int>(family.name.size()),
                     family.name.data(), static_cast<int>(family.summary.size()), family.summary.data());
    }
}

void printOptions(std::FILE* to, const FixtureFamily& family) {
    std::fprintf(to, "\nOptions of --family %.*s:\n%.*s", static_cast<int>(family.name.size()),
                 family.name.data(), static_cast<int>(family.options.size()), family.options.data());
    if (family.options.empty()) std::fputs("  (none)\n", to);
}

int usage(int code) {
    std::FILE* to = code == 0 ? stdout : stderr;
    std::fputs(kUsage, to);
    for (const FixtureFamily& family : fixtureFamilies())
        printOptions(to, family);
    return code;
}

int run(int argc, char** argv) {
    std::string folder;
    std::string_view familyName = fixtureFamilies().front().name;
    std::vector<std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(0);
        if (arg == "--list") {
            printFamilies(stdout);
            return 0;
        }
        if (arg == "--family") {
            if (i + 1 == argc) throw tools::missingValue(arg);
            familyName = argv[++i];
        } else if (folder.empty() && options.empty() && !arg.empty() && arg[0] != '-') {
            folder = arg;
        } else {
            options.emplace_back(arg);
        }
    }
    const FixtureFamily* family = ondrel::test::findFixtureFamily(familyName);
    if (family == nullptr) {
        std::fprintf(stderr, "make-tone-bundle: no family \"%.*s\"; the families are:\n",
                     static_cast<int>(familyName.size()), familyName.data());
        printFamilies(stderr);
        return 2;
    }
    if (folder.empty()) return usage(2);

    // An interrupted run leaves no folder it made: the outermost one of the path that is not there yet goes.
    // In a folder that was there, only the recordings are written whole (beside, then put in place).
    fs::path made;
    for (fs::path at = fs::absolute(folder); !at.empty() && !fs::exists(fs::symlink_status(at));
         at = at.parent_path()) {
        made = at;
        if (at == at.parent_path()) break;
    }
    const tools::InterruptCleanup removeMade([made] {
        std::error_code ignored;
        if (!made.empty()) fs::remove_all(made, ignored);
    });
    try {
        family->write(folder, options);
    } catch (const ondrel::test::FixtureUsageError& error) {
        throw tools::usageError(error.what());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tools::runCommand("make-tone-bundle", [&] { return run(argc, argv); });
}
