/*
 * Runs the StyleTTS2 manager and its model store against a local test hub, with generated models,
 * a small lexicon and a reference clip in a temporary folder. initialize() must come first: it
 * loads the models and fetches the G2P assets. Text then goes through phonemes and chunks to token
 * ids, and the ids with a reference and a seed give samples. A seed makes the output repeatable,
 * so entry points are compared sample by sample. The hub's request list shows what was fetched and
 * what came from disk.
 */
#include "speech/Shared/Download/Repo.h"
#include "speech/TTS/Shared/PhonemeChunker.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.h"
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Manager.h"
#include "support/StyleTTS2Fixtures.h"
#include "support/StyleTTS2TestSupport.h"
#include "tests/speech/Shared/Download/HubTestSupport.h"
#include "tests/speech/TTS/G2P/support/G2PFixtures.h"
#include "tests/support/FailureText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::failureText;

const std::string notInitialized = "StyleTTS2 manager has not been initialized. Call initialize() first.";

// A hub serving the G2P assets and the lexicon, a cache root of its own, and the StyleTTS2
// models already in a custom models directory.
class StyleTTS2ManagerTest : public hubtest::HubTest {
protected:
    // Bundles are directories while the hub serves files by path, so each file is added under its
    // path relative to the generated folder, with forward slashes. The StyleTTS2 models go
    // straight to disk instead, under the folder name the store looks for.
    void SetUp() override {
        HubTest::SetUp();
        const fs::path generated = root() / "generated";
        testing::writeG2PFolder(generated);
        const std::string repo = Repo(Repo::kokoro).remotePath();
        for (const auto& entry : fs::recursive_directory_iterator(generated)) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(repo, fs::relative(entry.path(), generated).generic_string(), hubtest::readFile(entry.path()));
        }
        testing::writeLexicon(root() / "lexicon");
        serveLexicon(hubtest::readFile(root() / "lexicon" / "us_lexicon_cache.json"));
        testing::writeStyleTTS2Folder(custom() / "styletts2");
        testing::writeReferenceWav(reference());
    }

    void serveLexicon(const std::string& text) { hub.addFile(Repo(Repo::kokoro).remotePath(), "us_lexicon_cache.json", text); }

    fs::path custom() const { return root() / "custom"; }
    fs::path defaultKokoro() const { return root() / "cache" / "kelvane" / "Models" / "kokoro"; }
    fs::path reference() const { return root() / "ref.wav"; }

    // Members are set up after the base class, so scratch is ready here, and before SetUp(), so
    // the cache home already points into the temporary folder when the hub is filled.
    hubtest::EnvironmentScope cache{"XDG_CACHE_HOME", (fs::path(scratch.path()) / "cache").string()};
    // Build servers commonly set CI; with it taken out, a run there takes the same course as one
    // at a desk.
    hubtest::EnvironmentScope ci{"CI", std::nullopt};
};

