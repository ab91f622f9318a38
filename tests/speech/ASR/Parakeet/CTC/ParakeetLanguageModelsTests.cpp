// Parakeet language-model sets through a fake hub, with two configurations of our own
// over a repository the hub serves.
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/ParakeetLanguageModels.h"
#include "tests/speech/ASR/Parakeet/support/CtcFixtures.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/MessageCapture.h"
#include "tests/speech/ASR/Parakeet/support/OfflineScope.h"
#include "tests/support/FakeHub.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// int8 and full-precision encoders, a joint, the vocabulary as an array.
struct ArraySet {
    // Matches the position of "<blank>" in the array vocabulary that the fixture publishes.
    static constexpr int blankId = 3;
    static constexpr Repo repo = Repo::parakeetCtc110m;
    static constexpr std::string_view displayName = "Test LM";
    static constexpr std::string_view logCategory = "TestParakeetLM";
    static constexpr std::string_view preprocessorFile = "MelSpectrogram.mlmodelc";
    static constexpr std::string_view encoderFile = "AudioEncoder.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab_array.json";
    static constexpr std::optional<std::string_view> jointFile = "Joint.mlmodelc";
    static constexpr bool hasEncoderVariants = true;
    // Read together with hasEncoderVariants: loading with false as the second argument picks this
    // file instead of encoderFile.
    static constexpr std::optional<std::string_view> encoderFp32File = "AudioEncoderFp32.mlmodelc";
};

// One encoder, no joint, the vocabulary as an object.
struct ObjectSet {
    // Lies far outside the two-entry vocabulary on purpose, showing that the id comes from the
    // configuration and not from the file.
    static constexpr int blankId = 1024;
    static constexpr Repo repo = Repo::parakeetCtc110m;
    static constexpr std::string_view displayName = "Object LM";
    static constexpr std::string_view logCategory = "TestParakeetLM";
    static constexpr std::string_view preprocessorFile = "MelSpectrogram.mlmodelc";
    static constexpr std::string_view encoderFile = "AudioEncoder.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab_object.json";
    // With no joint named here, none is fetched or loaded, even though the hub publishes one.
    static constexpr std::optional<std::string_view> jointFile = std::nullopt;
    static constexpr bool hasEncoderVariants = false;
    static constexpr std::optional<std::string_view> encoderFp32File = std::nullopt;
};

// Fails the build, not a test, if either shape of configuration stops satisfying the concept,
// including the one whose optional files are nullopt.
static_assert(ParakeetLanguageModelConfig<ArraySet> && ParakeetLanguageModelConfig<ObjectSet>);

void writeFile(const fs::path& path, const std::string& content) {
    // Creates missing parent folders and replaces earlier content. The temporary stream closes at
    // the end of its statement, so the file is complete when the function returns.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class LanguageModelHub : public ::testing::Test {
protected:
    void SetUp() override {
        // The repository is first built as a real folder and then registered file by file with the
        // hub, so paths and contents served match what was written. Every test starts with an
        // empty target folder.
        const fs::path published = fs::path(source.path()) / "published";
        ctcfixture::writeModelFolder(published);
        // The decoder, the joint and the full-precision encoder reuse one fixture model; the tests
        // check that they load and which are requested, not what they compute.
        ctcfixture::writeAudioEncoder(published / "Decoder.mlmodelc");
        ctcfixture::writeAudioEncoder(published / "Joint.mlmodelc");
        ctcfixture::writeAudioEncoder(published / "AudioEncoderFp32.mlmodelc");
        writeFile(published / "vocab_array.json", R"(["<unk>", "\u2581a", "b", "<blank>"])");
        // Ids are the keys here. The key "x" is no number, so its entry should be missing from the
        // loaded vocabulary.
        writeFile(published / "vocab_object.json", R"({"0": "\u2581a", "1": "b", "x": "c"})");
        for (const auto& [path, content] : ctcfixture::filesBelow(published))
            hub.addFile(Repo(Repo::parakeetCtc110m).remotePath(), path, content);
    }
    fs::path root() const { return fs::path(scratch.path()); }
    // The name has to be the repository's own folder name: the force test below shows that a
    // differently named folder is refused.
    fs::path folder() const { return root() / "parakeet-ctc-110m-coreml"; }
    // Counts requests for one file of the repository, given by its path inside it. Asking for a
    // file within a model folder reveals whether that model was fetched.
    std::size_t requestsFor(const std::string& file) const {
        return hub.countRequests("/" + Repo(Repo::parakeetCtc110m).remotePath() + "/resolve/main/" + file);
    }

    tolvek::testing::TempDir source;
    tolvek::testing::TempDir scratch;
    tolvek::testing::FakeHub hub;
    // Members are built in the order declared, so the hub must come before this line, which reads
    // its address. They are destroyed in reverse, so the scope ends while the hub still exists.
    testing::EnvironmentScope registry{"REGISTRY_URL", hub.baseUrl().c_str()};
    testing::EnvironmentScope token{"HF_TOKEN", nullptr};
    testing::OfflineScope online{false};
};

