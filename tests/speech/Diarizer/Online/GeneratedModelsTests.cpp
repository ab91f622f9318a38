/*
 * Runs the whole online diarizer on model bundles generated on disk, first with working models and
 * two synthetic voices, then with one broken bundle at a time. A temporary folder holds the
 * bundles for one test; they are written on demand, loaded into DiarizerModels and handed to a
 * manager, which is initialized with them before it diarizes.
 */
#include "OnlineFixtures.h"
#include "OnlineSyntheticModels.h"

#include "speech/Diarizer/Core/DiarizerManager.h"
#include "speech/Diarizer/Offline/DiarizerError.h"
#include "tests/speech/Diarizer/Offline/SyntheticDiarizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;

namespace {

// A folder of generated bundles for the life of one test.
struct GeneratedModels {
    fs::path folder;
    GeneratedModels() {
        std::string pattern = (fs::temp_directory_path() / "online-diarizer-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
    }
    ~GeneratedModels() {
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    DiarizerModels load(OnlineVariant segmentation = OnlineVariant::good, OnlineVariant embedding = OnlineVariant::good) {
        // The variant's number in the name keeps good and broken bundles apart in one folder, so
        // the good embedding written for the first broken case is reused by the second.
        const auto seg = folder / ("pyannote_segmentation-" + std::to_string(static_cast<int>(segmentation)) + ".mlmodelc");
        const auto emb = folder / ("wespeaker_v2-" + std::to_string(static_cast<int>(embedding)) + ".mlmodelc");
        if (!fs::exists(seg)) writeOnlineSegmentation(seg, segmentation);
        if (!fs::exists(emb)) writeOnlineEmbedding(emb, embedding);
        return DiarizerModels::load(seg, emb);
    }
};

} // namespace

TEST(OnlineDiarizerGenerated, TwoVoicesGiveTwoSpeakersWithTheirTurns) {
    GeneratedModels generated;
    DiarizerManager manager;
    manager.initialize(generated.load());
    // Each voice comes back after the other, and 25 s is more than the models' 10 s window, so a
    // returning voice must be matched to its earlier speaker rather than counted as a third.
    const std::vector<Turn> truth = {{0, 0.0, 6.0}, {1, 7.0, 12.5}, {0, 13.5, 19.0}, {1, 19.5, 25.0}};
    const auto result = manager.performCompleteDiarization(synthesizeMeeting(truth, 25.0));

    EXPECT_EQ(manager.speakerManager().getSpeakerList().size(), 2u);
    expectTurnsMatch(result.segments, truth);
}

TEST(OnlineDiarizerGenerated, BrokenBundlesAreRefusedByName) {
    struct Case {
        const char* name;
        OnlineVariant segmentation, embedding;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"eight classes", OnlineVariant::segmentationEightClasses, OnlineVariant::good, "\"segments\" must have 7 classes"},
        {"no segments", OnlineVariant::segmentationRenamed, OnlineVariant::good, "Missing segments output from segmentation model"},
        {"128-value embedding", OnlineVariant::good, OnlineVariant::embeddingShort, "\"embedding\" holds 128 values per row"},
    };
    GeneratedModels generated;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerManager manager;
        // Loading sits outside the try block: a broken bundle has to load and initialize, and be
        // refused when diarization runs.
        manager.initialize(generated.load(c.segmentation, c.embedding));
        try {
            manager.performCompleteDiarization(synthesizeMeeting({{0, 0.0, 4.0}}, 4.0));
            ADD_FAILURE() << "accepted";
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
        }
    }
}
