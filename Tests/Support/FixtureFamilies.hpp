// The fixture families that `make-tone-bundle --family NAME` writes: one table row per family. A family is
// one Tests/Support/<Family>ToneBundle.{hpp,cpp} pair that writes its bundle and reads its own command-line
// options (with `FixtureArguments`), plus its row in `fixtureFamilies()`; the command itself never changes.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

// Writes the family's bundle into `folder` from the command-line options that follow the folder (and
// `--family NAME`). Throws FixtureUsageError for options it does not accept; any other exception is a
// failure to write. Reports what it wrote on standard output.
using FixtureFamilyWriter = void (*)(const std::filesystem::path& folder,
                                     const std::vector<std::string>& arguments);

struct FixtureFamily {
    std::string_view name;    // the value of `--family`
    std::string_view summary; // one line for `--list`
    std::string_view options; // the family's options, one per line, each starting "  --", or empty
    FixtureFamilyWriter write;
};

// Every family; the first one is written when no `--family` is given.
std::span<const FixtureFamily> fixtureFamilies();

// The family called `name`, or nullptr.
const FixtureFamily* findFixtureFamily(std::string_view name);

// A command-line option a family does not accept, or one without its value.
class FixtureUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A family writer's options. Each read takes its option out of the list (a repeated option: the last one
// counts); `finish()` then rejects whatever is left.
class FixtureArguments {
public:
    explicit FixtureArguments(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

    // Whether `name` was given.
    bool flag(std::string_view name);
    // The argument after `name`, if `name` was given; throws FixtureUsageError when nothing follows it.
    std::optional<std::string> value(std::string_view name);
    // `value(name)` read as a number; throws FixtureUsageError when it is not one.
    std::optional<double> number(std::string_view name);
    // `number(name)` within [min, max] (a whole number with `whole`); throws FixtureUsageError naming the
    // range otherwise, so that no option asks for more work, memory or disk than the range allows.
    std::optional<double> number(std::string_view name, double min, double max, bool whole = false);
    // Throws FixtureUsageError naming the first argument no read took.
    void finish() const;

private:
    std::vector<std::string> arguments_;
};

// Writes 16 kHz mono samples as a WAV file (the tone speech a bundle transcribes).
void writeFixtureWav(const std::filesystem::path& file, std::span<const float> samples);

// The longest tone speech a family writes, as its --seconds bound: an hour.
inline constexpr double kMaxToneSpeechSeconds = 3600.0;

// Refuses (FixtureUsageError) a --text whose words (separated by white space) would speak longer than
// kMaxToneSpeechSeconds, each word a burst of `burst` seconds, `gap` seconds between two, and `edges` seconds
// of silence around them all. Checked before the speech is made, so that its memory stays bounded.
void checkToneSpeechText(std::string_view text, double burst, double gap, double edges);

} // namespace ondrel::test
