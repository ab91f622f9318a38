#include "platform/text/Utf8.h"

namespace tolvek::text {

namespace {

// Looks at the sequence starting at s[i]. Returns its length when it is valid; otherwise
// returns 0 and sets `subpart` to the length of the maximal invalid subpart (at least 1),
// which is what one U+FFFD replaces.
std::size_t inspect(std::string_view s, std::size_t i, std::size_t& subpart) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    subpart = 1;
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) { n = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) { n = 4; hi = 0x8F; }
    else return 0;
    std::size_t k = i + 1;
    if (k >= s.size() || b(k) < lo || b(k) > hi) return 0;
    ++k;
    while (k < i + n) {
        if (k >= s.size() || b(k) < 0x80 || b(k) > 0xBF) {
            subpart = k - i;
            return 0;
        }
        ++k;
    }
    return n;
}

} // namespace

bool isValidUtf8(std::string_view bytes) {
    std::size_t subpart;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = inspect(bytes, i, subpart);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t subpart;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = inspect(bytes, i, subpart);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += subpart;
        }
    }
    return out;
}

void appendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t i = 0;
    for (std::size_t at; (at = text.find(from, i)) != std::string_view::npos; i = at + from.size()) {
        out.append(text, i, at - i);
        out.append(to);
    }
    out.append(text.substr(i));
    return out;
}

} // namespace tolvek::text
