#include "engine/Protocol/CommandText.h"

namespace tolvek::protocol::CommandText {

namespace {

// The code point starting at `i` and its length in bytes. A byte that does not start a
// well-formed sequence counts as one character that is not white space.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) return {0xFFFD, 1};
    if (length == 1) return {lead, 1};
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length]) return {0xFFFD, 1}; // an overlong form is not the character it spells
    return {c, length};
}

// Start of the code point that ends just before `end`.
std::size_t previousStart(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    if (decodeAt(s, i).second != end - i) return end - 1;
    return i;
}

} // namespace

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, length] = decodeAt(text, begin);
        if (!isWhiteSpace(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = previousStart(text, end);
        if (!isWhiteSpace(decodeAt(text, start).first)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::pair<std::string_view, std::string_view>> splitVerb(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        auto [c, length] = decodeAt(line, i);
        if (isWhiteSpace(c)) return std::pair{line.substr(0, i), trimmed(line.substr(i + length))};
        i += length;
    }
    return std::nullopt;
}

} // namespace tolvek::protocol::CommandText
