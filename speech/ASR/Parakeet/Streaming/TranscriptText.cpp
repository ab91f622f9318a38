/*
 * Builds display text piece by piece without rescanning what is already there. Each piece has its
 * word marks turned into spaces and is then split into visible text and trailing white space. The
 * trailing part waits in pending_ and joins text_ only when visible text follows, so text_ is
 * trimmed after every append. Two UTF-8 helpers recognise white space from its first byte forwards
 * and from its end backwards.
 */
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"

#include "speech/ASR/Shared/PieceText.h"

#include <cstdint>

namespace kelvane {

namespace {

// The white space that trimming removes: the tab and Unicode's space separators.
bool isTrimmed(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the trimmed code point starting at text[at], or 0. The separators outside
// ASCII are two or three bytes long.
std::size_t trimmedAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[at + k]); };
    const std::size_t left = text.size() - at;
    if (byte(0) < 0x80) return isTrimmed(byte(0)) ? 1 : 0;
    if ((byte(0) & 0xE0) == 0xC0 && left >= 2 && (byte(1) & 0xC0) == 0x80) {
        // For U+00A0, bytes C2 A0, this gives (0x02 << 6) | 0x20 = 0xA0.
        const char32_t c = (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        return isTrimmed(c) ? 2 : 0;
    }
    if ((byte(0) & 0xF0) == 0xE0 && left >= 3 && (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80) {
        const char32_t c = (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        return isTrimmed(c) ? 3 : 0;
    }
    return 0;
}

// Length of the trimmed code point ending just before text[end], or 0.
std::size_t trimmedBefore(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        const std::size_t at = end - length;
        if ((static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80) continue; // a continuation byte
        // The lengths must agree, so stray continuation bytes after a complete space are not taken
        // as part of it.
        return trimmedAt(text.substr(0, end), at) == length ? length : 0;
    }
    return 0;
}

} // namespace

void TranscriptText::append(std::string_view piece) {
    std::string spaced;
    spaced.reserve(piece.size());
    for (std::size_t at = 0; at < piece.size();) {
        if (piece.compare(at, wordMark.size(), wordMark) == 0) {
            spaced += ' ';
            at += wordMark.size();
        } else {
            spaced += piece[at++];
        }
    }
    std::string_view rest = spaced;
    // Leading white space is dropped only before the first visible text; later it separates words
    // and has to stay.
    if (text_.empty()) {
        std::size_t at = 0;
        while (at < rest.size()) {
            const std::size_t length = trimmedAt(rest, at);
            if (!length) break;
            at += length;
        }
        rest.remove_prefix(at);
    }
    std::size_t end = rest.size();
    while (end > 0) {
        const std::size_t length = trimmedBefore(rest, end);
        if (!length) break;
        end -= length;
    }
    // A piece of white space alone extends pending_, or vanishes if there is no text yet.
    if (end == 0) {
        if (!text_.empty()) pending_.append(rest);
        return;
    }
    // After "▁hello", "▁" and "world", the space held back from the second piece is added here,
    // giving "hello world".
    text_ += pending_;
    text_.append(rest.substr(0, end));
    pending_.assign(rest.substr(end));
}

void TranscriptText::clear() {
    text_.clear();
    pending_.clear();
}

} // namespace kelvane
