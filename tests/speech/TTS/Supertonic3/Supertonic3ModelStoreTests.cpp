/*
 * Checks when models are loaded, which files and compute units are chosen, and how faults on disk
 * are reported. A store starts empty with default settings; loading reads tts.json and the fixed
 * models, after which an estimator can be requested by latent length. Bucketed estimators are read
 * from disk on first request and then reused, while a dynamic one serves any length and is there
 * only between load and unload. Failures are compared by kind and, where it matters, by message.
 */
#include "speech/TTS/Supertonic3/Assets/Supertonic3ModelStore.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"
#include "tests/speech/TTS/Supertonic3/support/Supertonic3Fixtures.h"
#include "tests/speech/TTS/Supertonic3/support/Supertonic3TestSupport.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using Kind = Supertonic3Error::Kind;
using VE = Supertonic3VectorEstimator;
using Q = Supertonic3Quantization;

// Writes one repository for the whole suite. Tests that remove or replace files work in a
// temporary directory of their own, because the shared folder is read by the others.
class Supertonic3ModelStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = std::make_unique<tolvek::testing::TempDir>();
        writeRepository(fs::path(shared->path()) / "supertonic-3");
    }
    static void TearDownTestSuite() { shared.reset(); }

    static fs::path root() { return shared->path(); }
    static fs::path repo() { return root() / "supertonic-3"; }

    static inline std::unique_ptr<tolvek::testing::TempDir> shared;
};

TEST_F(Supertonic3ModelStoreTest, StartsFromTheStoredDefaults) {
    Supertonic3ModelStore store(root(), MLComputeUnits::all, VE::defaultOption());
    EXPECT_EQ(store.logger().category(), "Supertonic3ModelStore");
    // The configuration is readable before a load and holds the defaults until tts.json has been
    // read.
    EXPECT_EQ(store.config(), Supertonic3Config::defaults());
    EXPECT_EQ(store.config().ae.sampleRate, 44100);
    EXPECT_EQ(store.config().ae.baseChunkSize, 512);
    EXPECT_EQ(store.config().ttl.chunkCompressFactor, 6);
    EXPECT_EQ(store.config().ttl.latentDim, 24);

    // Nothing is loaded before loadIfNeeded, whatever the option.
    for (const auto& option : {VE::defaultOption(), VE::dynamic(Q::int8), VE::fp16Dynamic()}) {
        // A store of its own for each option, on which loadIfNeeded is never called, so the
        // accessors must refuse instead of loading by themselves.
        Supertonic3ModelStore fresh(root(), MLComputeUnits::all, option);
        EXPECT_EQ(supertonic3Failure([&] { fresh.textEncoder(); }).first, Kind::notInitialized);
        EXPECT_EQ(supertonic3Failure([&] { fresh.durationPredictor(); }).first, Kind::notInitialized);
        EXPECT_EQ(supertonic3Failure([&] { fresh.vocoder(); }).first, Kind::notInitialized);
        EXPECT_EQ(supertonic3Failure([&] { fresh.repoDir(); }).first, Kind::notInitialized);
        EXPECT_EQ(supertonic3Failure([&] { fresh.unicodeIndexerURL(); }).first, Kind::notInitialized);
        EXPECT_EQ(supertonic3Failure([&] { fresh.vectorEstimator(100); }).first, Kind::notInitialized) << option.description();
    }
    // Beyond the largest bucket the bucket error comes first.
    EXPECT_EQ(supertonic3Failure([&] { store.vectorEstimator(513); }).first, Kind::inferenceFailed);
}

