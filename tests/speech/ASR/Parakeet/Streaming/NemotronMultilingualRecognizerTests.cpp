/*
 * Drives the streaming multilingual recognizer with small oracle models whose transcript is known
 * in advance. A script of codes is rendered to audio, fed to a manager in pieces, and the token
 * ids, start times and language are compared with the expected result for the same codes. The
 * tests vary the decode models, the encoder's cache handling, the silence gate and the piece size,
 * and make single model calls fail. The last group covers loading: refused sets, metadata sizes,
 * the choice of models, compilation and output buffers. Settings come from environment variables,
 * which are put in place before the manager that should see them is loaded.
 */
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/MessageCapture.h"
#include "tests/speech/ASR/Parakeet/support/NemotronMultilingualOracleModels.h"
#include "tests/speech/ASR/Parakeet/Streaming/support/MultilingualManagerTestAccess.h"
#include "tests/speech/ASR/Parakeet/Streaming/support/MultilingualRecognizerHarness.h"

#include "platform/ml/MLModelError.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
namespace oracle = multilingual_oracle;
using Manager = StreamingNemotronMultilingualAsrManager;
using namespace multilingual_test;
using testing::EnvironmentScope;
using testing::MessageCapture;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelError;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLState;

// --- Decode paths ---

struct PathCase {
    const char* name;
    oracle::VariantOptions options;
    // Sets the speculative switch to "No" for the run. The batched set appears with and without
    // it, so both ways of decoding with the same models are held to one reference.
    bool speculativeOff;
};

TEST(NemotronMultilingualRecognizer, EveryDecodeDeploymentTranscribesTheScript) {
    const std::vector<PathCase> cases{
        {"pair", pairOnly(), false}, {"b1", b1(), false},           {"b2", b2(), false},
        {"b3b1", b3b1(), false},     {"batched", batched(), false}, {"batched", batched(), true},
    };
    const auto codes = script(40, 3);
    const Result reference = expected(codes);
    // With an empty reference, deployments that emit nothing would pass the comparisons below.
    ASSERT_FALSE(reference.ids.empty());
    for (const auto& c : cases) {
        // Declared ahead of the manager, so the setting holds from loading through the whole run.
        EnvironmentScope speculative("KELVANE_ENABLE_SMART_SPECULATIVE", c.speculativeOff ? "No" : nullptr);
        auto manager = loaded(shared(c.name, c.options));
        Result result = run(*manager, oracle::render(codes));
        EXPECT_EQ(result.ids, reference.ids) << c.name;
        EXPECT_EQ(result.starts, reference.starts) << c.name;
        EXPECT_EQ(result.language, reference.language) << c.name;
        EXPECT_FALSE(result.text.empty()) << c.name;
    }
}

TEST(NemotronMultilingualRecognizer, AProjectionOnlyDeploymentWithoutEncoderProjectionHasNoDecodePath) {
    auto options = b3b1();
    // Leaves out the encoder projection that the projected joint input depends on. Loading still
    // succeeds, and the gap only shows when the first chunk has to be decoded.
    options.projection = false;
    auto manager = loaded(shared("b3b1-noproj", options));
    try {
        // Seven codes fill exactly one chunk, so this call must try to decode.
        manager->process(oracle::render(std::vector<int>(7, 2)));
        FAIL() << "decoded without a decode path";
    } catch (const ASRError& error) {
        EXPECT_NE(std::string(error.what()).find("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint"),
                  std::string::npos);
    }
    // The failed chunk is still buffered.
    EXPECT_EQ(manager->processedChunks(), 0);
}

