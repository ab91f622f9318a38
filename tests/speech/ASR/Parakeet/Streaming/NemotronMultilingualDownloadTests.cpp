/*
 * Runs the multilingual manager's downloads against a fake hub and checks what ends up on disk and
 * which requests were made. The fixture publishes one small variant, points the registry setting
 * at the hub and hands each test an empty models root. A test then calls the manager's static
 * download functions and compares the sorted file list of the result with the published folder, or
 * counts the hub's requests to tell a fetch from a cache hit. Two plain tests need no hub: they
 * cover the choice of language folder and the check for a defective tokenizer.
 */
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/NemotronMultilingualOracleModels.h"
#include "tests/speech/ASR/Parakeet/support/OfflineScope.h"
#include "tests/support/FakeHub.h"
#include "tests/support/FileText.h"
#include "tests/support/UserLocale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
namespace oracle = multilingual_oracle;
using Manager = StreamingNemotronMultilingualAsrManager;

// Has to match the repository the manager asks for. It keys the published files and also builds
// the request paths being counted, so with a mismatch a count of zero would prove nothing.
const std::string repoId = "Drevani/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML";

using tolvek::testing::readFile;

// Creates the parent folders first, so a test can plant a file in a variant folder that no
// download has made yet. The stream is a temporary and closes at the end of the statement, so the
// text can be read back at once.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Gives relative paths with forward slashes, sorted because directory iteration has no fixed
// order, so two trees compare with ==. Contents and empty folders do not show in the result. A
// missing folder gives an empty list, where the iterator would throw.
std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

// A fake hub publishing the oracle variant as latin/560ms (with a package that must never be
// fetched), and an empty models root.
class NemotronMultilingualDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's folders.
        base_ = fs::temp_directory_path() / ("tolvek-multilingual-download-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        published_ = base_ / "published";
        oracle::writeVariant(published_, {.batched = true});
        // A published metadata.json is served as latin/560ms/metadata.json, the layout the variant
        // folder mirrors below the models root.
        for (const auto& file : filesBelow(published_)) hub_.addFile(repoId, "latin/560ms/" + file, readFile(published_ / file));
        // Added to the hub but not to published_, so a download that took it would also break the
        // comparison of the two file lists.
        hub_.addFile(repoId, "latin/560ms/encoder.mlpackage/Manifest.json", "{}");
        root_ = base_ / "models";
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path variantFolder() const { return root_ / "nemotron-multilingual" / "latin" / "560ms"; }
    std::size_t fileRequests() const { return hub_.countRequests("/" + repoId + "/resolve/"); }

    // Must stay declared before registry_, whose initializer reads the hub's address. Members are
    // destroyed in reverse order, so the setting's scope also ends before the hub goes.
    tolvek::testing::FakeHub hub_;
    testing::EnvironmentScope registry_{"REGISTRY_URL", hub_.baseUrl().c_str()};
    testing::OfflineScope online_{false};
    fs::path base_, published_, root_;
};

TEST(NemotronMultilingualLanguageGroups, CodesMapToTheirGroupFolder) {
    // In every locale a host may have set: a Turkish one gives "I" no lower case "i".
    for (const char* locale : {"C", "tr_TR.UTF-8"}) {
        const tolvek::testing::UserLocale user(locale);
        // Covers two-letter and three-letter codes, a full language name, region suffixes and
        // mixed case.
        for (const char* code : {"en", "EN-us", "english", "deu", "Pt-BR", "es", "it", "IT", "fr-CA"})
            EXPECT_EQ(Manager::languageDirectory(code), "latin") << code << " in " << locale;
        // "e" is only the start of a known code, so a bare prefix is not enough. Unknown and empty
        // codes fall back to the multilingual folder.
        for (const char* code : {"ja", "zh", "e", "", "ru"}) EXPECT_EQ(Manager::languageDirectory(code), "multilingual") << code;
    }
}