TEST_F(Supertonic3ModelStoreTest, PicksBucketsAndLoadsEachOnce) {
    for (const auto units : {MLComputeUnits::all, MLComputeUnits::cpuOnly}) {
        Supertonic3ModelStore store(root(), units, VE::aneBucketed(Q::int4));
        store.loadIfNeeded();
        // The text encoder takes the store's units unchanged, unlike the bucketed estimators
        // below.
        EXPECT_EQ(store.textEncoder()->configuration().computeUnits, units);
        EXPECT_EQ(store.repoDir(), repo());
        EXPECT_EQ(store.unicodeIndexerURL(), repo() / "unicode_indexer.json");

        // Pairs of requested length and chosen bucket. The smallest bucket that holds the length
        // wins, and a length equal to a bucket still fits it: 128 stays at 128, while 129 moves up
        // to 256.
        const std::vector<std::pair<std::int64_t, std::int64_t>> lengths = {{1, 128}, {128, 128}, {129, 256}, {300, 512}, {512, 512}};
        for (const auto& [length, padded] : lengths) {
            const auto choice = store.vectorEstimator(length);
            EXPECT_EQ(choice.paddedLength, padded) << length;
            EXPECT_EQ(choice.model->bundlePath(),
                      repo() / ("VectorEstimatorVariants/VectorEstimator_L" + std::to_string(padded) + "_int4.mlmodelc"));
            // Bucketed estimators are directed to the Neural Engine unless the store is limited to
            // the CPU, which is respected.
            EXPECT_EQ(choice.model->configuration().computeUnits,
                      units == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine);
        }
        // Lengths 1 and 100 share the 128 bucket, so the second request must return the model
        // already loaded.
        EXPECT_EQ(store.vectorEstimator(1).model, store.vectorEstimator(100).model);
        const auto [kind, text] = supertonic3Failure([&] { store.vectorEstimator(513); });
        EXPECT_EQ(kind, Kind::inferenceFailed);
        EXPECT_EQ(text,
                  "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; use a dynamic "
                  "VectorEstimator");

        // After unload: models gone, the folder kept, buckets read from disk again.
        const auto before = store.vectorEstimator(200).model;
        store.unload();
        EXPECT_EQ(supertonic3Failure([&] { store.textEncoder(); }).first, Kind::notInitialized);
        EXPECT_EQ(store.repoDir(), repo());
        // Works without another loadIfNeeded because the store still knows its folder, although
        // the text encoder is refused at this point. The comparison then shows that the model was
        // loaded anew and not taken from a cache.
        const auto after = store.vectorEstimator(200).model;
        EXPECT_NE(before, after);
    }
}

TEST_F(Supertonic3ModelStoreTest, LoadsTheDynamicEstimatorsWithTheirUnits) {
    struct Case {
        VE option;
        MLComputeUnits store;
        const char* file;
        MLComputeUnits expected;
    };
    // The int8 estimator runs on CPU and GPU when all units are allowed, whereas the fp16 one
    // takes the store's units as they are. A CPU-only store holds for both.
    const std::vector<Case> cases = {
        {VE::dynamic(Q::int8), MLComputeUnits::all, "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc",
         MLComputeUnits::cpuAndGPU},
        {VE::dynamic(Q::int8), MLComputeUnits::cpuOnly, "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc",
         MLComputeUnits::cpuOnly},
        {VE::fp16Dynamic(), MLComputeUnits::all, "VectorEstimator.mlmodelc", MLComputeUnits::all},
        {VE::fp16Dynamic(), MLComputeUnits::cpuAndGPU, "VectorEstimator.mlmodelc", MLComputeUnits::cpuAndGPU},
        {VE::fp16Dynamic(), MLComputeUnits::cpuOnly, "VectorEstimator.mlmodelc", MLComputeUnits::cpuOnly},
    };
    for (const auto& c : cases) {
        Supertonic3ModelStore store(root(), c.store, c.option);
        store.loadIfNeeded();
        // 2000 is far beyond the largest bucket of 512. A dynamic estimator has no such limit and
        // reports the length itself, so no padding follows.
        const auto choice = store.vectorEstimator(2000);
        EXPECT_EQ(choice.paddedLength, 2000) << c.file;
        EXPECT_EQ(choice.model->bundlePath(), repo() / c.file);
        EXPECT_EQ(choice.model->configuration().computeUnits, c.expected) << c.file;
        EXPECT_EQ(store.vectorEstimator(5).model, choice.model);
        store.unload();
        // Unlike a bucket, a dynamic estimator is not read again on request after an unload; it
        // needs a new loadIfNeeded.
        EXPECT_EQ(supertonic3Failure([&] { store.vectorEstimator(5); }).first, Kind::notInitialized);
    }
}

