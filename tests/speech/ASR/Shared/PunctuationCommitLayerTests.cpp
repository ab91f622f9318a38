#include "speech/ASR/Shared/PunctuationCommitLayer.h"

#include "platform/dispatch/ManualQueue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kelvane {
namespace {

using tolvek::dispatch::ManualQueue;

const std::set<std::string> sentenceMarks = {".", "?", "!"};

// A layer on virtual time that records every update its callback receives.
struct Layer {
    explicit Layer(bool commitOnTimeout = true, double debounce = 1.5)
        : layer(PunctuationCommitLayer::create(debounce, sentenceMarks, commitOnTimeout, queue)) {
        layer->setUpdateCallback([this](const CommitLayerUpdate& update) { seen.push_back(update); });
    }
    ManualQueue queue;
    std::shared_ptr<PunctuationCommitLayer> layer;
    std::vector<CommitLayerUpdate> seen;
};

TEST(PunctuationCommitLayer, PartialsCommitThroughTheirLastSentenceMark) {
    const struct {
        const char* partial;
        const char* committed;
        const char* ghost;
        std::optional<CommitReason> reason;
    } cases[] = {
        {"Hello world. How are", "Hello world. ", "How are", CommitReason::punctuation(".")},
        {"One. Two. Three", "One. Two. ", "Three", CommitReason::punctuation(".")},
        {"Really? Yes", "Really? ", "Yes", CommitReason::punctuation("?")},
        {"Stop!", "Stop! ", "", CommitReason::punctuation("!")},
        {"Done.\nNext", "Done.\n", "Next", CommitReason::punctuation(".")},
        {"Done. \t Next", "Done. \t ", "Next", CommitReason::punctuation(".")},
        // A mark inside a word is no sentence end (these replace «Hi.there» → «Hi. »).
        {"Hi.there", "", "Hi.there", std::nullopt},
        {"It costs 3.5 euros", "", "It costs 3.5 euros", std::nullopt},
        {"e.g.", "e.g. ", "", CommitReason::punctuation(".")},
        {"Use e.g. this. And", "Use e.g. this. ", "And", CommitReason::punctuation(".")},
        {"no mark here", "", "no mark here", std::nullopt},
        {"", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        Layer fixture;
        const auto update = fixture.layer->processPartialText(c.partial);
        EXPECT_EQ(update.committedText, c.committed) << c.partial;
        EXPECT_EQ(update.ghostText, c.ghost) << c.partial;
        EXPECT_EQ(update.totalText, std::string(c.committed) + c.ghost) << c.partial;
        EXPECT_EQ(update.lastCommitReason, c.reason) << c.partial;
        ASSERT_EQ(fixture.seen.size(), 1u) << c.partial;
        EXPECT_EQ(fixture.seen[0].totalText, update.totalText);
        // A mark commits at once and starts no timer; a partial without one starts it.
        EXPECT_EQ(fixture.queue.pending(), c.reason ? 0u : 1u) << c.partial;
    }
}

TEST(PunctuationCommitLayer, CumulativePartialsCommitEachSentenceOnce) {
    Layer fixture;
    EXPECT_EQ(fixture.layer->processPartialText("Hello world. How").committedText, "Hello world. ");
    auto update = fixture.layer->processPartialText("Hello world. How are you?");
    EXPECT_EQ(update.committedText, "Hello world. How are you? ");
    EXPECT_EQ(update.ghostText, "");
    update = fixture.layer->processPartialText("Hello world. How are you? Fine");
    EXPECT_EQ(update.committedText, "Hello world. How are you? ");
    EXPECT_EQ(update.ghostText, "Fine");
    EXPECT_EQ(update.lastCommitReason, std::nullopt);

    // After a commit without a mark, the remainder of a cumulative partial starts with its
    // own space: the next commit adds no second one.
    Layer spoken;
    spoken.layer->processPartialText("Hello world");
    spoken.layer->processEOU();
    EXPECT_EQ(spoken.layer->processPartialText("Hello world how are").totalText, "Hello world how are");
    EXPECT_EQ(spoken.layer->processEOU().committedText, "Hello world how are");

    // A partial that does not start with the committed text keeps the plain rule: its
    // marked text is committed again.
    update = fixture.layer->processPartialText("Other text. Tail");
    EXPECT_EQ(update.committedText, "Hello world. How are you? Other text. ");
    EXPECT_EQ(update.ghostText, "Tail");
}

TEST(PunctuationCommitLayer, TheDebounceTimerCommitsOnlyTheLatestPartial) {
    Layer fixture;
    fixture.layer->processPartialText("first words");
    fixture.queue.advance(1.0);
    fixture.layer->processPartialText("first words again");
    fixture.queue.advance(1.0); // the first timer is due now, but stale
    EXPECT_EQ(fixture.layer->committedText(), "");
    EXPECT_EQ(fixture.seen.size(), 2u);
    fixture.queue.advance(0.5);
    ASSERT_EQ(fixture.seen.size(), 3u);
    EXPECT_EQ(fixture.seen[2].committedText, "first words again");
    EXPECT_EQ(fixture.seen[2].ghostText, "");
    EXPECT_EQ(fixture.seen[2].totalText, "first words again");
    EXPECT_EQ(fixture.seen[2].lastCommitReason, CommitReason::debounceTimeout());

    // Without commitOnTimeout the timer commits nothing.
    Layer quiet(false);
    quiet.layer->processPartialText("no mark here");
    quiet.queue.advance(10.0);
    EXPECT_EQ(quiet.layer->committedText(), "");
    EXPECT_EQ(quiet.layer->ghostText(), "no mark here");
    EXPECT_EQ(quiet.seen.size(), 1u);

    // A timer whose ghost text is empty does nothing, and one outliving its layer ends.
    Layer empty;
    empty.layer->processPartialText("");
    empty.queue.advance(2.0);
    EXPECT_EQ(empty.seen.size(), 1u);
    Layer gone;
    gone.layer->processPartialText("left behind");
    gone.layer.reset();
    EXPECT_EQ(gone.queue.advance(2.0), 1u);
    EXPECT_EQ(gone.seen.size(), 1u);
}

TEST(PunctuationCommitLayer, EndOfUtteranceAndManualCommits) {
    Layer fixture;
    fixture.layer->processPartialText("Hello");
    auto update = fixture.layer->processEOU();
    EXPECT_EQ(update.committedText, "Hello");
    fixture.layer->processPartialText("world");
    update = fixture.layer->processEOU();
    EXPECT_EQ(update.committedText, "Hello world");
    EXPECT_EQ(update.ghostText, "");
    EXPECT_EQ(update.totalText, "Hello world");
    EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());
    fixture.queue.advance(5.0); // both timers were invalidated
    EXPECT_EQ(fixture.layer->committedText(), "Hello world");

    // No second space after committed text that ends in one.
    Layer spaced;
    spaced.layer->processPartialText("Hello.");
    spaced.layer->processPartialText("world");
    EXPECT_EQ(spaced.layer->processEOU().committedText, "Hello. world");

    // An empty ghost text still gives an update and a callback.
    const auto before = fixture.seen.size();
    update = fixture.layer->processEOU();
    EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());
    EXPECT_EQ(update.committedText, "Hello world");
    EXPECT_EQ(fixture.seen.size(), before + 1);