TEST_F(StyleTTS2ManagerTest, CustomDirectoryKeepsTheModelsWhileTheG2PAssetsGoWhereTheG2PModelReadsThem) {
    StyleTTS2Manager manager(custom());
    EXPECT_FALSE(manager.isAvailable());
    testing::AllLogs logs;
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json", "us_lexicon_cache.json"})
        EXPECT_TRUE(fs::exists(defaultKokoro() / name)) << name;
    EXPECT_FALSE(fs::exists(custom() / "kokoro"));
    EXPECT_FALSE(fs::exists(root() / "cache" / "kelvane" / "Models" / "styletts2")) << "the models stay in the custom directory";
    EXPECT_EQ(manager.store()->repoDir(), custom() / "styletts2");
    EXPECT_TRUE(logs.contains("StyleTTS2Manager: StyleTTS2 ready (compute units: all)"));
    EXPECT_TRUE(logs.contains("StyleTTS2Manager: Loaded Misaki lexicon cache: 4 lower entries, 7 case-sensitive entries"));

    const auto store = manager.store();
    const std::size_t requests = hub.requests().size();
    manager.initialize();
    EXPECT_EQ(manager.store(), store) << "a second initialize does nothing";
    EXPECT_EQ(hub.requests().size(), requests);

    // "Hello, world!" is "həloʊ , wɜɹld !": 15 characters, 16 ids with the pad, 3 frames each.
    EXPECT_EQ(manager.synthesize("Hello, world!", reference(), 0.3f, 0.7f, 7).size(), 300u * 48u - 50u);

    // cleanup() is not final: the manager then refuses work with the same text as before its first
    // initialize(), and a new initialize() makes it usable again.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failureText([&] { manager.synthesize("Hello", reference(), 0.3f, 0.7f, 7); }), notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(StyleTTS2ManagerTest, EntryPointsShareThePipelineAndLongTextIsSynthesisedInChunks) {
    StyleTTS2Manager manager(custom());
    // Each call is tried before initialize() and must give the same refusal. Where ids are passed,
    // the explicit vector type picks the overload for token ids over the one for text.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { manager.synthesize("Hello", reference(), 0.3f, 0.7f, 1); },
             [&] { manager.synthesizeIPA("a", reference(), 0.3f, 0.7f, 1); },
             [&] {
                 manager.synthesize(std::vector<std::int32_t>{0, 43}, reference(), 0.3f, 0.7f, 1);
             },
             [&] {
                 manager.synthesize(std::vector<std::int32_t>{0, 43}, std::vector<float>(80, 0.0f), 1, 0.3f, 0.7f, 1);
             },
             [&] { manager.referenceMel(reference()); },
         })
        EXPECT_EQ(failureText(call), notInitialized);
    manager.initialize();

    const auto reference12k = manager.referenceMel(reference());
    // The clip has 12000 samples and the frames lie 300 apart with one more at the end: 40 + 1 =
    // 41 frames of 80 mel values.
    EXPECT_EQ(reference12k.frames, 12000 / 300 + 1);
    EXPECT_EQ(reference12k.mel.size(), 80u * 41u);
    // The leading 0 is the pad id, followed by one id for each of the five characters of həloʊ.
    // That is why the IPA call below, with the same seed, can match these samples exactly.
    const std::vector<std::int32_t> ids{0, 50, 83, 54, 57, 135};
    const auto fromFile = manager.synthesize(ids, reference(), 0.3f, 0.7f, 3);
    EXPECT_EQ(fromFile, manager.synthesize(ids, reference12k.mel, reference12k.frames, 0.3f, 0.7f, 3));
    EXPECT_EQ(fromFile, manager.synthesizeIPA("h\u0259lo\u028A", reference(), 0.3f, 0.7f, 3)) << "IPA gets the pad id";
    // synthesizeIPA() does not split its input: 300 characters and the pad id make 301 tokens,
    // over the largest bucket.
    EXPECT_EQ(failureText([&] { manager.synthesizeIPA(std::string(300, 'a'), reference(), 0.3f, 0.7f, 3); }),
              "No StyleTTS2 token-axis bucket fits 301 tokens (max bucket = 256).");
    const std::string missing = failureText([&] { manager.synthesize(ids, root() / "missing.wav", 0.3f, 0.7f, 3); });
    EXPECT_EQ(missing.rfind("StyleTTS2 reference audio could not be loaded: ", 0), 0u) << missing;

    // 70 words of "hello world" give about 420 IPA characters: two chunks, each with the
    // same noise seed, joined without a gap.
    std::string text;
    for (int i = 0; i < 35; ++i) text += "hello world ";
    // Repeats the manager's path by hand. The phonemes given here for the two words must agree
    // with the lexicon that the hub serves, or the two sides would chunk different text.
    const auto ipa = StyleTTS2Phonemizer({{"hello", {"h", "ə", "l", "O"}}, {"world", {"w", "ɜ", "ɹ", "l", "d"}}}, {}).phonemize(text);
    const auto chunks = PhonemeChunker::chunk(ipa, 255);
    // Stops here unless the text was split, since a single chunk would leave the joining untried.
    ASSERT_EQ(chunks.size(), 2u);
    std::vector<float> expected;
    for (const auto& chunk : chunks) {
        // The flag adds the pad id, so a full chunk of 255 characters makes 256 tokens and still
        // fits the largest bucket.
        const auto part = manager.synthesize(StyleTTS2TextCleaner::encode(chunk, true), reference(), 0.3f, 0.7f, 11);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(manager.synthesize(text, reference(), 0.3f, 0.7f, 11), expected);
}

