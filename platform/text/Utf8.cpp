#include "platform/text/Utf8.h"

#include <cstdint>
#include <cstring>
#include <utility>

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
    else if (c == 0xE0) {
        n = 3;
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) {
        n = 3;
        hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) {
        n = 4;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) {
        n = 4;
        hi = 0x8F;
    } else return 0;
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

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Copies the well-formed characters of `s` to `out` and hands each ill-formed subpart to
// `bad(begin, length)`, which writes what stands for it; where `bad` returns false the walk
// stops and returns that subpart's length, 0 once all of `s` is done.
template <class Bad>
std::size_t copyWellFormed(std::string_view s, std::string& out, Bad bad) {
    std::size_t subpart;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = inspect(s, i, subpart);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        if (!bad(i, subpart)) return subpart;
        i += subpart;
    }
    return 0;
}

// Appends the sanitised form of `s` to `out`. With `holdCutEnd`, a valid start of a
// character that the end of `s` cuts off is left undecoded; returns its length in bytes.
std::size_t sanitizeInto(std::string_view s, std::string& out, bool holdCutEnd) {
    return copyWellFormed(s, out, [&](std::size_t i, std::size_t length) {
        const auto lead = static_cast<unsigned char>(s[i]);
        if (holdCutEnd && i + length == s.size() && lead >= 0xC2 && lead <= 0xF4) return false;
        out += replacement;
        return true;
    });
}

} // namespace

std::string escapeInvalidUtf8(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    copyWellFormed(bytes, out, [&](std::size_t i, std::size_t length) {
        for (std::size_t k = i; k < i + length; ++k) {
            const auto byte = static_cast<unsigned char>(bytes[k]);
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
        return true;
    });
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    // Large texts (the speech lexicons) are checked whole while loading, so the common
    // cases go first: runs of ASCII eight bytes at a time, and two-byte sequences (Latin,
    // IPA, Greek, Cyrillic) without the general decoder.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    std::size_t subpart;
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint64_t word = 0;
        while (i + sizeof word <= bytes.size()) {
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if (word & 0x8080808080808080ull) break;
            i += sizeof word;
        }
        if (i == bytes.size()) break;
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            ++i;
        } else if (lead >= 0xC2 && lead <= 0xDF && i + 1 < bytes.size() && (byte(i + 1) & 0xC0) == 0x80) {
            i += 2;
        } else {
            const std::size_t n = inspect(bytes, i, subpart);
            if (n == 0) return false;
            i += n;
        }
    }
    return true;
}

std::string sanitizeUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    sanitizeInto(bytes, out, false);
    return out;
}

namespace {

std::string decodeUtf16(std::string_view bytes, bool bigEndian) {
    const auto unit = [&](std::size_t i) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
    };
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
            i += 2;
        } else if (u >= 0xD800 && u < 0xE000) {
            out.append(replacement);
        } else {
            appendUtf8(out, u);
        }
    }
    if (i < bytes.size()) out.append(replacement);
    return out;
}

} // namespace

std::string decodeTextFile(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return sanitizeUtf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decodeUtf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return decodeUtf16(bytes.substr(2), true);
    return sanitizeUtf8(bytes);
}

std::string Utf8Decoder::push(std::string_view bytes) {
    std::string input = std::move(held_);
    input.append(bytes);
    std::string out;
    out.reserve(input.size());
    const std::size_t cut = sanitizeInto(input, out, true);
    held_ = input.substr(input.size() - cut);
    return out;
}

std::string Utf8Decoder::finish() {
    std::string out = held_.empty() ? "" : std::string(replacement);
    held_.clear();
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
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