TEST(NemotronMultilingualRecognizer, TheSpeculativeDecodeReadsItsWindowFromTheBatchedJoint) {
    auto options = batched();
    // A fixed window of 4 in the model is reported as 4. A flexible one, written as -1, has no
    // size to read and falls back to 8.
    options.batchWindow = 4;
    auto manager = loaded(shared("batched4", options));
    EXPECT_EQ(manager->jointNoEncProjBatchedK(), 4);
    auto flexible = batched();
    flexible.batchWindow = -1;
    EXPECT_EQ(loaded(shared("batchedflex", flexible))->jointNoEncProjBatchedK(), 8);
}

// --- Encoder modes and the prefetch ---

TEST(NemotronMultilingualRecognizer, StatefulExplicitPrefetchedAndFreshEncodersGiveOneTranscript) {
    // At seven codes a chunk, 60 codes make eight chunks and part of a ninth, so the encoder
    // caches are carried across many chunk borders and finish has a remainder to decode.
    const auto codes = script(60, 11);
    const auto audio = oracle::render(codes);
    const Result reference = expected(codes);
    for (const char* set : {"pair", "batched"}) {
        const auto& models = shared(set, std::string(set) == "pair" ? pairOnly() : batched());
        auto explicitCaches = loaded(models);
        EXPECT_EQ(run(*explicitCaches, audio, 40000).ids, reference.ids) << set;
        {
            EnvironmentScope noPrefetch("KELVANE_DISABLE_TRIPLE_STAGE", "1");
            auto fresh = loaded(models);
            EXPECT_EQ(run(*fresh, audio, 40000), run(*loaded(models), audio, 40000)) << set;
        }
        // A copy, because models refers to the shared set and must keep its explicit-cache
        // encoder. The flag has to change together with the encoder, since it tells the manager
        // which kind it holds.
        auto statefulSet = models;
        statefulSet.encoder = statefulEncoder(models.encoder);
        statefulSet.encoderIsStateful = true;
        auto stateful = loaded(statefulSet);
        const Result statefulResult = run(*stateful, audio, 40000);
        EXPECT_EQ(statefulResult.ids, reference.ids) << set;
        EXPECT_EQ(statefulResult.starts, reference.starts) << set;
    }
}

TEST(NemotronMultilingualRecognizer, ThePrefetchRunsTheNextChunksEncoderAheadExactlyOnce) {
    // Copied rather than referenced, so the tap counts this manager's calls only and the shared
    // set stays untapped.
    auto models = shared("pair", pairOnly());
    auto tap = std::make_shared<Tap>();
    models.encoder = tapped(models.encoder, tap);
    auto manager = loaded(models);
    // Five chunks at once: every chunk is encoded once, four of them ahead.
    manager->process(oracle::render(script(35, 5)));
    EXPECT_EQ(manager->processedChunks(), 5);
    // One call per chunk shows that each prefetched output was used. A prefetch that was dropped
    // and run again, or one started past the last chunk, would push the count above five.
    EXPECT_EQ(tap->calls.load(), 5);
    EXPECT_GT(manager->encNanos(), 0u);
}

TEST(NemotronMultilingualRecognizer, WarmUpOfAStatefulEncoderIsRefusedSilentlyAndLeavesTheStateAlone) {
    auto models = shared("pair", pairOnly());
    models.encoder = statefulEncoder(models.encoder);
    models.encoderIsStateful = true;
    auto manager = loaded(models);
    // The state has moved off zero, so a pass that touched it would show.
    manager->process(oracle::render(script(7, 2)));
    const auto before = MultilingualManagerTestAccess::streamState(*manager);
    // Starts after the chunk was processed, so only messages from the warm-up are counted.
    MessageCapture capture("NemotronMultilingualStreaming");
    MultilingualManagerTestAccess::warmup(*manager);
    const auto messages = capture.messages();
    // The completion line is the only message: the refused encoder pass leaves no trace in the
    // log.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Model warm-up complete");
    EXPECT_EQ(MultilingualManagerTestAccess::streamState(*manager), before);
}

// --- The silence gate ---

