// The embed request as scripts and JSON writers spell it.
#include "engine/Process/EmbeddingRequest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

using tolvek::engine::EmbeddingRequest;

namespace {

std::string requestWithId(const std::string& id) { return R"({"segments":[{"segment_id":)" + id + R"(,"start":1.5,"end":4}]})"; }

} // namespace

// Python writes an id held as a float with a fraction part or an exponent. Digits alone are
// read exactly over the 64-bit range; a float is taken only where a double still holds every
// integer (below 2^53), so two ids that differ as written never read as one.
TEST(EmbeddingRequest, SegmentIdsAreReadAsWrittenOrRefused) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string written;
        std::optional<std::int64_t> id; // none: refused
    };
    const Case cases[] = {
        {"12", 12},
        {"12.0", 12},
        {"1.2e1", 12},
        {"1E3", 1000},
        {"-0", 0},
        {"-0.0", 0},
        {"-7", -7},
        {"-7.0", -7},
        {"9223372036854775807", highest},
        {"-9223372036854775808", lowest},
        {"9007199254740993", 9007199254740993},
        {"9007199254740991.0", 9007199254740991},
        {"-9007199254740991.0", -9007199254740991},
        // A double reads each of these as 2^53 or as the end of the 64-bit range.
        {"9007199254740992.0", std::nullopt},
        {"9007199254740993.0", std::nullopt},
        {"9.2e18", std::nullopt},
        {"-9.223372036854775808e18", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1e19", std::nullopt},
        {"12.5", std::nullopt},
        {"1e-3", std::nullopt},
        {"\"12\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[12]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        if (c.id) {
            const auto request = EmbeddingRequest::decode(requestWithId(c.written));
            ASSERT_EQ(request.segments.size(), 1u);
            EXPECT_EQ(request.segments[0].segmentId, *c.id);
            EXPECT_EQ(request.segments[0].start, 1.5);
            EXPECT_EQ(request.segments[0].end, 4.0);
        } else {
            try {
                EmbeddingRequest::decode(requestWithId(c.written));
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Could not decode embedding request at segments[0].segment_id: expected a 64-bit integer");
            }
        }
    }
}

// A request that is no JSON says where and why, in one short line: the forms scripts
// produce by mistake (jq or Python's indent spreading it over lines, two objects on a line,
// a blank first line, UTF-16 from Windows PowerShell) and damaged text, whose token is not
// echoed.
TEST(EmbeddingRequest, TextThatIsNoJsonIsRefusedWithItsFault) {
    const std::string megabyte(1 << 20, 'x');
    struct Case {
        std::string line;
        std::string message;
    };
    const Case cases[] = {
        {"{\n", "The embedding request is not valid JSON: the line ends inside the JSON value; write the request on one line"},
        {"{\"segments\": [\n",
         "The embedding request is not valid JSON: the line ends inside the JSON value; write the request on one line"},
        {"\n", "The embedding request is not valid JSON: the request line is blank"},
        {" \r\n", "The embedding request is not valid JSON: the request line is blank"},
        {"{\"segments\":[]} {\"segments\":[]}\n",
         "The embedding request is not valid JSON: syntax error while parsing value - unexpected '{'; expected end of input at "
         "byte 17"},
        {"{\"segments\":[]", "The embedding request is not valid JSON: syntax error while parsing object - unexpected end of input; "
                             "expected '}' at byte 15"},
        {"{\"segments\":[],\"x\":\"\\ud800\"}\n",
         "The embedding request is not valid JSON: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF "
         "must be followed by U+DC00..U+DFFF at byte 27"},
        {"{\"x\":\"" + megabyte + "\xff\"}\n",
         "The embedding request is not valid JSON: syntax error while parsing value - invalid string: ill-formed UTF-8 byte at "
         "byte 1048583"},
        {std::string("\xFF\xFE{\0\"\0s\0\n", 9),
         "The embedding request is not valid JSON: the request is UTF-16 text; write it as UTF-8"},
        {std::string("{\0\"\0s\0\n", 7), "The embedding request is not valid JSON: the request is UTF-16 text; write it as UTF-8"},
        {std::string("\0{\0\"\0s\n", 7), "The embedding request is not valid JSON: the request is UTF-16 text; write it as UTF-8"},
        {"{'segments': []}\n",
         "The embedding request is not valid JSON: syntax error while parsing object key - invalid literal at byte 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        try {
            EmbeddingRequest::decode(c.line);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}
