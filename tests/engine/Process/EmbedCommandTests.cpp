// `tolvek-core embed` on the system track of a generated meeting.
#include "tests/engine/Process/CommandHarness.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvek::engine::processtest;

namespace {

// This is a plain dot product, which equals the cosine only for vectors of unit length. The test
// below checks that length by comparing each embedding with itself. Both arrays must have the same
// size, since only a's size bounds the loop.
double cosine(const json& a, const json& b) {
    double dot = 0;
    for (std::size_t i = 0; i < a.size(); ++i) dot += double(a[i]) * double(b[i]);
    return dot;
}

} // namespace

TEST(EmbedCommand, EmbedsEachLongEnoughSpanOfASystemTrack) {
    const fs::path track = sharedMeeting().folder / "system.flac";
    const std::string request = R"({"segments": [{"segment_id": 1, "start": 0.0, "end": 7.5},
        {"segment_id": 2, "start": 8.0, "end": 17.0}, {"segment_id": 3, "start": 1.0, "end": 3.0},
        {"segment_id": 4, "start": 17.5, "end": 26.0}, {"segment_id": 5, "start": 55.0, "end": 70.0}]})";
    // The raw string spans several lines, but the command takes its request as one line, so the
    // inner newlines become spaces and a single one is added at the end.
    std::string line = request;
    std::replace(line.begin(), line.end(), '\n', ' ');
    const auto run = tolvekCore({"embed", track.string()}, line + "\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<json> embeddings;
    const auto events = parseSorted(run.lines);
    for (const auto& e : events) {
        // Progress events may come in any number; an event of an unexpected kind fails the test
        // and is printed.
        if (e["event"] == "embedding") embeddings.push_back(e);
        else EXPECT_TRUE(e["event"] == "progress" || e["event"] == "embeddings_done") << e.dump();
    }
    // Segments 1, 2 and 4 last 7.5, 9 and 8.5 seconds and are embedded. Segment 3 lasts only 2
    // seconds and is skipped as too short; segment 5 is long enough but yields no embedding.
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_EQ(embeddings[0]["segment_id"], 1);
    EXPECT_EQ(embeddings[1]["segment_id"], 2);
    EXPECT_EQ(embeddings[2]["segment_id"], 4);
    for (const auto& e : embeddings) {
        // The size is asserted before the product is taken, so a malformed event stops the test
        // here.
        ASSERT_EQ(e["embedding"].size(), 256u);
        EXPECT_NEAR(cosine(e["embedding"], e["embedding"]), 1.0, 1e-4);
    }
    // The same voice twice is closer than two voices.
    EXPECT_GT(cosine(embeddings[0]["embedding"], embeddings[2]["embedding"]),
              cosine(embeddings[0]["embedding"], embeddings[1]["embedding"]));
    // The summary must be the last event, and its counts cover the whole request: 3 embedded, 1
    // skipped and 1 unembedded make the 5 segments sent.
    EXPECT_EQ(events.back(), json({{"event", "embeddings_done"},
                                   {"model_id_embedding", "Drevani/speaker-diarization-coreml/Embedding.mlmodelc"},
                                   {"embedded_segments", 3},
                                   {"skipped_segments", 1},
                                   {"unembedded_segments", 1}}));
}

TEST(EmbedCommand, RefusesBadRequestsWithTheirOwnMessages) {
    const std::string track = (sharedMeeting().folder / "system.flac").string();
    struct Case {
        std::string request;
        std::string message;
    };
    // In the first request the second segment both repeats id 5 and ends before it starts; the
    // duplicate is what gets reported. The second request has a window of zero length.
    const Case cases[] = {
        {R"({"segments": [{"segment_id": 5, "start": 0, "end": 4}, {"segment_id": 5, "start": 9, "end": 1}]})",
         "Duplicate embedding segment id: 5"},
        {R"({"segments": [{"segment_id": 6, "start": 2.5, "end": 2.5}]})", "Invalid embedding window for segment 6"},
    };
    for (const auto& c : cases) {
        const auto run = tolvekCore({"embed", track}, c.request + "\n");
        EXPECT_EQ(run.exitCode, 1);
        // The fatal error must be the only line of output, so a refused request leaves no progress
        // or partial results before it.
        ASSERT_EQ(run.lines.size(), 1u) << c.message;
        EXPECT_EQ(json::parse(run.lines[0]), json({{"event", "error"}, {"fatal", true}, {"message", c.message}}));
    }
}
