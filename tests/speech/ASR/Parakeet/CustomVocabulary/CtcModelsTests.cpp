/*
 * Checks how the CTC model sets are named, found, downloaded and loaded, together with their
 * vocabulary file. A fake hub serves the same fixture files for both variants, and environment
 * settings point the registry at it and the data folder at temporary directories. Much of the
 * evidence comes from two records, the lines CtcModels logs and the requests the hub has seen,
 * which are emptied between steps where a check must cover the latest one alone. The log listener,
 * offline mode and environment are shared by the whole process, so the scope objects that set them
 * must live as long as the calls under test.
 */
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/Shared/Download/ModelHub.h"
#include "tests/speech/ASR/Parakeet/CustomVocabulary/VocabularyTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/CtcFixtures.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/support/FakeHub.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using vocabtest::errorOf;
using vocabtest::writeFile;

const std::string name110m = "Parakeet CTC 110M (hybrid)";

// Every line CtcModels logs while it lives.
class CtcModelsLog {
public:
    // The listener captures this, so the object must not move while it is installed; the mutex
    // member already rules out copying and moving.
    CtcModelsLog() {
        CtcModels::setLogListener([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    // The destructor body runs before the members are destroyed, so the listener is replaced while
    // the mutex and the list it uses still exist.
    ~CtcModelsLog() { CtcModels::setLogListener({}); }
    // Hands over the collected lines and leaves the list empty, so the next call returns just what
    // was logged since this one.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Turns offline mode off for its lifetime and puts back the value it found, so the hub tests can
// download whatever the mode was before, and later tests see no change.
class OnlineScope {
public:
    OnlineScope() : saved_(ModelHub::offlineMode()) { ModelHub::setOfflineMode(false); }
    ~OnlineScope() { ModelHub::setOfflineMode(saved_); }

private:
    bool saved_;
};

// A fake hub serving the fixture folder as both CTC repositories, and a scratch models root.
class CtcHub : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path published = fs::path(source.path()) / "published";
        ctcfixture::writeModelFolder(published);
        // Both repositories get identical files, so the variants differ by repository path and
        // folder name, not by content.
        for (const auto variant : CtcModelVariant::allCases()) {
            for (const auto& [path, content] : ctcfixture::filesBelow(published))
                hub.addFile(variant.repo().remotePath(), path, content);
        }
    }
    fs::path root() const { return fs::path(scratch.path()); }
    // The last component must equal the variant's folder name, or download and load refuse the
    // folder.
    fs::path folder110m() const { return root() / "parakeet-ctc-110m-coreml"; }
    // Covers file requests to the 110M repository alone. The tests only ask whether it is above
    // zero, so a further fixture file does not upset them.
    std::size_t fileRequests() const { return hub.countRequests("/" + Repo(Repo::parakeetCtc110m).remotePath() + "/resolve/"); }

    tolvek::testing::TempDir source;
    tolvek::testing::TempDir scratch;
    // Must stay declared before registry, whose initialiser asks the hub for its address. Members
    // are destroyed in reverse order, so the hub is still there when registry ends.
    tolvek::testing::FakeHub hub;
    testing::EnvironmentScope registry{"REGISTRY_URL", hub.baseUrl().c_str()};
    testing::EnvironmentScope token{"HF_TOKEN", nullptr};
    OnlineScope online;
};

TEST(CtcModelVariant, CasesAndRawValues) {
    ASSERT_EQ(CtcModelVariant::allCases().size(), 2u);
    const CtcModelVariant small = CtcModelVariant::allCases()[0];
    const CtcModelVariant large = CtcModelVariant::allCases()[1];
    EXPECT_EQ(small, CtcModelVariant::ctc110m);
    EXPECT_EQ(small.rawValue(), "ctc110m");
    EXPECT_EQ(small.displayName(), name110m);
    EXPECT_EQ(small.repo().rawValue(), "Drevani/parakeet-ctc-110m-coreml");
    // The folder name is the repository name after its slash. Since download checks its target
    // against it, folders already on disk would be refused if it changed.
    EXPECT_EQ(small.folderName(), "parakeet-ctc-110m-coreml");
    EXPECT_EQ(large.rawValue(), "ctc06b");
    EXPECT_EQ(large.displayName(), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(large.repo().rawValue(), "Drevani/parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(large.folderName(), "parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant(CtcModelVariant::ctc06b));
    // The match is exact, including case, and an unknown or empty text gives no variant instead of
    // a default.
    EXPECT_FALSE(CtcModelVariant::fromRawValue("CTC06B"));
    EXPECT_FALSE(CtcModelVariant::fromRawValue(""));
}

TEST(CtcModels, DefaultsAndPresence) {
    tolvek::testing::TempDir dir;
    testing::EnvironmentScope dataHome("XDG_DATA_HOME", dir.path().c_str());
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
              fs::path(dir.path()) / "Kelvane/Models/parakeet-ctc-0.6b-coreml");
    const auto configuration = CtcModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);

    const fs::path folder = fs::path(dir.path()) / "m";
    // Presence is judged by name, not by content: an empty directory, a plain text file and a
    // vocabulary of {} are enough. A folder that passes can therefore still fail to load.
    fs::create_directories(folder / "MelSpectrogram.mlmodelc");
    writeFile(folder / "AudioEncoder.mlmodelc", "a file counts too");
    EXPECT_FALSE(CtcModels::modelsExist(folder)) << "no vocab.json";
    writeFile(folder / "vocab.json", "{}");
    EXPECT_TRUE(CtcModels::modelsExist(folder));
}

TEST(CtcModels, VocabularyFileForms) {
    tolvek::testing::TempDir dir;
    const fs::path folder(dir.path());
    const fs::path file = folder / "vocab.json";
    const auto load = [&] { return CtcModels::loadVocabulary(folder); };
    struct Case {
        std::string content;
        CtcVocabulary expected;
    };
    // Keys are read as signed 64-bit integers. "x", "1.5", " 3" with its leading space, and
    // 9223372036854775808, one above the largest value, are dropped without an error, while
    // 9223372036854775807 still fits. "7" and "+7" name the same id, and the text of "+7" is the
    // one kept.
    const Case cases[] = {
        {R"({"0": "a", "1": "b", "x": "c"})", {{0, "a"}, {1, "b"}}},
        {R"({"+7": "p", "-2": "m", "1.5": "q", " 3": "s", "9223372036854775807": "big", "9223372036854775808": "over"})",
         {{7, "p"}, {-2, "m"}, {9223372036854775807LL, "big"}}},
        {R"({"7": "first", "+7": "second"})", {{7, "second"}}},
        {R"({})", {}},
    };
    for (const auto& c : cases) {
        writeFile(file, c.content);
        EXPECT_EQ(load(), c.expected) << c.content;
    }

    // Any other shape is an error naming the file (and the first bad key): an empty
    // vocabulary would silently make token 0 the blank.
    const std::string refusal =
        "Failed to load ASR models: The CTC vocabulary " + file.string() + " is not a JSON object of token texts";
    // A value is checked even when its key is no number: {"only": 5} is an error, although "x"
    // with a string value was merely skipped above. With two bad values, key "1" is named and key
    // "2" is not.
    const std::pair<const char*, std::string> faults[] = {
        {R"({"0": "a", "1": 5, "2": null})", refusal + ": the value of key \"1\" is not a string"},
        {R"({"only": 5})", refusal + ": the value of key \"only\" is not a string"},
        {R"(["a", "b"])", refusal},
        {R"("text")", refusal},
    };
    for (const auto& [content, message] : faults) {
        writeFile(file, content);
        try {
            load();
            // Reached if load does not throw. It records the failure without leaving the test, so
            // the other shapes are still tried.
            ADD_FAILURE() << content;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
            EXPECT_EQ(error.what(), message);
        }
    }
    writeFile(file, "{\"0\": ");
    // Broken JSON surfaces as the parser's own exception, not as AsrModelsError, so a caller that
    // handles just the latter does not catch it.
    EXPECT_THROW(load(), nlohmann::json::parse_error);
    fs::remove(file);
    EXPECT_EQ(errorOf(load), "ASR model 'vocab.json' not found at: " + file.string());
}

TEST_F(CtcHub, DownloadAlreadyPresentAndForce) {
    CtcModelsLog log;
    const fs::path folder = folder110m();
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m), folder);
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json")) << "the rest of the repository comes along";
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Preparing CTC models (" + name110m + ") at: " + folder.string(),
                                                    "Successfully downloaded CTC models (" + name110m + ")"}));
    EXPECT_GT(fileRequests(), 0u);

    // The first download left requests in the record; without this the check for no requests at
    // all would fail.
    hub.clearRequests();
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m), folder);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Preparing CTC models (" + name110m + ") at: " + folder.string(),
                                                    "CTC models already present at: " + folder.string()}));
    EXPECT_TRUE(hub.requests().empty()) << "a complete folder touches neither the hub nor the models";

    // Force: the folder goes first (a stray file with it) and everything comes again.
    writeFile(folder / "stray.txt", "old");
    hub.clearRequests();
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, true), folder);
    EXPECT_FALSE(fs::exists(folder / "stray.txt"));
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_GT(fileRequests(), 0u);

    const auto models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.vocabulary().size(), 32u);
    EXPECT_EQ(models.vocabulary().at(30), "\u2581kel");
    EXPECT_EQ(models.variant(), CtcModelVariant::ctc110m);
    EXPECT_EQ(models.configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    ASSERT_TRUE(models.melSpectrogram() && models.encoder());
    // Nothing was taken since the forced download, so its lines are in here too and the checks
    // count from the end. The size is asserted first because lines.end()[-3] needs at least three
    // lines.
    const auto lines = log.take();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.end()[-3], "Loading CTC models (" + name110m + ") from: " + folder.string());
    EXPECT_EQ(lines.end()[-2], "Loaded CTC vocabulary with 32 tokens from " + (folder / "vocab.json").string());
    EXPECT_EQ(lines.end()[-1], "Successfully loaded CTC models (" + name110m + ") and vocabulary");
}

