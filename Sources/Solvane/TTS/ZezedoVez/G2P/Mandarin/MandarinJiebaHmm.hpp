// Splits characters that no lexicon word or phrase covers into words: every character is tagged as the begin,
// middle or end of a word or as a word alone, and the best tag sequence is found by Viterbi in double
// precision (linear in the length). Immutable; safe from any thread.
#pragma once

#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace solvane {

struct MandarinJiebaHmm {
    MandarinJiebaHmmTables tables;

    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables(std::move(tables)) {}

    // The words of the text in order (joined they give the text back); one character is its own word.
    std::vector<std::string> segment(std::string_view text) const;
};

} // namespace solvane
