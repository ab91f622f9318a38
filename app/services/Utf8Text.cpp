/*
 * Makes valid UTF-8 of any bytes, with one decoding loop for whole texts and for streams. The two
 * differ only in a character cut off at the end: sanitize replaces it, while Decoder keeps its
 * bytes in `held_` and puts them before the next piece. A stream therefore has to end with finish,
 * or a cut character is lost silently.
 */
#include "app/services/Utf8Text.h"

namespace tolvek::app::Utf8Text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Decodes `bytes` into `out`; returns how many bytes at the end form the valid start of a
// character that is not complete (left undecoded).
size_t decode(std::string_view bytes, std::string& out)
{
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Counts the continuation bytes. 0 covers bytes that cannot start a character: stray
        // continuations, 0xC0 and 0xC1 (overlong forms only) and anything above 0xF4.
        size_t needed = lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xF0 && lead <= 0xF4 ? 3 : 0;
        if (needed == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // Only the first continuation byte has narrower limits: E0 and F0 exclude overlong forms,
        // ED the surrogates, F4 values above U+10FFFF.
        unsigned char lower = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
        unsigned char upper = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
        size_t k = 1;
        for (; k <= needed; ++k) {
            // The bytes so far are valid, but the text ends: E2 82 at the end returns 2.
            if (i + k >= n)
                return n - i;
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < lower || next > upper)
                break;
            lower = 0x80;
            upper = 0xBF;
        }
        if (k <= needed) {
            out += replacement;
            // Skips only the valid beginning, and the offending byte is read afresh: E2 82 41
            // gives U+FFFD and then "A".
            i += k;
            continue;
        }
        out.append(bytes.substr(i, needed + 1));
        i += needed + 1;
    }
    return 0;
}

} // namespace

std::string sanitize(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    if (decode(bytes, out) > 0)
        out += replacement;
    return out;
}

std::string Decoder::push(std::string_view bytes)
{
    std::string input = held_;
    input.append(bytes);
    std::string out;
    size_t incomplete = decode(input, out);
    // At most three bytes are kept, the longest possible unfinished start.
    held_ = input.substr(input.size() - incomplete);
    return out;
}

std::string Decoder::finish()
{
    std::string out = held_.empty() ? "" : std::string(replacement);
    held_.clear();
    return out;
}

} // namespace tolvek::app::Utf8Text
