// The request parser: what is accepted, and the exact error for each way a line fails.
#include "engine/Playback/PlaybackRequest.h"

#include <gtest/gtest.h>

using namespace tolvek::engine;

namespace {

// The id is the one the error must carry. It is nullopt for a line that fails before a valid id
// has been read, and the line's own id for a later failure.
struct Rejected {
    std::string line;
    std::optional<std::int64_t> id;
    std::string message;
};

} // namespace

// The rows follow the order of the checks: the text must be a JSON object, then the id must be
// valid, then op must be a string, then the op and its fields must fit. A line gets the error of
// the first check it fails, so a good op with id 0 is still refused for its id.
TEST(PlaybackRequest, RejectsEachBrokenLineWithItsMessage) {
    // 9007199254740992 is 2 to the 53rd, one above the largest id the next test accepts. An
    // unknown op and a bad field share one message with the op copied in as sent, so an empty op
    // leaves two spaces in "Invalid  command". The number 1e999 fails the whole line as JSON,
    // which is why that row expects no id although the line has one.
    const std::vector<Rejected> rows = {
        {"", std::nullopt, "Malformed command"},
        {"[1]", std::nullopt, "Malformed command"},
        {"null", std::nullopt, "Malformed command"},
        {"{\"id\":1,", std::nullopt, "Malformed command"},
        {"{}", std::nullopt, "Expected a positive integer id"},
        {R"({"id":true,"op":"play"})", std::nullopt, "Expected a positive integer id"},
        {R"({"id":"7","op":"play"})", std::nullopt, "Expected a positive integer id"},
        {R"({"id":0,"op":"play"})", std::nullopt, "Expected a positive integer id"},
        {R"({"id":-3,"op":"play"})", std::nullopt, "Expected a positive integer id"},
        {R"({"id":2.5,"op":"play"})", std::nullopt, "Expected a positive integer id"},
        {R"({"id":9007199254740992,"op":"play"})", std::nullopt, "Expected a positive integer id"},
        {R"({"id":3})", 3, "Malformed command"},
        {R"({"id":3,"op":7})", 3, "Malformed command"},
        {R"({"id":3,"op":null})", 3, "Malformed command"},
        {R"({"id":3,"op":"jump"})", 3, "Invalid jump command"},
        {R"({"id":3,"op":""})", 3, "Invalid  command"},
        {R"({"id":3,"op":"Mute","track":"mic","on":true})", 3, "Invalid Mute command"},
        {R"({"id":4,"op":"rate","r":0.45})", 4, "Invalid rate command"},
        {R"({"id":4,"op":"rate","r":1.25})", 4, "Invalid rate command"},
        {R"({"id":4,"op":"rate","r":3.05})", 4, "Invalid rate command"},
        {R"({"id":4,"op":"rate"})", 4, "Invalid rate command"},
        {R"({"id":4,"op":"rate","r":null})", 4, "Invalid rate command"},
        {R"({"id":4,"op":"rate","r":true})", 4, "Invalid rate command"},
        {R"({"id":5,"op":"gate"})", 5, "Invalid gate command"},
        {R"({"id":5,"op":"gate","windows":[{"start":1,"end":1}]})", 5, "Invalid gate command"},
        {R"({"id":5,"op":"gate","windows":[{"start":-1,"end":1}]})", 5, "Invalid gate command"},
        {R"({"id":5,"op":"gate","windows":[{"start":1}]})", 5, "Invalid gate command"},
        {R"({"id":5,"op":"gate","windows":[null]})", 5, "Invalid gate command"},
        {R"({"id":5,"op":"gate","windows":{"start":1,"end":2}})", 5, "Invalid gate command"},
        {R"({"id":6,"op":"seek","s":1})", 6, "Invalid seek command"},
        {R"({"id":6,"op":"seek","s":1,"play":1})", 6, "Invalid seek command"},
        {R"({"id":6,"op":"seek","s":1e999,"play":true})", std::nullopt, "Malformed command"}, // beyond any double
        {R"({"id":7,"op":"play","s":"x"})", 7, "Invalid play command"},
        {R"({"id":8,"op":"mute","track":"speakers","on":true})", 8, "Invalid mute command"},
        {R"({"id":8,"op":"mute","track":"mic"})", 8, "Invalid mute command"},
        {R"({"id":9,"op":"preview","from_s":1})", 9, "Invalid preview command"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        try {
            PlaybackRequest::parse(row.line);
            // Reached only when parse returns. The failure is recorded and the loop goes on to the
            // remaining rows.
            ADD_FAILURE() << "accepted";
        } catch (const PlaybackFailure& f) {
            EXPECT_EQ(f.error().id, row.id);
            EXPECT_EQ(f.error().message, row.message);
            EXPECT_EQ(f.error().kind, "protocol");
            // A refused line is not fatal: the sender may go on with its next command.
            EXPECT_FALSE(f.error().fatal);
        }
    }
}

// With the refused rates above, 0.5, 1.7 and 3.0 fit a range with both ends included and steps of
// a tenth: 0.45 and 3.05 fall outside it, 1.25 between two steps.
TEST(PlaybackRequest, AcceptsEachOpWithTheFieldsItNeeds) {
    // These are lenient cases on purpose: 7.0 counts as an integer, windows may overlap and come
    // unsorted, a preview may end before it starts, an unknown key is ignored, and a null in a
    // field the op does not need counts as absent.
    for (const char* line : {
             R"({"id":1,"op":"play"})",
             R"({"id":7.0,"op":"pause"})",
             R"({"id":9007199254740991,"op":"quit"})",
             R"({"id":1,"op":"rate","r":0.5})",
             R"({"id":1,"op":"rate","r":1.7})",
             R"({"id":1,"op":"rate","r":3.0})",
             R"({"id":1,"op":"gate","windows":[]})",
             R"({"id":1,"op":"gate","windows":[{"start":5,"end":6},{"start":0,"end":9}]})",
             R"({"id":1,"op":"preview","from_s":5,"until_s":3,"colour":"red"})",
             R"({"id":1,"op":"play","s":null,"track":null})",
         }) {
        SCOPED_TRACE(line);
        EXPECT_NO_THROW(PlaybackRequest::parse(line));
    }
}

TEST(PlaybackRequest, DecodesFieldsUnderSnakeCaseOrFieldNames) {
    // One line mixes both spellings, so each field is looked up on its own and not by a style
    // chosen for the whole line.
    auto preview = PlaybackRequest::parse(R"({"id":12,"op":"preview","from_s":1.5,"untilS":2.5})");
    EXPECT_EQ(preview.id, 12);
    EXPECT_EQ(preview.fromS, 1.5);
    EXPECT_EQ(preview.untilS, 2.5);

    // The field's own spelling wins over its snake_case twin.
    EXPECT_EQ(PlaybackRequest::parse(R"({"id":1,"op":"preview","from_s":1,"fromS":2,"until_s":3})").fromS, 2.0);

    auto mute = PlaybackRequest::parse(R"({"id":2,"op":"mute","track":"system","on":false})");
    EXPECT_EQ(mute.track, PlaybackTrack::system);
    EXPECT_EQ(mute.on, false);

    auto seek = PlaybackRequest::parse(R"({"id":3,"op":"seek","s":4.25,"play":true})");
    EXPECT_EQ(seek.s, 4.25);
    EXPECT_EQ(seek.play, true);

    // null turns the gate off; an empty list keeps it on with nothing audible.
    auto off = PlaybackRequest::parse(R"({"id":4,"op":"gate","windows":null})");
    // Null must stay distinct from a missing key here: a gate without windows is refused in the
    // first test.
    EXPECT_FALSE(off.windows.has_value());
    auto closed = PlaybackRequest::parse(R"({"id":5,"op":"gate","windows":[]})");
    // The list is dereferenced next, so the test has to stop here if it is absent.
    ASSERT_TRUE(closed.windows.has_value());
    EXPECT_TRUE(closed.windows->empty());
    auto open = PlaybackRequest::parse(R"({"id":6,"op":"gate","windows":[{"start":0.5,"end":1}]})");
    ASSERT_EQ(open.windows->size(), 1u);
    EXPECT_EQ((*open.windows)[0].start, 0.5);
    EXPECT_EQ((*open.windows)[0].end, 1.0);
}
