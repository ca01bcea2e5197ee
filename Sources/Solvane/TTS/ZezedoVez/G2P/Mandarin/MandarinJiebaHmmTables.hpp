// The log-probabilities of the segmentation HMM, from three files of the Mandarin "g2p" folder. Immutable
// once built; safe to read from any thread. Values are stored as little-endian IEEE single precision and
// widened to double when read:
//   "jieba_hmm_start.bin"  exactly 16 bytes: start[begin, middle, end, single]
//   "jieba_hmm_trans.bin"  exactly 64 bytes: trans[from][to], row by row
//   "jieba_hmm_emit.bin"   records of 20 bytes: u32 code point, then its 4 emission values
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace solvane {

struct MandarinJiebaHmmTables {
    class LoadError : public SolvaneError {
      public:
        enum class Kind { truncated, wrongSize };
        static LoadError truncated(std::string name) {
            return LoadError(Kind::truncated, std::move(name), 0, 0);
        }
        static LoadError wrongSize(std::string name, long long expected, long long actual) {
            return LoadError(Kind::wrongSize, std::move(name), expected, actual);
        }
        Kind kind() const { return kind_; }
        const std::string& name() const { return name_; }
        long long expected() const { return expected_; }
        long long actual() const { return actual_; }

      private:
        LoadError(Kind kind, std::string name, long long expected, long long actual);
        Kind kind_;
        std::string name_;
        long long expected_, actual_;
    };

    using Row = std::array<double, 4>;
    static constexpr double unknownCharLogProb = -3.14e38;

    Row start{};
    std::array<Row, 4> trans{};
    std::unordered_map<std::string, Row> emit; // NFC character -> emission per state

    MandarinJiebaHmmTables() = default;
    // Throws std::invalid_argument (a caller's mistake) unless start has 4 values, trans 4 rows of 4 and
    // every emission entry 4.
    MandarinJiebaHmmTables(const std::vector<double>& start, const std::vector<std::vector<double>>& trans,
                           const std::unordered_map<std::string, std::vector<double>>& emit);
    // Parses the three files' bytes; throws LoadError.
    MandarinJiebaHmmTables(std::span<const std::uint8_t> startData, std::span<const std::uint8_t> transData,
                           std::span<const std::uint8_t> emitData);

    // Reads the start, trans and emit files of `directory` in that order, then parses them.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    struct Encoded {
        std::vector<std::uint8_t> start, trans, emit;
    };
    // The three files' bytes (emission records sorted by code point): the parser's inverse.
    Encoded encoded() const;

    bool operator==(const MandarinJiebaHmmTables&) const = default;
};

} // namespace solvane
