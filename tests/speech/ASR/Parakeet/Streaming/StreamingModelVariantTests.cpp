/*
 * Checks the mapping from streaming model names to their settings and to the recognizers built
 * from them. The first test walks an expected table and compares what a variant reports about
 * itself, in the order of allCases(). The second checks that a near miss of a raw value names
 * nothing. The last goes on to createManager(), casts the result to the concrete recognizer and
 * compares its settings with the row. Both tables are held to the size of allCases(), so adding a
 * variant means adding a row to both.
 */
#include "speech/ASR/Parakeet/Streaming/StreamingModelVariant.h"

#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kelvane {
namespace {

using Variant = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

TEST(StreamingModelVariant, TableOfAllElevenVariants) {
    // One expected row. Exactly one of the three optionals is set for a streaming variant; the
    // offline batch variant has none of them, because it reports no unified configuration.
    struct Row {
        const char* rawValue;
        const char* displayName;
        Family family;
        Repo repo;
        std::optional<StreamingChunkSize> eou;
        std::optional<NemotronChunkSize> nemotron;
        // Chunk and right context, counted in 80 ms frames. They are given as a pair because two
        // variants can share a chunk and differ in the right context: 7 and 7 is 1120 ms, 7 and 1
        // is 640 ms.
        std::optional<std::pair<int, int>> chunkRight;
    };
    const std::vector<Row> rows{
        {"parakeet-eou-160ms",
         "Parakeet EOU 120M (160ms)",
         Family::parakeetEou,
         Repo::parakeetEou160,
         StreamingChunkSize::ms160,
         {},
         {}},
        {"parakeet-eou-320ms",
         "Parakeet EOU 120M (320ms)",
         Family::parakeetEou,
         Repo::parakeetEou320,
         StreamingChunkSize::ms320,
         {},
         {}},
        {"parakeet-eou-1280ms",
         "Parakeet EOU 120M (1280ms)",
         Family::parakeetEou,
         Repo::parakeetEou1280,
         StreamingChunkSize::ms1280,
         {},
         {}},
        {"nemotron-2240ms",
         "Nemotron 0.6B (2240ms)",
         Family::nemotron,
         Repo::nemotronStreaming2240,
         {},
         NemotronChunkSize::ms2240,
         {}},
        {"nemotron-1120ms",
         "Nemotron 0.6B (1120ms)",
         Family::nemotron,
         Repo::nemotronStreaming1120,
         {},
         NemotronChunkSize::ms1120,
         {}},
        {"nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560, {}, NemotronChunkSize::ms560, {}},
        {"parakeet-unified-2080ms",
         "Parakeet Unified 0.6B (2080ms)",
         Family::parakeetUnified,
         Repo::parakeetUnified,
         {},
         {},
         std::pair{13, 13}},
        {"parakeet-unified-1120ms",
         "Parakeet Unified 0.6B (1120ms)",
         Family::parakeetUnified,
         Repo::parakeetUnified,
         {},
         {},
         std::pair{7, 7}},
        {"parakeet-unified-320ms",
         "Parakeet Unified 0.6B (320ms)",
         Family::parakeetUnified,
         Repo::parakeetUnified,
         {},
         {},
         std::pair{2, 2}},
        {"parakeet-unified-640ms",
         "Parakeet Unified 0.6B (640ms)",
         Family::parakeetUnified,
         Repo::parakeetUnified,
         {},
         {},
         std::pair{7, 1}},
        {"parakeet-unified-offline-15s",
         "Parakeet Unified 0.6B (offline 15s batch)",
         Family::parakeetUnified,
         Repo::parakeetUnified,
         {},
         {},
         {}},
    };
    // Has to stop the test on a mismatch, since the loop indexes allCases() with the row number.
    ASSERT_EQ(Variant::allCases().size(), rows.size());
    std::unordered_set<Variant> seen;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto& row = rows[k];
        SCOPED_TRACE(row.rawValue);
        const auto variant = Variant::fromRawValue(row.rawValue);
        ASSERT_TRUE(variant);
        // Pins the order as well as the content: row k must be the k-th entry of allCases().
        EXPECT_EQ(*variant, Variant::allCases()[k]);
        EXPECT_EQ(variant->rawValue(), row.rawValue);
        EXPECT_EQ(variant->displayName(), row.displayName);
        EXPECT_EQ(variant->engineFamily(), row.family);
        EXPECT_EQ(variant->repo(), row.repo);
        EXPECT_EQ(variant->eouChunkSize(), row.eou);
        EXPECT_EQ(variant->nemotronChunkSize(), row.nemotron);
        const auto config = variant->unifiedConfig();
        // Ends the test when one side has a configuration and the other does not, so that the
        // block below can dereference both.
        ASSERT_EQ(config.has_value(), row.chunkRight.has_value());
        // Skipped for the offline row, whose name gives 15 s of audio and not a latency in ms.
        if (config) {
            // Every field is written out, so a changed default in UnifiedConfig fails here too.
            // The extra parentheses keep the macro from splitting the braces at their commas.
            EXPECT_EQ(*config, (UnifiedConfig{70, row.chunkRight->first, row.chunkRight->second, 16000, 1280, 128, 2, 640, 1024, 10}));
            // The latency in the name is (chunk + right) x 80 ms.
            EXPECT_NE(std::string(row.rawValue).find(std::to_string(config->latencyMs()) + "ms"), std::string::npos);
        }
        // Collects by hash and equality; two raw values that led to equal variants would leave the
        // set smaller than the table.
        seen.insert(*variant);
    }
    EXPECT_EQ(seen.size(), rows.size());
}

// Parsing is an exact match: a different case, a missing unit, a bare family name, an empty string
// and a trailing space each give no variant.
TEST(StreamingModelVariant, OnlyExactRawValuesNameAVariantOrFamily) {
    for (const char* text : {"Nemotron-560ms", "nemotron-560", "parakeet-unified", "", "PARAKEET-EOU-160MS", "nemotron-560ms "})
        EXPECT_FALSE(Variant::fromRawValue(text)) << text;
    // Round trip for the families. The explicit Family(...) turns the enumerator into the class
    // that has rawValue().
    for (const Family family : {Family(Family::parakeetEou), Family(Family::nemotron), Family(Family::parakeetUnified)})
        EXPECT_EQ(Family::fromRawValue(family.rawValue()), family);
    // The same text is refused above as a variant: a family name and a variant name are separate
    // sets of strings, and the full variant name below is likewise no family.
    EXPECT_EQ(Family(Family::parakeetUnified).rawValue(), "parakeet-unified");
    EXPECT_FALSE(Family::fromRawValue("Nemotron"));
    EXPECT_FALSE(Family::fromRawValue("parakeet-unified-2080ms"));
}

// The factory builds an unloaded recognizer of the row's type and settings, always with a
// configuration: the given one, or the platform's defaults (never a recognizer's own fallback).
TEST(StreamingModelVariant, FactoryBuildsEachRowsRecognizer) {
    using tolvek::ml::MLComputeUnits;
    // The given configuration differs from a fresh one in computeUnits, the field by which the two
    // passes of the loop below are told apart.
    tolvek::ml::MLModelConfiguration given;
    given.computeUnits = MLComputeUnits::cpuAndGPU;
    const struct {
        Variant variant;
        std::optional<StreamingChunkSize> eou;
        std::optional<NemotronChunkSize> nemotron;
        std::optional<std::pair<int, int>> unified; // chunk, right
        // Selects the batch recognizer. The pair cannot do it, as the 2080 ms row and the offline
        // row both hold 13 and 13.
        bool offline;
    } rows[] = {
        {Variant::parakeetEou160ms, StreamingChunkSize::ms160, {}, {}, false},
        {Variant::parakeetEou320ms, StreamingChunkSize::ms320, {}, {}, false},
        {Variant::parakeetEou1280ms, StreamingChunkSize::ms1280, {}, {}, false},
        {Variant::nemotron2240ms, {}, NemotronChunkSize::ms2240, {}, false},
        {Variant::nemotron1120ms, {}, NemotronChunkSize::ms1120, {}, false},
        {Variant::nemotron560ms, {}, NemotronChunkSize::ms560, {}, false},
        {Variant::parakeetUnified2080ms, {}, {}, std::pair{13, 13}, false},
        {Variant::parakeetUnified1120ms, {}, {}, std::pair{7, 7}, false},
        {Variant::parakeetUnified320ms, {}, {}, std::pair{2, 2}, false},
        {Variant::parakeetUnified640ms, {}, {}, std::pair{7, 1}, false},
        {Variant::parakeetUnifiedOffline15s, {}, {}, std::pair{13, 13}, true},
    };
    // A variant added without a row here would otherwise go untested.
    ASSERT_EQ(std::size(rows), Variant::allCases().size());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variant.rawValue());
        // Builds each row twice, first without a configuration and then with the given one.
        for (const bool withConfiguration : {false, true}) {
            const auto manager = withConfiguration ? row.variant.createManager(given) : row.variant.createManager();
            ASSERT_NE(manager, nullptr);
            // Without an argument the expected value comes from a default-constructed
            // configuration, so the test does not depend on what that default is.
            const MLComputeUnits expectedUnits =
                withConfiguration ? MLComputeUnits::cpuAndGPU : tolvek::ml::MLModelConfiguration{}.computeUnits;
            if (row.eou) {
                // The cast gives null for a recognizer of another type, hence the ASSERT before
                // the pointer is used.
                const auto eou = std::dynamic_pointer_cast<StreamingEouAsrManager>(manager);
                ASSERT_NE(eou, nullptr);
                EXPECT_EQ(eou->chunkSize(), *row.eou);
                // The debounce is the same for the three chunk sizes; it does not follow the
                // chunk.
                EXPECT_EQ(eou->eouDebounceMs(), 1280);
                EXPECT_FALSE(eou->debugFeatures());
                EXPECT_EQ(eou->configuration().computeUnits, expectedUnits);
            } else if (row.nemotron) {
                const auto nemotron = std::dynamic_pointer_cast<StreamingNemotronAsrManager>(manager);
                ASSERT_NE(nemotron, nullptr);
                // Both sides are optionals, so a manager that had dropped the requested size would
                // fail too.
                EXPECT_EQ(nemotron->requestedChunkSize(), row.nemotron);
                EXPECT_EQ(nemotron->mlConfiguration().computeUnits, expectedUnits);
            } else if (!row.offline) {
                const auto unified = std::dynamic_pointer_cast<StreamingUnifiedAsrManager>(manager);
                ASSERT_NE(unified, nullptr);
                // Compared twice: with a configuration made from the row's numbers, and with what
                // the variant itself reports, so the two sources cannot drift apart.
                EXPECT_EQ(unified->config(), UnifiedConfig::withChunk(row.unified->first, row.unified->second));
                EXPECT_EQ(unified->config(), row.variant.unifiedConfig());
                EXPECT_EQ(unified->encoderPrecision(), UnifiedEncoderPrecision::int8);
                EXPECT_EQ(unified->displayName(), row.variant.displayName());
                EXPECT_EQ(unified->mlConfiguration().computeUnits, expectedUnits);
                // Checked in both passes, although the given configuration sets nothing but
                // computeUnits.
                EXPECT_FALSE(unified->mlConfiguration().allowLowPrecisionAccumulationOnGPU);
            } else {
                const auto batch = std::dynamic_pointer_cast<UnifiedAsrManager>(manager);
                ASSERT_NE(batch, nullptr);
                // The variant reports no streaming configuration, so the batch recognizer's own is
                // compared with literal values.
                EXPECT_EQ(row.variant.unifiedConfig(), std::nullopt);
                EXPECT_EQ(batch->config(), (UnifiedConfig{70, 13, 13, 16000, 1280, 128, 2, 640, 1024, 10}));
                EXPECT_EQ(batch->encoderPrecision(), UnifiedEncoderPrecision::int8);
                EXPECT_EQ(batch->displayName(), row.variant.displayName());
                EXPECT_EQ(batch->mlConfiguration().computeUnits, expectedUnits);
            }
        }
    }
}

} // namespace
} // namespace kelvane
