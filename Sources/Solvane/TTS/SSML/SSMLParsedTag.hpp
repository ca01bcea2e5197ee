// One recognised SSML element (phoneme, sub or say-as) with the byte range of the whole element, opening
// tag to closing tag, in the UTF-8 text it was found in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace solvane {

struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet; // "ipa" when not given
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;
    struct Range {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool operator==(const Range&) const = default;
    };

    TagType type;
    Range range;
    bool operator==(const SSMLParsedTag&) const = default;
};

} // namespace solvane