TEST_F(LanguageModelHub, ArrayVocabularyJointAndEncoderChoice) {
    using Set = ParakeetLanguageModels<ArraySet>;
    // Has to exist before the first call whose messages are checked.
    const testing::MessageCapture log("TestParakeetLM");
    EXPECT_FALSE(Set::modelsExist(folder()));
    EXPECT_EQ(Set::download(folder(), true, false, false), folder());
    EXPECT_TRUE(Set::modelsExist(folder()));

    const auto set = Set::load(folder(), true);
    ASSERT_TRUE(set.preprocessor && set.encoder && set.decoder && set.joint);
    EXPECT_EQ(set.blankId, 3);
    EXPECT_EQ(set.vocabulary, (TokenVocabulary{{0, "<unk>"}, {1, "\u2581a"}, {2, "b"}, {3, "<blank>"}}));
    EXPECT_EQ(set.configuration.computeUnits, tolvek::ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(set.configuration.allowLowPrecisionAccumulationOnGPU);
    const auto loaded = log.startingWith("Loaded preprocessor");
    // Stops the test before the indexing below if the line is missing or repeated.
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], "Loaded preprocessor, encoder (int8), decoder, and joint");
    EXPECT_EQ(log.startingWith("Successfully loaded "),
              (std::vector<std::string>{"Successfully loaded Test LM models with 4 tokens"}));

    // The full-precision encoder is fetched when it is chosen.
    EXPECT_EQ(requestsFor("AudioEncoderFp32.mlmodelc/coremldata.bin"), 0u);
    // The folder lacks this encoder, so load itself has to fetch it. The request count going from
    // zero to positive proves that it did.
    const auto fp32 = Set::load(folder(), false);
    ASSERT_TRUE(fp32.encoder);
    EXPECT_GT(requestsFor("AudioEncoderFp32.mlmodelc/coremldata.bin"), 0u);
    // The capture now holds a line from each load, so the last one is taken.
    EXPECT_EQ(log.startingWith("Loaded preprocessor").back(), "Loaded preprocessor, encoder (fp32), decoder, and joint");

    // Every model present but the vocabulary: not complete.
    fs::remove(folder() / "vocab_array.json");
    EXPECT_FALSE(Set::modelsExist(folder()));
}

TEST_F(LanguageModelHub, ObjectVocabularyWithoutJoint) {
    using Set = ParakeetLanguageModels<ObjectSet>;
    const testing::MessageCapture log("TestParakeetLM");
    // Starts from an empty folder, so one call covers both fetching and loading.
    const auto set = Set::downloadAndLoad(folder(), true);
    ASSERT_TRUE(set.preprocessor && set.encoder && set.decoder);
    EXPECT_FALSE(set.joint);
    EXPECT_EQ(set.blankId, 1024);
    EXPECT_EQ(set.vocabulary, (TokenVocabulary{{0, "\u2581a"}, {1, "b"}})) << "the key x is no id";
    // Without variants the encoder is called "default" whichever choice was passed, and the joint
    // drops out of the sentence.
    EXPECT_EQ(log.startingWith("Loaded preprocessor"), (std::vector<std::string>{"Loaded preprocessor, encoder (default), decoder"}));
    EXPECT_EQ(requestsFor("Joint.mlmodelc/coremldata.bin"), 0u);
}

TEST_F(LanguageModelHub, VocabularyFilesThatAreNotAListOrMapOfTexts) {
    using Set = ParakeetLanguageModels<ObjectSet>;
    // Fetches a complete set first, so that the vocabulary is the only thing wrong in the loads
    // below.
    Set::download(folder(), true, false, false);
    const fs::path vocabulary = folder() / "vocab_object.json";
    // In turn: valid JSON that is neither list nor map, a list of numbers, a map with a number as
    // its value, and text that is not JSON. All four must end in the same error.
    for (const std::string content : {"\"text\"", "[1, 2]", "{\"0\": 5}", "not json"}) {
        SCOPED_TRACE(content);
        writeFile(vocabulary, content);
        try {
            Set::load(folder(), true);
            ADD_FAILURE() << "loaded";
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
            // The message says vocab.json whatever file the configuration names; here that is
            // vocab_object.json.
            EXPECT_EQ(std::string(error.what()),
                      "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
        }
    }
    // A missing vocabulary is a different case from an unreadable one. The hub could still serve
    // the file, but load reports it as not found.
    fs::remove(vocabulary);
    try {
        Set::load(folder(), true);
        ADD_FAILURE() << "loaded";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
        EXPECT_NE(std::string(error.what()).find("'vocab.json'"), std::string::npos) << error.what();
    }
}

TEST_F(LanguageModelHub, ForceDeletesOnlyTheRepositorysOwnFolder) {
    using Set = ParakeetLanguageModels<ObjectSet>;
    // A folder named after another repository is refused before anything changes.
    const fs::path other = root() / "parakeet-tdt-0.6b-v3";
    // The file inside serves as a witness: it must still be there after the refused forced
    // download.
    writeFile(other / "Encoder.mlmodelc/coremldata.bin", "another model set");
    EXPECT_THROW(Set::download(other, true, false, true), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(other / "Encoder.mlmodelc/coremldata.bin"));
    // Nor is anything fetched into a folder whose models root would be "/" or nothing.
    EXPECT_THROW(Set::download(fs::path("/parakeet-ctc-110m-coreml"), true, false, false), fs::filesystem_error);
    // A bare relative name has no parent folder, so there is no models root to work in.
    EXPECT_THROW(Set::load(fs::path("parakeet-ctc-110m-coreml"), true), fs::filesystem_error);
    // None of the three refused calls reached the hub, so the folder is checked before any network
    // access.
    EXPECT_TRUE(hub.requests().empty());

    // The repository's own folder is deleted and fetched again.
    Set::download(folder(), true, false, false);
    // A file the repository does not contain: it would survive a plain overwrite and disappears
    // only if the folder is really deleted.
    writeFile(folder() / "stray.txt", "old");
    // Forgets the first download, so the count at the end can only come from the forced one.
    hub.clearRequests();
    EXPECT_EQ(Set::download(folder(), true, false, true), folder());
    EXPECT_FALSE(fs::exists(folder() / "stray.txt"));
    EXPECT_TRUE(Set::modelsExist(folder()));
    EXPECT_GT(requestsFor("Decoder.mlmodelc/coremldata.bin"), 0u);
}

} // namespace
} // namespace kelvane