TEST_F(StyleTTS2ManagerTest, LogsNeverHoldTheTextAndALexiconWithoutEntriesLeavesG2POnly) {
    // Valid JSON with two empty tables counts as a failed load, yet the manager still initialises.
    // It has to be served before initialize(), which fetches the lexicon.
    serveLexicon(R"({"lower": {}, "caseSensitive": {}})");
    StyleTTS2Manager manager(custom());
    testing::AllLogs logs;
    manager.initialize();
    EXPECT_TRUE(logs.contains("StyleTTS2Manager: Lexicon cache load failed ("));
    EXPECT_TRUE(logs.contains("); falling back to G2P-only path"));
    // An invented word, so a log line that holds it can have got it from the input text alone.
    const std::string marker = "Tabacodekt";
    EXPECT_FALSE(manager.synthesize("bad " + marker + " bed.", reference(), 0.3f, 0.7f, 2).empty());
    EXPECT_EQ(failureText([&] { manager.synthesize("\u00BF \u201C", reference(), 0.3f, 0.7f, 2); }), "")
        << "punctuation alone resolves";
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(marker), std::string::npos) << line;
}

TEST_F(StyleTTS2ManagerTest, RefusesToDownloadIntoAFolderOutsideItsRoot) {
    // With "/" as the models directory the target would be /styletts2. The refusal must come
    // before the first request, and its message has to name the folder.
    StyleTTS2Manager manager(fs::path("/"));
    const std::string text = failureText([&] { manager.initialize(); });
    EXPECT_NE(text.find("styletts2"), std::string::npos) << text;
    EXPECT_TRUE(hub.requests().empty()) << "nothing was fetched";
    EXPECT_FALSE(manager.isAvailable());
}

class StyleTTS2DownloadTest : public hubtest::HubTest {
protected:
    // The fixture's bundles served from the repository's sub-folder, the 256 bucket left out.
    void SetUp() override {
        HubTest::SetUp();
        const fs::path generated = root() / "generated";
        testing::writeStyleTTS2Folder(generated);
        const Repo repo = Repo::styletts2;
        for (const auto& entry : fs::recursive_directory_iterator(generated)) {
            if (!entry.is_regular_file()) continue;
            const std::string path = fs::relative(entry.path(), generated).generic_string();
            // Without these files the download of this bucket fails, which the error check in the
            // test below relies on.
            if (path.find("_t256.mlmodelc/") != std::string::npos) continue;
            // On the hub the files sit below a sub-folder that the local layout does not have, so
            // the prefix is added here.
            hub.addFile(repo.remotePath(), *repo.subPath() + "/" + path, hubtest::readFile(entry.path()));
        }
    }
    fs::path models() const { return root() / "models"; }
    // Counts requests for file contents whose path contains the bundle name, so a bundle of
    // several files counts once per file.
    std::size_t fetched(const std::string& bundle) {
        std::size_t count = 0;
        for (const auto& request : hub.requests())
            if (request.path.find("/resolve/main/") != std::string::npos && request.path.find(bundle) != std::string::npos) ++count;
        return count;
    }
};