struct GateCase {
    // Null leaves the variable without a value, which turns the gate off even for complete
    // silence.
    const char* threshold;
    // The number of quiet chunks in a row at which skipping starts; that chunk is itself skipped.
    const char* hangover;
    float amplitude; // of every chunk's audio; RMS = amplitude for a constant signal
    // Counted over four equal chunks. With hangover h the first h - 1 quiet chunks are still
    // processed, so 4 - (h - 1) are skipped: 2 for a hangover of 3.
    std::int64_t skipped;
};

TEST(NemotronMultilingualRecognizer, TheSilenceGateSkipsQuietChunksAfterTheHangover) {
    const std::vector<GateCase> cases{
        {"0.5", "2", 0.25f, 3},  // below: the first of four is processed, three skipped
        {"0.5", "2", 0.5f, 0},   // at the threshold: not quiet
        {"0.5", "2", 0.75f, 0},  // above
        {"0.5", "3", 0.25f, 2},  // hangover 3: two processed
        {"0.5", "1", 0.25f, 4},  // hangover 1: every quiet chunk skipped
        {nullptr, "1", 0.0f, 0}, // gate off
    };
    for (const auto& c : cases) {
        EnvironmentScope threshold("KELVANE_VAD_RMS_THRESHOLD", c.threshold);
        EnvironmentScope hangover("KELVANE_VAD_HANGOVER_CHUNKS", c.hangover);
        // Comes after both variables are set and before the manager is loaded, so each row is
        // judged by its own threshold and hangover.
        Manager::resetSilenceGateSettingsForTesting();
        auto manager = loaded(shared("pair", pairOnly()));
        manager->process(std::vector<float>(4 * chunk, c.amplitude));
        EXPECT_EQ(manager->vadSkipCount(), c.skipped) << c.threshold << " " << c.hangover << " " << c.amplitude;
        // A skipped chunk still moves the stream forward: it counts here, but not among the
        // processed chunks below.
        EXPECT_EQ(manager->chunkCount(), 4);
        EXPECT_EQ(manager->processedChunks(), 4 - c.skipped);
    }
    // By now the variables' scopes have ended. Without this reset the last row's settings could
    // reach later tests.
    Manager::resetSilenceGateSettingsForTesting();
}

// --- Language, prefix, punctuation ---

TEST(NemotronMultilingualRecognizer, AGermanStreamReadsWithoutItsTagsAndNamesItsLanguage) {
    auto manager = loaded(shared("pair", pairOnly()));
    // Code 5 emits the German tag and then token 36; codes 2 and 3 emit the other four tokens
    // between them. The text therefore shows five pieces while the token count is six.
    const std::vector<int> codes{0, 5, 0, 2, 0, 3, 0};
    const std::string text = run(*manager, oracle::render(codes)).text;
    EXPECT_EQ(text, "w36 w30s31s33s35");
    EXPECT_EQ(manager->detectedLanguage(), "de");
    const auto stats = manager->lastDecodeStats();
    EXPECT_EQ(stats.detectedLanguage, "de");
    EXPECT_EQ(stats.tokenCount, 6); // the tag, w36, w30 ... counted with the tag
}

