#include "platform/text/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tolvek::text::isValidUtf8;
using tolvek::text::sanitizeUtf8;

TEST(Utf8, MalformedSequencesBecomeOneReplacementPerMaximalSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain /path", "plain /path"},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"}, // é € 🎤
        {"Caf\xE9", "Caf" + fffd},                                                                  // Latin-1 byte
        {"\x80x", fffd + "x"},                                                                      // lone continuation byte
        {"ab\xE2\x82", "ab" + fffd}, // truncated at the end: one replacement
        {"\xE2\x82x", fffd + "x"},
        {"\xC0\xAF", fffd + fffd},                        // overlong: C0 never starts a sequence
        {"\xE0\x80\x80", fffd + fffd + fffd},             // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"\xF0\x9F\x8E", fffd},                           // truncated four-byte form
        {std::string("a\0b", 3), std::string("a\0b", 3)}, // NUL is valid UTF-8
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(sanitizeUtf8(input), expected);
        EXPECT_EQ(isValidUtf8(input), input == expected);
        EXPECT_TRUE(isValidUtf8(sanitizeUtf8(input)));
    }
}

TEST(Utf8, EscapingShowsTheBytesThatAreNotUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"/meetings/Caf\xC3\xA9", "/meetings/Caf\xC3\xA9"},
        {"m_\xFF", "m_\\xFF"},
        {"\xE2\x82x", "\\xE2\\x82x"}, // a cut sequence: each of its bytes
        {"\xC0\xAF", "\\xC0\\xAF"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(tolvek::text::escapeInvalidUtf8(input), expected);
}

// The check skips ASCII eight bytes at a time and reads two-byte sequences apart from the
// general decoder: each sequence, valid or not, at every offset around those eight-byte
// steps and at the end of the text, is judged as the decoder judges it.
TEST(Utf8, ValidityOfLongTextsAgreesWithTheDecoderAtEveryOffset) {
    const std::string sequences[] = {"\xC3\xA9",
                                     "\xCB\x88",
                                     "\xDF\xBF",
                                     "\xC2\x80",
                                     "\xE1\xB5\xBB",
                                     "\xF0\x9F\x8E\xA4", // valid
                                     "\xC3",
                                     "\xC3\x28",
                                     "\xC1\x80",
                                     "\xC0\xAF",
                                     "\x80",
                                     "\xE0\x80\x80",
                                     "\xED\xA0\x80",
                                     "\xF4\x90\x80\x80",
                                     "\xF8\x88\x80\x80\x80",
                                     "\xFF"};
    for (const auto& sequence : sequences)
        for (std::size_t before = 0; before < 18; ++before)
            for (const std::size_t after : {0, 1, 9}) {
                const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
                tolvek::text::Utf8Decoder decoder; // the general decoder, without the fast paths
                const std::string decoded = decoder.push(text) + decoder.finish();
                EXPECT_EQ(isValidUtf8(text), decoded == text) << before << " " << after;
            }
}

TEST(Utf8, AppendsEachScalarInItsShortestForm) {
    std::string out;
    for (char32_t c : {U'a', U'\u00E9', U'\uE000', U'\U0001F600'}) tolvek::text::appendUtf8(out, c);
    EXPECT_EQ(out, "a\xC3\xA9\xEE\x80\x80\xF0\x9F\x98\x80");
}

TEST(Utf8, ReplaceAllDoesNotRescanWhatItPutIn) {
    EXPECT_EQ(tolvek::text::replaceAll("a `` b ``", "``", "\""), "a \" b \"");
    EXPECT_EQ(tolvek::text::replaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(tolvek::text::replaceAll("x . y .", " .", "."), "x. y.");
    EXPECT_EQ(tolvek::text::replaceAll("abc", "", "z"), "abc");
    EXPECT_EQ(tolvek::text::replaceAll("", "a", "b"), "");
}

TEST(Utf8Decoder, HoldsACharacterCutBetweenPiecesUntilItsRestArrives) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::vector<std::string> pieces;
        std::string expected; // all pieces pushed, then finished
    };
    const Case cases[] = {
        {{"Caf\xC3", "\xA9"}, "Caf\xC3\xA9"},                 // é cut after its lead byte
        {{"\xF0\x9F", "\x8E", "\xA4!"}, "\xF0\x9F\x8E\xA4!"}, // 🎤 in three pieces
        {{"ab\xE2\x82"}, "ab" + fffd},                        // cut by the end of the stream
        {{"\xE2\x82", "x"}, fffd + "x"},                      // the rest never comes
        {{"\xE0\x80", "\x80"}, fffd + fffd + fffd},           // overlong: not held
        {{"\x80", "\xC0"}, fffd + fffd},                      // never a start: not held
        {{"plain", " text"}, "plain text"},
    };
    for (const auto& c : cases) {
        tolvek::text::Utf8Decoder decoder;
        std::string out;
        for (const auto& piece : c.pieces) out += decoder.push(piece);
        out += decoder.finish();
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(decoder.finish(), "");
    }
}

TEST(Utf8Decoder, ReleasesAHeldLeadByteAtOnceWhenTheNextPieceBreaksIt) {
    tolvek::text::Utf8Decoder decoder;
    EXPECT_EQ(decoder.push("a\xC3"), "a");
    EXPECT_EQ(decoder.push("b"), "\xEF\xBF\xBD"
                                 "b");
    EXPECT_EQ(decoder.finish(), "");
}

// What editors save as text: the bytes below are iconv's (UTF-8 to UTF-16, and to UTF-16BE of a
// text that began with a byte order mark) and a UTF-8 file with its mark.
TEST(Utf8, TextFilesAreReadAsTheirByteOrderMarkSays) {
    const std::string zoe = "Zo\xC3\xAB";
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF" + zoe + "\n", zoe + "\n"},
        {std::string("\xFF\xFEZ\0o\0\xEB\0\r\0\n\0\x3D\xD8\x00\xDE\n\0", 18), zoe + "\r\n\xF0\x9F\x98\x80\n"},
        {std::string("\xFE\xFF\0Z\0o\0\xEB\0\n", 10), zoe + "\n"},
        // No mark: UTF-8 as it stands, only the first mark goes, and a lone 0xFF is no mark.
        {zoe, zoe},
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"\xFFx", fffd + "x"},
        {"", ""},
        // A lone surrogate, a high one at the end, and an odd last byte.
        {std::string("\xFF\xFE\x00\xDCx\0", 6), fffd + "x"},
        {std::string("\xFF\xFEx\0\x3D\xD8", 6), "x" + fffd},
        {std::string("\xFF\xFEx\0y", 5), "x" + fffd},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(testing::PrintToString(item.bytes));
        EXPECT_EQ(tolvek::text::decodeTextFile(item.bytes), item.text);
    }
}
