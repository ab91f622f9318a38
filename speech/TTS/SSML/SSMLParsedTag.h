#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kelvane {

// One recognised SSML element of a text: what it asks for and where it stands. `start` and
// `end` bound the whole element in UTF-16 units of the text it was found in.
struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet; // "ipa" when not given; recorded, never examined
        std::string ph;
        std::string content; // untrimmed, references resolved
    };
    struct Sub {
        std::string alias;
        std::string content;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    std::int32_t start = 0;
    std::int32_t end = 0;
};

} // namespace kelvane
