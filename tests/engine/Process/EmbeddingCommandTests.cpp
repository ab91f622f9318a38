/*
 * Tests the embedding command in-process, with a fake extractor in place of the models. Validation
 * is checked first on its own, through a helper that turns its exception into text. The run tests
 * then follow spans through the length check and the extractor to the emitted events and final
 * counts, and cover both an extractor that throws and a request refused up front.
 */
#include "engine/Process/EmbeddingCommand.h"
#include "engine/Process/ProcessError.h"
#include "tests/engine/Process/support/MeetingFixture.h"
#include "tests/engine/Process/support/ModelStoreTestSupport.h"

#include <gtest/gtest.h>

using namespace tolvek::engine;
using namespace tolvek::engine::processtest;
using tolvek::engine::storetest::CapturedEvents;
using tolvek::engine::storetest::EnvironmentScope;

namespace {

EmbeddingRequest request(const std::vector<EmbeddingSpan>& spans) { return {spans}; }

// Returns the validation message, or an empty string when the spans pass. Only ProcessError is
// caught, so an exception of another type fails the test instead of passing for a validation
// message.
std::string validationError(const std::vector<EmbeddingSpan>& spans) {
    try {
        EmbeddingCommand::validate(request(spans));
    } catch (const ProcessError& error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(EmbeddingCommand, ChecksIdsBeforeWindowsSpanBySpan) {
    struct Case {
        std::vector<EmbeddingSpan> spans;
        std::string error;
    };
    // Spans are checked one at a time, id before window. In the third case the second span has
    // both faults and the duplicate id wins; in the fourth the first span's reversed window is
    // reported before the repeated id is reached. An empty request is valid, while a zero length,
    // a negative start and an infinite end are refused.
    const Case cases[] = {
        {{}, ""},
        {{{1, 0.0, 3.0}, {2, 5.0, 6.0}}, ""},
        {{{7, 0, 4}, {7, 9, 1}}, "Duplicate embedding segment id: 7"},
        {{{3, 5, 1}, {3, 0, 4}}, "Invalid embedding window for segment 3"},
        {{{-4, 2, 2}}, "Invalid embedding window for segment -4"},
        {{{1, -0.5, 2}}, "Invalid embedding window for segment 1"},
        {{{1, 0, INFINITY}}, "Invalid embedding window for segment 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(validationError(c.spans), c.error);
}

TEST(EmbeddingCommand, EmbedsLongEnoughSpansAndCountsTheRest) {
    tolvek::testing::TempDir dir;
    // Points the models directory into the temporary folder, so the test does not depend on models
    // installed on the machine.
    EnvironmentScope models("TOLVEK_MODELS_DIRECTORY", dir.file("models"));
    const fs::path track = fs::path(dir.path()) / "system.flac";
    writeFlac(track, std::vector<float>(48000, 0.1f));

    CapturedEvents events;
    std::vector<double> embedded;
    // The fake picks its outcome from the start time, not from the audio: 100 or later gives no
    // embedding, 50 up to 100 throws, and earlier starts succeed. The 100 test has to come first,
    // because such starts would also match the one for 50.
    const auto makeExtractor = [&](const fs::path& given) {
        EXPECT_EQ(given, track);
        return SpanEmbeddingExtractor{[&](double start, double end) -> std::optional<std::vector<float>> {
            if (start >= 100) return std::nullopt;
            if (start >= 50) throw std::runtime_error("model broke");
            embedded.push_back(end - start);
            // 256 values of 1/16 form a vector of unit length, as 256 × 1/256 = 1.
            return std::vector<float>(256, 1.0f / 16);
        }};
    };
    // The first two spans mark the limit: exactly 3.0 seconds is embedded, 2.999 is skipped. Span
    // 3 is long enough but the fake returns nothing for it, so it counts as unembedded rather than
    // skipped.
    const auto done = EmbeddingCommand::run(track, request({{1, 0, 3.0}, {2, 0, 2.999}, {3, 100, 104}, {4, 10, 20}}), makeExtractor,
                                            events.emitter());
    EXPECT_EQ(done.embeddedSegments, 2);
    EXPECT_EQ(done.skippedSegments, 1);
    EXPECT_EQ(done.unembeddedSegments, 1);
    const auto lines = events.events();
    // Skipped and unembedded spans emit no event of their own; they show up only in the counts.
    // Two embeddings and the summary make three events.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["event"], "embedding");
    EXPECT_EQ(lines[0]["segment_id"], 1);
    EXPECT_EQ(lines[0]["embedding"].size(), 256u);
    EXPECT_EQ(lines[1]["segment_id"], 4);
    EXPECT_EQ(lines[2]["event"], "embeddings_done");
    EXPECT_EQ(lines[2]["model_id_embedding"], "Drevani/speaker-diarization-coreml/Embedding.mlmodelc");

    // An error inside a span ends the command without a summary.
    CapturedEvents failing;
    EXPECT_THROW(EmbeddingCommand::run(track, request({{1, 0, 3}, {2, 50, 60}, {3, 0, 5}}), makeExtractor, failing.emitter()),
                 std::runtime_error);
    const auto partial = failing.events();
    // Span 1 was emitted before span 2 threw and stays emitted, so a reader can see embeddings
    // with no summary after them. Span 3 is never reached.
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0]["event"], "embedding");

    // A bad request fails before the track or the models are touched.
    bool built = false;
    // The window runs backwards, from 3 to 2, and the track does not exist. Getting ProcessError
    // with the factory never called shows that validation comes first.
    EXPECT_THROW(EmbeddingCommand::run(fs::path(dir.path()) / "absent.flac", request({{1, 3, 2}}),
                                       [&](const fs::path&) {
                                           built = true;
                                           return SpanEmbeddingExtractor{};
                                       }),
                 ProcessError);
    EXPECT_FALSE(built);
}