TEST_F(StyleTTS2DownloadTest, BaseModelsComeWhenOneIsMissingAndBucketsOnFirstUse) {
    testing::AllLogs logs;
    StyleTTS2ModelStore store(models());
    store.loadIfNeeded();
    EXPECT_TRUE(
        logs.contains("StyleTTS2ResourceDownloader: Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026"));
    EXPECT_TRUE(fs::exists(models() / "styletts2" / "decoder_upsample_fp16.mlmodelc"));
    EXPECT_FALSE(fs::exists(models() / "styletts2" / "bert_fp16_t128.mlmodelc")) << "buckets wait for their first use";

    // 100 tokens do not fit the bucket of 64, so the next one, 128, is used. Its two bundles, BERT
    // and sampler, are fetched together, which is why the sampler call below adds no request.
    EXPECT_EQ(store.bertModel(100)->bundlePath().filename(), "bert_fp16_t128.mlmodelc");
    EXPECT_TRUE(logs.contains("StyleTTS2ResourceDownloader: Fetching StyleTTS2 bucket T=128 (2 bundles)"));
    const std::size_t requests = hub.requests().size();
    EXPECT_EQ(store.samplerModel(100)->bundlePath().filename(), "fused_diffusion_sampler_fp16_t128.mlmodelc");
    EXPECT_EQ(hub.requests().size(), requests) << "the sampler of the bucket came with the BERT model";
    EXPECT_EQ(fetched("bert_fp16_t64"), 0u);

    // ensureBucket() takes a bucket size, not a token count: 100 is refused here although
    // bertModel(100) above found a bucket for it.
    EXPECT_EQ(failureText([&] { StyleTTS2ResourceDownloader::ensureBucket(100, models() / "styletts2"); }),
              "No StyleTTS2 token-axis bucket fits 100 tokens (max bucket = 256).");
    // 200 tokens need the bucket of 256, which the hub does not have. Only the start of the
    // message is compared, as the cause after it may vary.
    const std::string failed = failureText([&] { store.bertModel(200); });
    EXPECT_EQ(failed.rfind("StyleTTS2 download failed: bucket T=256 \u2014 ", 0), 0u) << failed;

    // Emptied so that the requests checked below belong to the second store alone. That store is
    // new and has to find the base models in the folder; the absent 256 bucket does not make it
    // download again.
    hub.clearRequests();
    testing::AllLogs cached;
    StyleTTS2ModelStore again(models());
    again.loadIfNeeded();
    EXPECT_TRUE(cached.contains("StyleTTS2ResourceDownloader: StyleTTS2 default models found in cache at " +
                                (models() / "styletts2").string()));
    EXPECT_TRUE(hub.requests().empty());
}

TEST(StyleTTS2StoredDefaults, LoggersAndAbsentComponents) {
    StyleTTS2Manager manager;
    EXPECT_EQ(manager.logger().category(), "StyleTTS2Manager");
    EXPECT_EQ(manager.logger().subsystem(), AppLogger::defaultSubsystem());
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.store(), nullptr);
    EXPECT_FALSE(manager.directory().has_value());
    EXPECT_EQ(manager.computeUnits(), tolvek::ml::MLComputeUnits::all);

    auto store = std::make_shared<StyleTTS2ModelStore>();
    EXPECT_EQ(store->logger().category(), "StyleTTS2ModelStore");
    EXPECT_EQ(failureText([&] { store->repoDir(); }), notInitialized);
    // Unlike the manager's store(), which gives null before initialize(), the accessors of an
    // unloaded store throw, so a caller can't receive an empty model from them.
    for (const auto& accessor : std::vector<std::function<void()>>{
             [&] { store->textEncoder(); }, [&] { store->bert(); }, [&] { store->refEncoder(); },
             [&] { store->fusedDiffusionSampler(); }, [&] { store->durationPredictor(); }, [&] { store->fusedF0nHarSource(); },
             [&] { store->decoderPre(); }, [&] { store->decoderUpsample(); }})
        EXPECT_EQ(failureText(accessor), notInitialized);
    // A synthesizer can be built round a store that is not loaded, so its constructor must not ask
    // for a model.
    EXPECT_EQ(StyleTTS2Synthesizer(store).logger().category(), "StyleTTS2Synthesizer");
    EXPECT_EQ(StyleTTS2Phonemizer({}, {}).logger().category(), "StyleTTS2Phonemizer");
    EXPECT_EQ(StyleTTS2ResourceDownloader::logger().category(), "StyleTTS2ResourceDownloader");
}

} // namespace
} // namespace kelvane