TEST(NemotronMultilingualTokenizerCheck, OnlyASecondBlankUnderADecimalKeyIsDefective) {
    const fs::path folder = fs::temp_directory_path() / ("tolvek-multilingual-tokenizer-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    writeFile(folder / "metadata.json", oracle::metadataJson(oracle::variantGeometry())); // blank 64
    // With blank id 64, a "<blank>" under any other key that reads as a whole number is a defect:
    // "+63" and "-1" count, while " 63", "63.0" and a number too large do not. A file that is no
    // JSON object, holds a value that is not a string or breaks off early is reported as not
    // defective, even where key 63 holds a blank.
    const std::vector<std::pair<std::string, bool>> cases{
        {R"({"64": "<blank>", "1": "a"})", false},
        {R"({"64": "<blank>", "63": "<blank>"})", true},
        {R"({"+63": "<blank>"})", true},
        {R"({"-1": "<blank>"})", true},
        {R"({"abc": "<blank>", " 63": "<blank>", "63.0": "<blank>", "99999999999999999999": "<blank>"})", false},
        {R"(["<blank>", "<blank>"])", false},
        {R"({"63": "<blank>", "2": 5})", false},
        {R"({"63": "<blank)", false},
    };
    for (const auto& [text, defective] : cases) {
        writeFile(folder / "tokenizer.json", text);
        EXPECT_EQ(Manager::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json", folder / "metadata.json"), defective) << text;
    }
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json", folder / "absent.json"));
    fs::remove_all(folder);
}

TEST_F(NemotronMultilingualDownload, FetchesTheVariantWithoutPackagesThenUsesTheCache) {
    // "fr", "de" and "en-US" share the latin folder, so the first call fills the cache that the
    // later ones use.
    const fs::path folder = Manager::downloadVariant("fr", 560, root_);
    EXPECT_EQ(folder, variantFolder());
    EXPECT_EQ(filesBelow(folder), filesBelow(published_));
    EXPECT_EQ(hub_.countRequests("/" + repoId + "/resolve/main/latin/560ms/encoder.mlpackage"), 0u);
    const auto shared = Manager::downloadAndPreloadShared("de", 560, root_);
    EXPECT_TRUE(shared.jointNoEncProjBatched);
    // Cleared so that the empty request list below speaks for the last call alone: a complete
    // folder is used without even asking for a listing.
    hub_.clearRequests();
    EXPECT_EQ(Manager::downloadVariant("en-US", 560, root_), folder);
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(NemotronMultilingualDownload, AFolderWithMetadataButNoEncoderIsCompleted) {
    // Metadata alone must not pass for a finished download. The planted copy has the published
    // contents, so it can be kept.
    writeFile(variantFolder() / "metadata.json", readFile(published_ / "metadata.json"));
    Manager::downloadVariant("en", 560, root_);
    EXPECT_EQ(filesBelow(variantFolder()), filesBelow(published_));
    // The file already there was not fetched again.
    EXPECT_EQ(hub_.countRequests("/" + repoId + "/resolve/main/latin/560ms/metadata.json"), 0u);
    EXPECT_NO_THROW(Manager::preloadShared(variantFolder()));
}

TEST_F(NemotronMultilingualDownload, ADefectiveTokenizerIsFetchedAgainOrPutBackWhenThatFails) {
    Manager::downloadVariant("en", 560, root_);
    const std::string sound = readFile(variantFolder() / "tokenizer.json");
    oracle::writeVariant(base_ / "defective", {.duplicateBlank = true});
    const std::string defective = readFile(base_ / "defective" / "tokenizer.json");
    // If the two tokenizers were equal, the checks below would pass without any repair.
    ASSERT_NE(sound, defective);

    writeFile(variantFolder() / "tokenizer.json", defective);
    // A backup left from earlier must neither block the repair nor outlive it.
    writeFile(variantFolder() / "tokenizer.json.corrupt", "an old backup");
    Manager::downloadVariant("en", 560, root_);
    EXPECT_EQ(readFile(variantFolder() / "tokenizer.json"), sound);
    EXPECT_FALSE(fs::exists(variantFolder() / "tokenizer.json.corrupt"));

    writeFile(variantFolder() / "tokenizer.json", defective);
    {
        testing::OfflineScope offline(true);
        try {
            Manager::downloadVariant("en", 560, root_);
            FAIL() << "a defective tokenizer was reported as repaired";
        } catch (const ASRError& error) {
            EXPECT_NE(std::string(error.what()).find("duplicate \"<blank>\""), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("offline"), std::string::npos) << error.what();
        }
    }
    // After a failed repair the folder is as it was before: the defective file is back under its
    // own name and no backup is left beside it.
    EXPECT_EQ(readFile(variantFolder() / "tokenizer.json"), defective);
    EXPECT_FALSE(fs::exists(variantFolder() / "tokenizer.json.corrupt"));
}

TEST_F(NemotronMultilingualDownload, ListedPathsLeavingTheVariantAndUnsafeRootsWriteNothingOutside) {
    // Served for real, so a request for the escaping path could succeed and a missing file is not
    // what keeps it out.
    hub_.addFile(repoId, "escape.json", "{}");
    const std::string metadata = readFile(published_ / "metadata.json");
    hub_.addFile(repoId, "latin/1120ms/metadata.json", metadata);
    // The first entry starts with the variant's prefix but climbs two levels, which would put the
    // file at nemotron-multilingual/escape.json. That is still below root_, where the file list
    // would show it. The second entry is valid and must arrive all the same.
    hub_.setListing(repoId, "latin/1120ms",
                    R"([{"type":"file","path":"latin/1120ms/../../escape.json","size":2},
                        {"type":"file","path":"latin/1120ms/metadata.json","size":)" +
                        std::to_string(metadata.size()) + "}]");
    Manager::downloadVariant("en", 1120, root_);
    EXPECT_EQ(filesBelow(root_), std::vector<std::string>{"nemotron-multilingual/latin/1120ms/metadata.json"});

    // The filesystem root and an empty path are refused before the hub gets any request.
    for (const fs::path& unsafe : {fs::path("/"), fs::path()}) {
        hub_.clearRequests();
        EXPECT_THROW(Manager::downloadVariant("en", 560, unsafe), fs::filesystem_error) << unsafe;
        EXPECT_TRUE(hub_.requests().empty());
    }
}

} // namespace
} // namespace kelvane