TEST_F(Supertonic3ModelStoreTest, ReadsTtsJsonAndRefusesOneThatDoesNotDecode) {
    tolvek::testing::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "supertonic-3";
    writeRepository(folder, {DurationVariant::perPosition, false, false});
    // No file: nothing to replace the defaults with, and no complaint. (A load fetches the
    // file first, since it is one of the required files.)
    {
        LogLines log({"Supertonic3ModelStore"});
        // The result is empty when there is no file, which the caller can tell apart from a file
        // that fails to decode, since that throws.
        EXPECT_FALSE(Supertonic3ModelStore::readConfig(folder));
        EXPECT_TRUE(log.lines().empty());
    }
    writeText(folder / "tts.json",
              R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})");
    {
        Supertonic3ModelStore store(dir.path(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
        store.loadIfNeeded();
        // The values differ from the defaults of 44100 and 24, so they can only come from the
        // file.
        EXPECT_EQ(store.config().ae.sampleRate, 24000);
        EXPECT_EQ(store.config().ttl.latentDim, 32);
    }
    // The first text is valid JSON without latent_dim, the second is not JSON at all. A missing
    // key is an error and is not filled in from the defaults.
    for (const char* broken :
         {R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4}})", "{not json"}) {
        writeText(folder / "tts.json", broken);
        Supertonic3ModelStore store(dir.path(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
        const auto [kind, text] = supertonic3Failure([&] { store.loadIfNeeded(); });
        EXPECT_EQ(kind, Kind::configLoadFailed) << broken;
        EXPECT_EQ(text.rfind("Supertonic3 tts.json load failed: ", 0), 0u) << text;
        // The configuration is read before the models, so a broken one stops the load with nothing
        // loaded.
        EXPECT_EQ(supertonic3Failure([&] { store.textEncoder(); }).first, Kind::notInitialized) << "no model loaded";
    }
    fs::remove(folder / "tts.json");
    // The path exists, so this is not the case of an absent file: it has to end as a failed read
    // and not fall back to the defaults.
    fs::create_directory(folder / "tts.json");
    Supertonic3ModelStore store(dir.path(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
    EXPECT_EQ(supertonic3Failure([&] { store.loadIfNeeded(); }).first, Kind::configLoadFailed) << "a folder cannot be read";
}

TEST_F(Supertonic3ModelStoreTest, ReportsMissingAndCorruptedModels) {
    tolvek::testing::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "supertonic-3";
    writeRepository(folder);

    // Every required path exists, but one model folder is empty.
    fs::remove_all(folder / "Vocoder.mlmodelc");
    // The folder is present, so the check for required files passes and the fault only shows when
    // the model is opened.
    fs::create_directory(folder / "Vocoder.mlmodelc");
    Supertonic3ModelStore corrupted(dir.path(), MLComputeUnits::cpuOnly, VE::defaultOption());
    const auto [kind, text] = supertonic3Failure([&] { corrupted.loadIfNeeded(); });
    EXPECT_EQ(kind, Kind::corruptedModel);
    EXPECT_EQ(text.rfind("Supertonic3 model appears corrupted: Vocoder.mlmodelc (", 0), 0u) << text;

    // A bucket file missing from disk when first needed.
    writeVocoder(folder / "Vocoder.mlmodelc.tmp");
    fs::remove_all(folder / "Vocoder.mlmodelc");
    fs::rename(folder / "Vocoder.mlmodelc.tmp", folder / "Vocoder.mlmodelc");
    Supertonic3ModelStore store(dir.path(), MLComputeUnits::cpuOnly, VE::defaultOption());
    store.loadIfNeeded();
    // Removed after a successful load. The 256 bucket was not read by that load, so the loss is
    // noticed only when length 200 asks for it.
    fs::remove_all(folder / "VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc");
    const auto missing = supertonic3Failure([&] { store.vectorEstimator(200); });
    EXPECT_EQ(missing.first, Kind::modelFileNotFound);
    // The message gives the path relative to the repository folder, without the local directory.
    EXPECT_EQ(missing.second, "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc");
    // One missing bucket does not spoil the store: length 100 needs only the 128 file, which is
    // still there.
    EXPECT_EQ(store.vectorEstimator(100).paddedLength, 128) << "other buckets still load";
}

} // namespace
} // namespace kelvane::testing