TEST_F(CtcHub, AFolderOfAnotherNameIsRefusedBeforeAnythingChanges) {
    const fs::path other = root() / "parakeet-tdt-0.6b-v3";
    writeFile(other / "Encoder.mlmodelc/coremldata.bin", "another model set");
    // A forced download removes the target folder first, so the name must be checked before that
    // or another model set would be lost. Without force, the same check keeps CTC files from being
    // mixed into the folder.
    for (const bool force : {true, false}) {
        try {
            CtcModels::download(other, CtcModelVariant::ctc110m, force);
            ADD_FAILURE() << "downloaded into " << other;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
            EXPECT_EQ(std::string(error.what()), "Failed to load ASR models: The folder " + other.string() + " cannot hold " +
                                                     name110m + ": its last component must be \"parakeet-ctc-110m-coreml\"");
        }
    }
    EXPECT_NE(errorOf([&] { CtcModels::load(other, CtcModelVariant::ctc110m); }).find("cannot hold"), std::string::npos);
    EXPECT_TRUE(fs::exists(other / "Encoder.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(folder110m())) << "nothing fetched into the sibling";
    EXPECT_TRUE(hub.requests().empty());

    // The right name, but a link out of the models root: refused too.
    tolvek::testing::TempDir outside;
    writeFile(fs::path(outside.path()) / "keep.txt", "user file");
    // The link has the right name, so the name check lets it through and a further check must stop
    // it. Deleting or filling the folder through the link would reach files outside the models
    // root, hence the checks that the user's file, the link itself and the hub's record are
    // untouched.
    fs::create_directory_symlink(outside.path(), folder110m());
    EXPECT_THROW(CtcModels::download(folder110m(), CtcModelVariant::ctc110m, true), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(fs::path(outside.path()) / "keep.txt"));
    EXPECT_TRUE(fs::is_symlink(folder110m()));
    EXPECT_TRUE(hub.requests().empty());

    // A models root of "/" or none at all.
    EXPECT_THROW(CtcModels::download(fs::path("/parakeet-ctc-110m-coreml"), CtcModelVariant::ctc110m, true), fs::filesystem_error);
    EXPECT_THROW(CtcModels::download(fs::path("parakeet-ctc-110m-coreml"), CtcModelVariant::ctc110m, true), fs::filesystem_error);
}

TEST_F(CtcHub, TheDefaultFolderAndVocabularyWithCtcTokens) {
    testing::EnvironmentScope dataHome("XDG_DATA_HOME", scratch.path().c_str());
    const fs::path vocabularyFile = fs::path(source.path()) / "terms.txt";
    // Text after a colon becomes an alias of the term before it; a line without a colon is a term
    // by itself.
    writeFile(vocabularyFile, "Kelvane: kel vane\nTolvek\nab\n");
    const auto loaded = CustomVocabularyContext::loadWithCtcTokens(vocabularyFile, CtcModelVariant::ctc110m);
    EXPECT_TRUE(CtcModels::modelsExist(root() / "Kelvane/Models/parakeet-ctc-110m-coreml"));
    ASSERT_EQ(loaded.vocab.terms().size(), 3u);
    // Fixture ids: "▁" 1, letters from 2 ("a" 2), "▁kel" 30, "van" 31.
    EXPECT_EQ(loaded.vocab.terms()[0].ctcTokenIds(), (std::vector<std::int64_t>{30, 31, 6}));
    EXPECT_EQ(loaded.vocab.terms()[0].aliases(), (std::vector<std::string>{"kel vane"}));
    // No longer token fits here, so the mark and the six letters come one by one. A letter's id is
    // its place in the alphabet plus 1: "t" is the 20th letter and gets 21, "o" the 15th and gets
    // 16.
    EXPECT_EQ(loaded.vocab.terms()[1].ctcTokenIds(), (std::vector<std::int64_t>{1, 21, 16, 13, 23, 6, 12}));
    EXPECT_EQ(loaded.vocab.terms()[2].ctcTokenIds(), (std::vector<std::int64_t>{1, 2, 3}));
    // The CTC ids are kept apart from tokenIds, which stay unset, and a line that gives no weight
    // gets 10.
    for (const auto& term : loaded.vocab.terms()) {
        EXPECT_FALSE(term.tokenIds());
        EXPECT_EQ(term.weight(), 10.0f);
    }
    EXPECT_EQ(loaded.models.vocabulary().size(), 32u);
}

TEST(CtcModels, LoadDirectCompilesWhatDoesNotLoadAndNamesWhatIsMissing) {
    CtcModelsLog log;
    tolvek::testing::TempDir dir;
    testing::EnvironmentScope cache("TOLVEK_ML_CACHE", dir.file("cache").c_str());
    const fs::path folder = fs::path(dir.path()) / "direct";
    fs::create_directories(folder);
    // The mel model as a package behind a bundle's name: the direct load fails, the
    // compiled copy loads.
    ctcfixture::writeMelSpectrogramPackage(folder / "MelSpectrogram.mlmodelc");
    // The mel model is handled before the encoder, so the log already shows the compilation
    // attempt when the missing encoder ends the call.
    EXPECT_EQ(errorOf([&] { CtcModels::loadDirect(folder, CtcModelVariant::ctc06b); }),
              "ASR model 'AudioEncoder' not found at: " + (folder / "AudioEncoder.mlmodelc").string());
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Loading CTC models directly from: " + folder.string(),
                                                    "Direct load failed, attempting compilation..."}));

    ctcfixture::writeAudioEncoder(folder / "AudioEncoder.mlmodelc");
    writeFile(folder / "vocab.json", ctcfixture::vocabularyJson());
    // loadDirect accepts a folder called "direct", whereas download and load insist on the
    // variant's folder name.
    const auto models = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.variant(), CtcModelVariant::ctc06b);
    EXPECT_EQ(models.vocabulary().size(), 32u);
    EXPECT_EQ(models.melSpectrogram()->modelDescription().outputDescriptionsByName.count("melspectrogram_features"), 1u);
    // The direct load of the mel model fails again on this second call, so the compiled copy did
    // not replace the package in the folder. The encoder is a loadable bundle and gets a
    // "directly" line instead.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "Loading CTC models directly from: " + folder.string(),
                              "Direct load failed, attempting compilation...",
                              "Loaded AudioEncoder directly from: " + (folder / "AudioEncoder.mlmodelc").string(),
                              "CTC models loaded with computeUnits: cpuAndNeuralEngine",
                              "Loaded CTC vocabulary with 32 tokens from " + (folder / "vocab.json").string(),
                              "Successfully loaded CTC models directly (32 vocab tokens)",
                          }));

    // The package goes first, so that none of its files mix with the bundle written under the same
    // name.
    fs::remove_all(folder / "MelSpectrogram.mlmodelc");
    ctcfixture::writeMelSpectrogram(folder / "MelSpectrogram.mlmodelc");
    CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    // The log was emptied above, so entry 0 is the opening line of this call, and entry 1 now
    // reports a direct load where the compilation attempt stood before.
    EXPECT_EQ(log.take()[1], "Loaded MelSpectrogram directly from: " + (folder / "MelSpectrogram.mlmodelc").string());

    fs::remove_all(folder / "MelSpectrogram.mlmodelc");
    // Encoder and vocabulary are still in place, so the missing mel model is the one thing that
    // can end this call.
    EXPECT_EQ(errorOf([&] { CtcModels::loadDirect(folder, CtcModelVariant::ctc06b); }),
              "ASR model 'MelSpectrogram' not found at: " + (folder / "MelSpectrogram.mlmodelc").string());
    // A bundle that neither loads nor compiles: the compiler's error.
    writeFile(folder / "MelSpectrogram.mlmodelc/model.mil", "garbage");
    // The folder exists again, so this is no longer the not-found case. The check accepts anything
    // derived from std::exception and does not fix the compiler's error type or text.
    EXPECT_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc06b), std::exception);
}

} // namespace
} // namespace kelvane
