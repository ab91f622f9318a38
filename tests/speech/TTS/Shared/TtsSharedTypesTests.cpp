/*
 * Pins the texts, names and folders that the shared speech types give out, so a changed word or
 * spelling fails here. The error, preset and unit tests compare exact strings, mostly from tables
 * walked by a loop. The cache directory tests work on the real file system. Each of them redirects
 * the environment to a temporary folder before its first call, because the folder under test is
 * worked out from those variables.
 */
#include "speech/Shared/Download/ModelHub.h"
#include "speech/TTS/Shared/KokoroAneError.h"
#include "speech/TTS/Shared/TTSError.h"
#include "speech/TTS/Shared/TtsBackend.h"
#include "speech/TTS/Shared/TtsCacheDirectory.h"
#include "speech/TTS/Shared/TtsComputeUnitPreset.h"
#include "speech/TTS/Shared/TtsConstants.h"

#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

using namespace kelvane;
using kelvane::testing::EnvironmentScope;
using tolvek::ml::MLComputeUnits;
namespace fs = std::filesystem;

// Both error types share one table because a row holds the finished text, not the error. Whole
// sentences are compared, so the quotes round a stage name count too.
TEST(TtsErrors, DescriptionsAreExact) {
    const std::runtime_error underlying("the model said no");
    const struct {
        // An owned copy, since what() is called on a temporary error that no longer exists when
        // the loop reads the row.
        std::string description;
        const char* expected;
    } cases[] = {
        {TTSError::downloadFailed("timeout").what(), "Download failed: timeout"},
        {TTSError::corruptedModel("Albert").what(), "Model Albert is corrupted"},
        {TTSError::modelNotFound("Albert").what(), "Model Albert not found"},
        {TTSError::processingFailed("bad input").what(), "Processing failed: bad input"},
        {KokoroAneError::modelNotLoaded("KokoroAlbert").what(), "KokoroAne model 'KokoroAlbert' not loaded. Call initialize() first."},
        {KokoroAneError::downloadFailed("offline").what(), "KokoroAne download failed: offline"},
        {KokoroAneError::vocabMissing("/models/kokoro/vocab.json").what(),
         "KokoroAne vocab.json not found at /models/kokoro/vocab.json."},
        {KokoroAneError::vocabParseFailed("/m/vocab.json", "not an object").what(),
         "KokoroAne vocab.json at /m/vocab.json is malformed: not an object"},
        {KokoroAneError::voicePackMissing("/m/af_heart.bin").what(), "KokoroAne voice pack not found at /m/af_heart.bin."},
        {KokoroAneError::invalidVoicePack("short").what(), "KokoroAne voice pack is invalid: short"},
        // The maximum in the message is 510 whatever the count.
        {KokoroAneError::phonemeSequenceTooLong(600).what(), "KokoroAne phoneme sequence has 600 characters (max 510)."},
        {KokoroAneError::inputProcessingFailed("empty").what(), "KokoroAne input processing failed: empty"},
        {KokoroAneError::acousticFramesExceedCap(2100, 2000).what(),
         "KokoroAne PostAlbert produced T_a=2100 frames > MAX_FRAMES=2000. Chunk the input."},
        {KokoroAneError::predictionFailed("Vocoder", underlying).what(), "KokoroAne stage 'Vocoder' failed: the model said no"},
        {KokoroAneError::unexpectedOutputShape("Tail", "[1, 2]", "[1, 3]").what(),
         "KokoroAne stage 'Tail' returned unexpected shape (expected [1, 2], got [1, 3])."},
        {KokoroAneError::nonFiniteModelOutput("Noise", "noise_out").what(),
         "KokoroAne stage 'Noise' returned non-finite values in 'noise_out'. The CoreML runtime mis-executed the model on "
         "this OS (seen on iOS 27 betas)."},
        {KokoroAneError::audioConversionFailed("rate").what(), "KokoroAne audio conversion failed: rate"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.description, c.expected);
    // The errors also carry parts for code to read: the factory decides kind(), and payload()
    // gives back the bare argument "m" without the sentence round it.
    EXPECT_EQ(TTSError::processingFailed("x").kind(), TTSError::Kind::processingFailed);
    EXPECT_EQ(TTSError::modelNotFound("m").payload(), "m");
    EXPECT_EQ(KokoroAneError::audioConversionFailed("x").kind(), KokoroAneError::Kind::audioConversionFailed);
}

// fromCliValue() ignores letter case but otherwise wants one of a fixed set of spellings. Several
// can lead to one preset: ane, all-ane and neural-engine give allAne. An unknown spelling gives an
// empty optional, not an error or a default.
TEST(TtsComputeUnitPreset, CommandLineFormsInAnyCase) {
    using P = TtsComputeUnitPreset;
    const struct {
        const char* form;
        std::optional<P> preset;
    } cases[] = {
        {"default", P::default_},
        {"DEFAULT", P::default_},
        {"all-ane", P::allAne},
        {"ane", P::allAne},
        {"ANE", P::allAne},
        {"neural-engine", P::allAne},
        {"cpu-and-gpu", P::cpuAndGpu},
        {"cpuandgpu", P::cpuAndGpu},
        {"cpuAndGpu", P::cpuAndGpu},
        {"gpu", P::cpuAndGpu},
        {"cpu-only", P::cpuOnly},
        {"Cpu-Only", P::cpuOnly},
        {"cpu", P::cpuOnly},
        {"cpuonly", P::cpuOnly},
        {"ane-tail-gpu", P::aneTailGpu},
        {"anetailgpu", P::aneTailGpu},
        {"M5", P::aneTailGpu},
        // No trimming, no underscores, and the lowered raw value of allAne is not a form.
        {" ane", std::nullopt},
        {"ane ", std::nullopt},
        {"cpu_only", std::nullopt},
        {"allane", std::nullopt},
        {"", std::nullopt},
        {"neural engine", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(P::fromCliValue(c.form), c.preset) << '"' << c.form << '"';
}

// A preset has a raw value in camel case and a command line form with hyphens; for default_ the
// two are the same word. Both must lead back to the preset, so a value that was written out can be
// read in again.
TEST(TtsComputeUnitPreset, RawValuesCanonicalFormsAndUnits) {
    using P = TtsComputeUnitPreset;
    const struct {
        P preset;
        const char* rawValue;
        const char* cliValue;
        // Empty where no single unit stands for the whole preset, as for default_ and aneTailGpu.
        std::optional<MLComputeUnits> units;
    } rows[] = {
        {P::default_, "default", "default", std::nullopt},
        {P::allAne, "allAne", "all-ane", MLComputeUnits::cpuAndNeuralEngine},
        {P::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", MLComputeUnits::cpuAndGPU},
        {P::cpuOnly, "cpuOnly", "cpu-only", MLComputeUnits::cpuOnly},
        {P::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    // Stops here on a different count, because the loop indexes allCases() by row and would read
    // past the end of a shorter list. Order matters as well, since entry i must equal row i.
    ASSERT_EQ(P::allCases().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(P::allCases()[i], row.preset);
        EXPECT_EQ(row.preset.rawValue(), row.rawValue);
        EXPECT_EQ(row.preset.cliValue(), row.cliValue);
        EXPECT_EQ(row.preset.uniformUnits(), row.units) << row.rawValue;
        EXPECT_EQ(P::fromRawValue(row.rawValue), row.preset);
        EXPECT_EQ(P::fromCliValue(row.cliValue), row.preset);
    }
    // The two readers differ: cpu-and-gpu is a command line form and no raw value, and CPUONLY
    // shows that raw values are matched with their case.
    EXPECT_FALSE(P::fromRawValue("cpu-and-gpu"));
    EXPECT_FALSE(P::fromRawValue("CPUONLY"));
    // Runs the presets through their hash and equality. The range comes from two calls of
    // allCases(), so both must refer to the same container, and five entries remain only if no two
    // presets compare equal.
    std::unordered_set<P> distinct(P::allCases().begin(), P::allCases().end());
    EXPECT_EQ(distinct.size(), 5u);
}

TEST(TtsComputeUnitPreset, UnitNamesForTheLog) {
    using tolvek::ml::MLComputeUnits;
    EXPECT_EQ(ttsComputeUnitsName(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(ttsComputeUnitsName(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
    EXPECT_EQ(ttsComputeUnitsName(MLComputeUnits::all), "all");
    EXPECT_EQ(ttsComputeUnitsName(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    EXPECT_EQ(ttsComputeUnitsName(static_cast<MLComputeUnits>(7)), "unknown");
}

TEST(TtsConstants, RecommendedVoiceAndBackends) {
    EXPECT_EQ(TtsConstants::recommendedVoice, "af_heart");
    EXPECT_NE(TtsBackend::pocketTts, TtsBackend::inflect);
}

TEST(TtsCacheDirectory, EnsureCreatesTheRootWhereTheCacheHomeSays) {
    tolvek::testing::TempDir dir;
    const fs::path home = dir.file("home");
    fs::create_directories(home);
    // HOME points into the temporary folder before the first lookup; otherwise the fallback would
    // create folders in the real home directory.
    EnvironmentScope homeScope("HOME", home.c_str());
    {
        // No cache home: "~/.cache/kelvane", both folders made.
        EnvironmentScope unset("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(TtsCacheDirectory::ensure(), home / ".cache" / "kelvane");
        EXPECT_TRUE(fs::is_directory(home / ".cache" / "kelvane"));
    }
    {
        // A relative cache home is ignored, as the XDG rules say.
        EnvironmentScope relative("XDG_CACHE_HOME", "relative/cache");
        EXPECT_EQ(TtsCacheDirectory::root(), home / ".cache" / "kelvane");
    }
    const fs::path cacheHome = dir.file("xdg-cache");
    EnvironmentScope set("XDG_CACHE_HOME", cacheHome.c_str());
    // Nothing above creates xdg-cache itself, so ensure() has to make the missing parent along
    // with the kelvane folder.
    EXPECT_EQ(TtsCacheDirectory::ensure(), cacheHome / "kelvane");
    ASSERT_TRUE(fs::is_directory(cacheHome / "kelvane"));
    // An existing root is returned untouched.
    std::ofstream(cacheHome / "kelvane" / "keep.bin") << "x";
    EXPECT_EQ(TtsCacheDirectory::ensure(), cacheHome / "kelvane");
    EXPECT_TRUE(fs::exists(cacheHome / "kelvane" / "keep.bin"));

    // Clearing the package's caches removes that same folder and nothing beside it.
    EnvironmentScope data("XDG_DATA_HOME", dir.file("data").c_str());
    std::ofstream(cacheHome / "other.bin") << "y";
    ModelHub::clearAllCaches();
    EXPECT_FALSE(fs::exists(cacheHome / "kelvane"));
    EXPECT_TRUE(fs::exists(cacheHome / "other.bin"));
}

// One call must build the whole chain, since neither xdg-cache nor kelvane exists yet. The second
// call meets a filled folder and has to leave its content in place.
TEST(TtsCacheDirectory, ModelsRootIsMadeBelowTheCacheRoot) {
    tolvek::testing::TempDir dir;
    EnvironmentScope set("XDG_CACHE_HOME", dir.file("xdg-cache").c_str());
    const fs::path models = fs::path(dir.file("xdg-cache")) / "kelvane" / "Models";
    EXPECT_EQ(TtsCacheDirectory::ensureModelsRoot(), models);
    EXPECT_TRUE(fs::is_directory(models));
    std::ofstream(models / "keep.bin") << "x";
    EXPECT_EQ(TtsCacheDirectory::ensureModelsRoot(), models);
    EXPECT_TRUE(fs::exists(models / "keep.bin"));
}

TEST(TtsCacheDirectory, EnsureReportsTheFileSystemError) {
    tolvek::testing::TempDir dir;
    // A file where the cache home should be: the folder cannot be made.
    std::ofstream(dir.file("blocked")) << "x";
    EnvironmentScope set("XDG_CACHE_HOME", dir.file("blocked").c_str());
    // A folder can't be created below a regular file, and the standard library's exception must
    // reach the caller instead of an unusable path.
    EXPECT_THROW(TtsCacheDirectory::ensure(), fs::filesystem_error);
    EXPECT_THROW(TtsCacheDirectory::ensureModelsRoot(), fs::filesystem_error);
}