TEST(NemotronMultilingualRecognizer, TheForcedPrefixSeedsTheDecoderOnceWithTheLanguageTag) {
    auto manager = loaded(shared("pair", pairOnly()));
    MessageCapture capture("NemotronMultilingualStreaming");
    // The language is chosen before the prefix is switched on, because the seed is the tag token
    // of the current language.
    manager->setLanguage("de");
    EXPECT_EQ(manager->promptId(), 9);
    manager->setForcedPrefix(true);
    EXPECT_EQ(capture.startingWith("Forced prefix: seeded decoder with lang-tag token id 7 for de").size(), 1u);
    // Known before any audio arrives, since the seed stands in for the tag the decoder would
    // otherwise emit.
    EXPECT_EQ(manager->detectedLanguage(), "de");
    // Code 5 after the "<de>" seed emits only its second token.
    const Result result = run(*manager, oracle::render({5, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(result.ids, std::vector<int>{36});
    // A language without a tag token is no error: the seed is skipped with a message and the
    // prompt falls back to id 101.
    manager->setLanguage("xx");
    EXPECT_EQ(capture.startingWith("Forced prefix: no lang-tag token for xx; skipping seed").size(), 1u);
    EXPECT_EQ(manager->promptId(), 101);
}

TEST(NemotronMultilingualRecognizer, TerminalPunctuationFollowsItsTable) {
    // The text is trimmed, its first letter put in upper case and a full stop added unless a
    // terminal mark is already there. The language decides which stop: "zh-CN" and "ja" take the
    // ideographic one, while "JA" does not match and gets a plain period. Text of nothing but
    // white space comes back untouched. The last two rows start with letters of more than one
    // byte, so the upper case must work on whole characters.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases{
        {"hello world", std::nullopt, "Hello world."},
        {"ni hao", "zh-CN", "Ni hao\u3002"},
        {"konnichiwa", "ja", "Konnichiwa\u3002"},
        {"konnichiwa", "JA", "Konnichiwa."},
        {"  wow!  ", "en", "Wow!"},
        {"wait\u2026", std::nullopt, "Wait\u2026"},
        {" \n\t ", std::nullopt, " \n\t "},
        {"\u00DFtra\u00DFe", "de", "SStra\u00DFe."}, // the upper case of ß is longer
        {"\u00E9t\u00E9", "fr", "\u00C9t\u00E9."},
    };
    for (const auto& [text, language, tidy] : cases) EXPECT_EQ(Manager::tidyTerminalPunctuation(text, language), tidy) << text;
}

// --- Chunking ---

TEST(NemotronMultilingualRecognizer, ChunkingBufferingCompactionAndFinish) {
    const auto& models = shared("pair", pairOnly());
    {
        auto manager = loaded(models);
        // Three and a half chunks: three are decoded at once and the half waits in the buffer for
        // finish.
        manager->process(std::vector<float>(chunk * 7 / 2, 0.0f));
        EXPECT_EQ(manager->processedChunks(), 3);
        EXPECT_EQ(manager->finish(), "");
        EXPECT_EQ(manager->processedChunks(), 4);
        // Nothing is left to decode, so a second finish must not run another chunk of padding.
        EXPECT_EQ(manager->finish(), "");
        EXPECT_EQ(manager->processedChunks(), 4);
        EXPECT_EQ(manager->lastDecodeStats().tokenCount, 0);
    }
    {
        // 17 chunks: decoded samples leave the buffer only after the 17th.
        auto manager = loaded(models);
        const auto codes = script(17 * 7, 9);
        const auto audio = oracle::render(codes);
        // The extra 100 samples leave an unfinished 17th chunk in the buffer.
        manager->process(std::span<const float>(audio.data(), 16 * chunk + 100));
        EXPECT_EQ(manager->processedChunks(), 16);
        // The pair holds the samples kept and how many of them are already decoded. After 16
        // chunks nothing has been dropped, so only the last 100 samples are still to come.
        EXPECT_EQ(MultilingualManagerTestAccess::buffer(*manager), std::make_pair(16 * chunk + 100, 16 * chunk));
        // These chunk - 100 samples complete the 17th chunk exactly, so the compaction leaves
        // nothing over and both numbers return to zero.
        manager->process(std::span<const float>(audio.data() + 16 * chunk + 100, chunk - 100));
        EXPECT_EQ(manager->processedChunks(), 17);
        EXPECT_EQ(MultilingualManagerTestAccess::buffer(*manager), std::make_pair(std::size_t{0}, std::size_t{0}));
        // No new audio is passed, so the ids must come from the 17 chunks already decoded and
        // survive the compaction.
        const Result result = run(*manager, {});
        EXPECT_EQ(result.ids, expected(codes).ids);
    }
    {
        // append alone, 2.5 chunks: finish decodes all of it.
        auto manager = loaded(models);
        const auto codes = script(17, 4);
        auto audio = oracle::render(codes);
        // 17 codes end a little short of two and a half chunks, and zero samples fill the rest.
        // Two whole chunks and the padded half make the three counted below.
        audio.resize(chunk * 5 / 2, 0.0f);
        manager->append(audio);
        const auto finished = manager->finishWithTokenTimings();
        EXPECT_EQ(manager->processedChunks(), 3);
        std::vector<int> ids;
        for (const auto& t : finished.second) ids.push_back(t.tokenId);
        EXPECT_EQ(ids, expected(codes).ids);
        // Finishing hands the timings over and clears them, so they cannot leak into the next
        // stream.
        EXPECT_TRUE(manager->getTokenTimings().empty());
    }
    {
        // Without models, audio is refused with an error, but asking for the transcript so far is
        // allowed and gives an empty string.
        Manager unloaded;
        EXPECT_THROW(unloaded.process(std::vector<float>(chunk, 0.0f)), ASRError);
        EXPECT_EQ(unloaded.getPartialTranscript(), "");
    }
}

// --- Exact retry ---

struct RetryCase {
    // Names the model that gets the tap; a name other than "decoder" or "joint" selects the
    // encoder.
    const char* model;
    bool stateful;
    bool aheadOfTime = false; // two whole chunks per call: the second one's encoder runs as a prefetch
};

// First counts the model calls of an undisturbed run, then repeats the run once for each of those
// calls with just that call failing. Transcript and final stream state must match the undisturbed
// run, so a failed chunk may leave no half-updated decoder state, cache or duplicate token behind.
TEST(NemotronMultilingualRecognizer, AFailedChunkIsRetriedExactly) {
    const auto codes = script(56, 21);
    const auto audio = oracle::render(codes);
    const std::vector<RetryCase> cases{{"encoder", false},       {"encoder", false, true}, {"decoder", false},
                                       {"decoder", false, true}, {"joint", false},         {"joint", false, true},
                                       {"encoder", true},        {"decoder", true},        {"joint", true}};
    for (const auto& c : cases) {
        const std::string which = c.model;
        // Returns the result, the stream state after it and the calls made.
        const auto stream = [&](int failAt) {
            auto models = shared("pair", pairOnly());
            auto tap = std::make_shared<Tap>();
            // Throws at one call number only, so the same work succeeds when it is tried again.
            tap->fail = [failAt](int call) {
                if (call == failAt) throw MLModelError(MLModelError::Code::predictionFailed, "scripted failure");
            };
            auto& slot = which == "decoder" ? models.decoder : which == "joint" ? models.joint : models.encoder;
            // Tapped before the stateful wrapper goes around it, so calls that reach the encoder
            // through the wrapper are counted and can fail as well.
            slot = tapped(slot, tap);
            if (c.stateful) {
                models.encoder = statefulEncoder(models.encoder);
                models.encoderIsStateful = true;
            }
            auto manager = loaded(models);
            Result result = run(*manager, audio, c.aheadOfTime ? 2 * chunk : 3000);
            return std::make_tuple(result, MultilingualManagerTestAccess::streamState(*manager), tap->calls.load());
        };
        // Calls are numbered from 1, so 0 matches none and gives the undisturbed run. Its call
        // count bounds the loop below.
        const auto [undisturbed, undisturbedState, calls] = stream(0);
        ASSERT_EQ(undisturbed.ids, expected(codes).ids) << which;
        for (int failAt = 1; failAt <= calls; ++failAt) {
            const auto [result, state, retriedCalls] = stream(failAt);
            const std::string label = which + (c.stateful ? " stateful" : "") + (c.aheadOfTime ? " prefetched" : "") +
                                      " failing at call " + std::to_string(failAt);
            EXPECT_EQ(result, undisturbed) << label;
            EXPECT_EQ(state, undisturbedState) << label;
            // The failed call is counted too, so a retry makes at least one call more. Equal
            // counts would mean that the failure was never tried again.
            EXPECT_GT(retriedCalls, calls) << label;
        }
    }
}

// --- Loading ---

TEST(NemotronMultilingualRecognizer, AFailedLoadKeepsTheSetAndAReloadKeepsNoModelOfTheEarlierOne) {
    using Access = MultilingualManagerTestAccess;
    // One manager goes through every load here, because the point is what an earlier set leaves
    // behind.
    Manager manager;
    manager.loadModels(variant("b1", b1()));
    ASSERT_EQ(Access::loadedDecodeModels(manager), std::vector<std::string>{"B1"});
    const auto codes = script(21, 8);
    const Result reference = expected(codes);
    // Refused before any model loads (no encoder) and after every model loaded (no
    // tokenizer): the B1 set stays whole and still decodes.
    EXPECT_THROW(manager.loadModels(variant("noencoder", {.encoder = false})), ASRError);
    // Window 4 differs from the 8 the loaded set reports, so a refused load that had already
    // stored its window would show up in the check below.
    const fs::path noTokenizer = variant("notokenizer", oracle::VariantOptions{.batched = true, .batchWindow = 4});
    fs::remove(noTokenizer / "tokenizer.json");
    EXPECT_ANY_THROW(manager.loadModels(noTokenizer));
    EXPECT_EQ(Access::loadedDecodeModels(manager), std::vector<std::string>{"B1"});
    EXPECT_EQ(manager.jointNoEncProjBatchedK(), 8);
    EXPECT_EQ(run(manager, oracle::render(codes)).ids, reference.ids);
    // A bare pair after B1: no fused model stays.
    manager.loadModels(variant("pair", pairOnly()));
    EXPECT_EQ(Access::loadedDecodeModels(manager), (std::vector<std::string>{"decoder", "joint"}));
    EXPECT_EQ(run(manager, oracle::render(codes)).ids, reference.ids);
}

// Sizes that validate() lets through, each asking for arrays the models never take: a few
// bytes of metadata that would otherwise cost gigabytes. Each is refused naming its field,
// before anything is made from it, on every road a set takes in: a folder, and a shared set.
TEST(NemotronMultilingualRecognizer, MetadataSizesBeyondWhatTheModelsTakeAreRefusedNamingTheirField) {
    // The changes are laid over valid metadata, and the message is what must follow the common
    // prefix. Two to the power of 29 elements, at four bytes each, would already take 2 GiB.
    struct Case {
        nlohmann::json changes;
        std::string message;
    };
    const std::string prefix = "Invalid multilingual metadata.json: ";
    // The expected text gives the field, the value asked for and the shape the model's own input
    // takes. Where two fields are wrong, as in the first row, the first one is named. In the last
    // row the mel input has 65 frames and 56 remain, so the pre-encode cache takes 9.
    const Case cases[] = {
        {{{"cache_channel_shape", {1, 1, 1, 536870912}}, {"cache_time_shape", {1, 1, 1, 536870912}}},
         "cache_channel_shape [1, 1, 1, 536870912] (input \"cache_channel\" of encoder.mlmodelc takes shape [1, 2, 3, 4])"},
        {{{"cache_time_shape", {1, 2, 1024, 1024}}},
         "cache_time_shape [1, 2, 1024, 1024] (input \"cache_time\" of encoder.mlmodelc takes shape [1, 2, 4, 2])"},
        {{{"mel_features", 1000000}}, "mel_features 1000000 (input \"mel\" of encoder.mlmodelc takes shape [1, 128, 65])"},
        {{{"total_mel_frames", 100000000}}, "total_mel_frames 100000000 (input \"mel\" of encoder.mlmodelc takes shape [1, 128, 65])"},
        {{{"decoder_hidden", 268435456}}, "decoder_hidden 268435456 (input \"h_in\" of decoder.mlmodelc takes shape [2, 1, 640])"},
        {{{"decoder_layers", 100000}}, "decoder_layers 100000 (input \"h_in\" of decoder.mlmodelc takes shape [2, 1, 640])"},
        {{{"encoder_dim", 536870912}}, "encoder_dim 536870912 (input \"encoder\" of joint.mlmodelc takes shape [1, 16, 1])"},
        {{{"chunk_mel_frames", 4000000}}, "chunk_mel_frames 4000000 (the encoder input holds 56 after the pre-encode cache)"},
    };
    Manager manager;
    // A good set is loaded first, so every refusal can also be checked for leaving it in place.
    manager.loadModels(variant("pair", pairOnly()));
    const auto codes = script(21, 8);
    const Result reference = expected(codes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        tolvek::testing::TempDir dir;
        const fs::path folder = fs::path(dir.path()) / "hostile";
        oracle::writeVariant(folder, pairOnly());
        nlohmann::json metadata = nlohmann::json::parse(oracle::metadataJson(oracle::variantGeometry()));
        metadata.update(c.changes);
        // Overwrites the metadata that writeVariant produced. The models in the folder stay valid,
        // so the changed sizes are the only reason for a refusal.
        std::ofstream(folder / "metadata.json") << metadata.dump();
        // Returns the error's message, or "loaded" when nothing was thrown, so a load that wrongly
        // succeeds fails the comparison with a readable value. Exceptions of other types pass
        // through and fail the test.
        const auto refusal = [&](const std::function<void()>& load) {
            try {
                load();
            } catch (const ASRError& error) {
                EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
                return error.message();
            }
            return std::string("loaded");
        };
        EXPECT_EQ(refusal([&] { manager.loadModels(folder); }), prefix + c.message);
        // Preloading and taking over the shared set run as one step, so the refusal may come from
        // either of them.
        EXPECT_EQ(refusal([&] {
                      const auto preloaded = Manager::preloadShared(folder);
                      manager.loadFromShared(preloaded);
                  }),
                  prefix + c.message);
        // The set loaded before stays, whole.
        EXPECT_EQ(manager.config(), oracle::variantGeometry());
    }
    // Decoding after all the refusals shows that the kept models still work, not only that the
    // configuration is unchanged.
    EXPECT_EQ(run(manager, oracle::render(codes)).ids, reference.ids);
}

TEST(NemotronMultilingualRecognizer, LoadingChoosesOneFusedModelAndReportsComputeUnitsAndSpeculation) {
    // Created before the manager, since the messages under test are written while it loads.
    MessageCapture capture("NemotronMultilingualStreaming");
    EnvironmentScope encoderUnits("KELVANE_ENCODER_CU", "cpu_and_ne");
    EnvironmentScope jointUnits("KELVANE_JOINT_CU", "gpu");
    EnvironmentScope speculative("KELVANE_ENABLE_SMART_SPECULATIVE", "1");
    Manager manager;
    // All three fused models are on offer, and only the argmax one may be loaded. The batched
    // joint is left out, so the speculation switched on above finds its model missing.
    manager.loadModels(variant("all", {.fused = true, .argmax = true, .noEncProj = true}));
    EXPECT_EQ(capture.startingWith("KELVANE_ENCODER_CU=CPU_AND_NE \u2192 MLComputeUnits.3").size(), 1u);
    // The value is put in upper case before it is looked up, and a name that is not known is
    // reported and ignored rather than failing the load.
    EXPECT_EQ(capture.startingWith("Unknown value for KELVANE_JOINT_CU: GPU; ignoring").size(), 1u);
    EXPECT_EQ(capture.startingWith("Loaded decoder_joint_argmax").size(), 1u);
    EXPECT_TRUE(capture.startingWith("Loaded decoder_joint_noencproj").empty());
    EXPECT_TRUE(capture.startingWith("Loaded decoder_joint \u2014").empty());
    const auto missing = capture.startingWith("Smart-spec: assets missing (joint_noencproj_batched.mlpackage)");
    ASSERT_EQ(missing.size(), 1u);
    // The level matters as well as the text: speculation was asked for and cannot run, so the
    // message has to be a warning.
    bool warned = false;
    for (const auto& m : capture.messages())
        if (m.text.starts_with("Smart-spec") && m.level == AppLogger::Level::warning) warned = true;
    EXPECT_TRUE(warned);
    try {
        Manager other;
        // Points at a folder that does not exist, so the load must stop at the metadata and say
        // where it looked.
        other.loadModels(variant("nometadata-missing", {}) / "absent");
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_NE(std::string(error.what()).find("metadata.json not found at"), std::string::npos);
    }
}

TEST(NemotronMultilingualRecognizer, APackagedEncoderIsCompiledOnceIntoTheFolder) {
    const fs::path folder = variant("packaged", {.packagedEncoder = true});
    // The shared preload compiles into the runtime's cache and leaves the folder as it is.
    EXPECT_NO_THROW(Manager::preloadShared(folder));
    // Checked before the first manager loads, because that load is what writes the compiled model
    // here.
    EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
    MessageCapture capture("NemotronMultilingualStreaming");
    Manager first;
    first.loadModels(folder);
    EXPECT_EQ(capture.startingWith("Compiling encoder.mlpackage to .mlmodelc (first run only)...").size(), 1u);
    EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc" / "coremldata.bin"));
    // The package stays beside the compiled model; compiling does not use it up.
    EXPECT_TRUE(fs::exists(folder / "encoder.mlpackage"));
    Manager second;
    second.loadModels(folder);
    // The capture spans both loads, so a total of one means that the second manager took the
    // compiled encoder from the folder.
    EXPECT_EQ(capture.startingWith("Compiling").size(), 1u);
    const auto codes = script(14, 2);
    // Run on the second manager, so the compiled model on disk is shown to decode, not merely to
    // exist.
    EXPECT_EQ(run(second, oracle::render(codes)).ids, expected(codes).ids);
    try {
        Manager missing;
        missing.loadModels(variant("noencoder", {.encoder = false}));
        FAIL() << "loaded without an encoder";
    } catch (const ASRError& error) {
        EXPECT_NE(std::string(error.what()).find("Could not find encoder.mlmodelc or encoder.mlpackage in "), std::string::npos);
    }
}

TEST(NemotronMultilingualRecognizer, OutputBackingsSkipLoopBackAndFlexibleOutputs) {
    const auto& models = shared("batched", batched());
    // Outputs with a fixed shape get an array made ahead of time. The decoder's h_out and c_out
    // return as inputs of the next call, so a fixed array could be written while it is still being
    // read; they are left without one.
    const auto decoderOptions = Manager::makePredictionOptions(models.decoder.get());
    ASSERT_TRUE(decoderOptions);
    EXPECT_TRUE(decoderOptions->outputBackings.contains("decoder_out"));
    EXPECT_FALSE(decoderOptions->outputBackings.contains("h_out"));
    EXPECT_FALSE(decoderOptions->outputBackings.contains("c_out"));
    const auto encoderOptions = Manager::makePredictionOptions(models.encoder.get());
    ASSERT_TRUE(encoderOptions);
    EXPECT_TRUE(encoderOptions->outputBackings.contains("encoded"));
    // The encoder's cache loops back in the same way, so the same rule applies to it.
    EXPECT_FALSE(encoderOptions->outputBackings.contains("cache_channel_out"));
    // A set may lack a model, and a null pointer then gives no options instead of a failure.
    EXPECT_FALSE(Manager::makePredictionOptions(nullptr));
}

} // namespace
} // namespace kelvane