    // A partial after a manual commit shows without a separator until the next commit.
    Layer manual;
    manual.layer->processPartialText("Hello world");
    update = manual.layer->manualCommit();
    EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());
    EXPECT_EQ(update.committedText, "Hello world");
    EXPECT_EQ(manual.layer->processPartialText("how are").totalText, "Hello worldhow are");
    EXPECT_EQ(manual.layer->manualCommit().committedText, "Hello world how are");
}

TEST(PunctuationCommitLayer, ResetReportsEmptyTextsAndStopsTheTimer) {
    Layer fixture;
    fixture.layer->processPartialText("Done. pending words");
    fixture.layer->reset();
    ASSERT_EQ(fixture.seen.size(), 2u);
    EXPECT_EQ(fixture.seen[1].committedText, "");
    EXPECT_EQ(fixture.seen[1].ghostText, "");
    EXPECT_EQ(fixture.seen[1].totalText, "");
    EXPECT_EQ(fixture.seen[1].lastCommitReason, std::nullopt);
    fixture.queue.advance(5.0);
    EXPECT_EQ(fixture.seen.size(), 2u);
}

TEST(PunctuationCommitLayer, RefusesDebounceTimesNoSleepCanTake) {
    ManualQueue queue;
    for (const double debounce : {-0.001, std::nan(""), std::numeric_limits<double>::infinity(), 1e10}) {
        EXPECT_THROW(PunctuationCommitLayer::create(debounce, sentenceMarks, true, queue), std::invalid_argument) << debounce;
    }
    EXPECT_NO_THROW(PunctuationCommitLayer::create(0.0, sentenceMarks, true, queue));
    EXPECT_NO_THROW(PunctuationCommitLayer::create(9.2e9, sentenceMarks, true, queue));
}

} // namespace
} // namespace kelvane
