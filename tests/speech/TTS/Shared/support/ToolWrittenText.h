/*
 * Supplies one table of text pairs, each a text as some outside tool or keyboard writes it and the
 * plain form it should be read as, so that a test can check that the first turns into the second
 * and that the second comes back unchanged.
 */
#pragma once

#include <string>
#include <vector>

namespace kelvane::testing {

// Text as outside tools write it, beside the same words typed plainly. Every text front end
// must say the two alike.
struct ToolWrittenText {
    // Names the tool or character at work and serves as the label of a failure.
    const char* source;
    std::string written;
    // Has to be a fixed point of the reading, so it can't hold a character that the reading would
    // change again.
    std::string plain;
};

// Built once, on the first call, and then shared by reference. The rows fix some close
// distinctions: a line end after a visible hyphen goes but the hyphen stays, as in well-known;
// after a soft hyphen both go, as in recognition; and a form feed becomes a second line end.
inline const std::vector<ToolWrittenText>& toolWrittenTexts() {
    static const std::vector<ToolWrittenText> texts = {
        {"pdftotext ligatures", "the \uFB01rst \uFB02ow in the o\uFB03ce", "the first flow in the office"},
        {"pdftotext compound broken at its hyphen", "a well-\nknown word", "a well-known word"},
        {"pdftotext soft hyphen at a line end", "the recog\u00AD\nnition of words", "the recognition of words"},
        {"pdftotext page break", "the end.\n\fThe start", "the end.\n\nThe start"},
        {"soft hyphen inside a word", "the recog\u00ADnition", "the recognition"},
        {"NFD (macOS file names, uconv -x nfd)", "Cafe\u0301 Ame\u0301lie", "Caf\u00E9 Am\u00E9lie"},
        {"full-width input method", "\uFF21\uFF22\uFF23\uFF11\uFF12\uFF13\uFF0C\u3000\uFF48\uFF45\uFF4C\uFF4C\uFF4F", "ABC123, hello"},
        {"Roman numeral character", "Chapter \u216B", "Chapter XII"},
        {"unit square", "5 \u339E", "5 km"},
        {"mathematical bold letters", "\U0001D421\U0001D41E\U0001D425\U0001D425\U0001D428 world", "hello world"},
        {"curly apostrophe", "don\u2019t stop", "don't stop"},
        {"modifier letter apostrophe", "don\u02BCt stop", "don't stop"},
        {"prime as apostrophe", "don\u2032t stop", "don't stop"},
        {"non-breaking hyphen", "a well\u2011known word", "a well-known word"},
        {"hyphen U+2010", "a well\u2010known word", "a well-known word"},
        {"web page &nbsp;", "hello\u00A0world", "hello world"},
        {"narrow no-break space", "hello\u202Fworld", "hello world"},
        {"thin space", "hello\u2009world", "hello world"},
        {"zero-width space in a word", "hel\u200Blo world", "hello world"},
        {"zero-width joiner in a word", "hel\u200Dlo world", "hello world"},
        {"word joiner in a word", "hel\u2060lo world", "hello world"},
        {"byte-order mark in a word", "hel\uFEFFlo world", "hello world"},
        {"byte-order mark at the start", "\uFEFFhello world", "hello world"},
        {"emoji with a variation selector", "hello \u2764\uFE0F world", "hello \u2764 world"},
        {"Windows line ends", "hello\r\nworld", "hello\nworld"},
        {"classic Mac line ends", "hello\rworld", "hello\nworld"},
    };
    return texts;
}

} // namespace kelvane::testing
