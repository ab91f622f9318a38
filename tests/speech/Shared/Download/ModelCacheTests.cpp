/*
 * Tests the checks and clean-up of the model cache on real files in a temporary folder. Each test
 * lays out complete, damaged or misplaced entries, calls ModelCache, and compares the names,
 * errors and log lines it gets back. The later tests are mostly about deletion: they place user
 * files outside the models root, behind links or parent steps, and confirm that these survive. The
 * last one goes through ModelHub, to show that its cache clearing and its recovery after a failed
 * load keep to the same limits.
 */
#include "HubTestSupport.h"

#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::hubtest;

namespace {

class ModelCacheTest : public ::testing::Test {
protected:
    fs::path root() const { return fs::path(dir.path()); }
    // A folder with coremldata.bin in it is enough to pass as a complete compiled model, so this
    // is the smallest valid bundle.
    void bundle(const std::string& name) { writeFile(root() / name / "coremldata.bin", "TOLVEKML"); }
    tolvek::testing::TempDir dir;
};

} // namespace

TEST_F(ModelCacheTest, IncompleteAndMissingEntries) {
    LogCapture log;
    bundle("Good.mlmodelc");
    fs::create_directories(root() / "NoHeader.mlmodelc" / "weights");
    bundle("Resuming.mlmodelc");
    // A partial file at any depth marks the bundle as unfinished, even though its coremldata.bin
    // is there.
    writeFile(root() / "Resuming.mlmodelc/weights/deep/weight.bin.partial", "half");
    writeFile(root() / "Plain.mlmodelc", "not a folder");
    // For names that are not bundles existence is enough: this folder passes as the vocabulary
    // file, and vocab.json passes although a partial file lies beside it.
    fs::create_directories(root() / "parakeet_vocab.json");
    writeFile(root() / "vocab.json", "{}");
    writeFile(root() / "vocab.json.partial", "{");
    const std::set<std::string> names{"Good.mlmodelc",       "NoHeader.mlmodelc", "Resuming.mlmodelc", "Plain.mlmodelc",
                                      "parakeet_vocab.json", "vocab.json",        "Absent.mlmodelc",   "absent.json"};
    // The names come back in the order of the set, where capitals sort before small letters, so
    // "absent.json" is last.
    EXPECT_EQ(
        ModelCache::incompleteFiles(root(), names),
        (std::vector<std::string>{"Absent.mlmodelc", "NoHeader.mlmodelc", "Plain.mlmodelc", "Resuming.mlmodelc", "absent.json"}));
    // This asks just whether something exists at the path, so the damaged bundles from the list
    // above are not in it.
    EXPECT_EQ(ModelCache::missingModels(root(), names), (std::vector<std::string>{"Absent.mlmodelc", "absent.json"}));
    EXPECT_TRUE(log.contains("DownloadUtils: Missing coremldata.bin in NoHeader.mlmodelc"));
    EXPECT_TRUE(ModelCache::incompleteFiles(root(), {}).empty());
}

TEST_F(ModelCacheTest, LayoutErrorsCarryFileErrorCodes) {
    writeFile(root() / "Plain.mlmodelc", "x");
    fs::create_directories(root() / "Empty.mlmodelc");
    struct Case {
        std::string name;
        int code;
        std::string description;
        fs::path filePath;
    };
    // An absent model has its own code, 4, while a wrong type and a missing header share 259 and
    // differ in text and path. For the missing header the path names the file inside the bundle,
    // not the bundle.
    const Case cases[] = {
        {"Absent.mlmodelc", 4, "Model file not found: Absent.mlmodelc", root() / "Absent.mlmodelc"},
        {"Plain.mlmodelc", 259, "Model path is not a directory: Plain.mlmodelc", root() / "Plain.mlmodelc"},
        {"Empty.mlmodelc", 259, "Missing coremldata.bin in model: Empty.mlmodelc", root() / "Empty.mlmodelc/coremldata.bin"},
    };
    for (const Case& c : cases) {
        try {
            ModelCache::validateCompiledModelLayout(root() / c.name, c.name);
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << c.name;
        } catch (const DomainError& error) {
            EXPECT_EQ(error.domain(), DomainError::cocoaDomain);
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.what(), c.description);
            EXPECT_EQ(error.filePath(), c.filePath.string());
        }
    }
}

TEST_F(ModelCacheTest, DirectoryRepairStaysBelowTheModelsRoot) {
    LogCapture log;
    const fs::path models = root() / "models";
    // A plain file sits where a folder of the wanted path has to be, so ordinary directory
    // creation would fail.
    writeFile(models / "repo/Encoder.mlmodelc", "a file in the way");
    ModelCache::createDirectoryRobustly(models / "repo/Encoder.mlmodelc/weights", models);
    EXPECT_TRUE(fs::is_directory(models / "repo/Encoder.mlmodelc/weights"));
    // The one line is the removal notice; removing a file is reported, while creating folders is
    // not.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("Removing file blocking directory creation: " + (models / "repo/Encoder.mlmodelc").string()));
    ModelCache::createDirectoryRobustly(models / "repo/Encoder.mlmodelc/weights", models); // exists: nothing to do

    // A file at or above the root, and a folder outside the root, are left alone.
    writeFile(root() / "blocked-root", "user file");
    // Here the blocking file is the models root itself. Repair reaches only below the root, so the
    // file stays and the error goes to the caller.
    EXPECT_THROW(ModelCache::createDirectoryRobustly(root() / "blocked-root/repo", root() / "blocked-root"), fs::filesystem_error);
    EXPECT_EQ(readFile(root() / "blocked-root"), "user file");
    writeFile(root() / "outside/file", "user file");
    EXPECT_THROW(ModelCache::createDirectoryRobustly(root() / "outside/file/x", models), fs::filesystem_error);
    // As text this path begins with the models root, but the ".." leads out of it. Comparing the
    // spelling alone would let the repair delete the user's file.
    EXPECT_THROW(ModelCache::createDirectoryRobustly(models / "../outside/file/x", models), fs::filesystem_error);
    EXPECT_EQ(readFile(root() / "outside/file"), "user file");
}

TEST_F(ModelCacheTest, PurgeAndUndersizedFiles) {
    LogCapture log;
    // Purging a folder that does not exist is neither an error nor worth a log line.
    ModelCache::purgeCorruptedCache(root() / "never-there");
    EXPECT_TRUE(log.lines().empty());
    bundle("repo/Encoder.mlmodelc");
    ModelCache::purgeCorruptedCache(root() / "repo");
    EXPECT_FALSE(fs::exists(root() / "repo"));

    writeFile(root() / "repo/ami/model.bin", std::string(400, 'x'));
    writeFile(root() / "repo/other.bin", std::string(10, 'x'));
    // Listed paths under the sub-folder are measured without it; others as they are.
    const std::vector<RemoteFile> remote{
        {"optimized/ami/model.bin", 1000}, {"other.bin", 10}, {"unsized.bin", -1}, {"missing.bin", 1000}, {"optimized/other.bin", 5}};
    EXPECT_EQ(ModelCache::undersizedFiles(remote, root() / "repo", "optimized"),
              (std::vector<std::string>{"ami/model.bin (400/1000 bytes)", "missing.bin (0/1000 bytes)"}));
}

TEST_F(ModelCacheTest, RepositoryFoldersMustLieBelowARealRootAndCarryTheirName) {
    const fs::path models = root() / "models";
    const Repo repo = Repo::parakeetEou160; // folder name "parakeet-eou-streaming/160ms"
    writeFile(models / "parakeet-eou-streaming/160ms/model.bin", "model");
    writeFile(root() / "outside/parakeet-eou-streaming/160ms/keep.bin", "user file");
    // Through this link models/linked/160ms really is the folder outside the root that holds the
    // user's file.
    fs::create_directory_symlink(root() / "outside/parakeet-eou-streaming", models / "linked");
    fs::create_directories(models / "nested");

    EXPECT_NO_THROW(ModelCache::requireRepositoryFolder(models / "parakeet-eou-streaming/160ms", repo, models));
    // Paths are judged after ".." and "." are resolved, even where a part such as "x" does not
    // exist. The repository folder may be missing too, as in the last of these calls, and may lie
    // several levels below the root.
    EXPECT_NO_THROW(ModelCache::requireRepositoryFolder(models / "x/../parakeet-eou-streaming/160ms", repo, models));
    EXPECT_NO_THROW(ModelCache::requireRepositoryFolder(models / "nested/parakeet-eou-streaming/160ms", repo, models / "."));
    EXPECT_NO_THROW(ModelCache::requireRepositoryFolder(models / "not-yet/parakeet-eou-streaming/160ms", repo, models));

    struct Case {
        std::string label;
        fs::path folder;
        fs::path root;
        std::string reason;
    };
    // Each case is paired with the reason that must be given. The ".." escape and the link both
    // end in a folder with the right name, so just their location can refuse them. "other/160ms"
    // shows that both parts of the name are compared, not merely the last one.
    const Case cases[] = {
        {"empty root", "parakeet-eou-streaming/160ms", "", "the models root is empty"},
        {"root /", "/parakeet-eou-streaming/160ms", "/", "the models root is the file system root"},
        {"root /..", "/parakeet-eou-streaming/160ms", "/tmp/..", "the models root is the file system root"},
        {".. escape", models / "../outside/parakeet-eou-streaming/160ms", models, "the folder does not lie below the models root"},
        {"link out of the root", models / "linked/160ms", models, "the folder does not lie below the models root"},
        {"the root itself", models / "parakeet-eou-streaming/160ms/../..", models, "the folder does not lie below the models root"},
        {"another name", models / "parakeet-eou-streaming/320ms", models, "the folder's name is not parakeet-eou-streaming/160ms"},
        {"half the name", models / "other/160ms", models, "the folder's name is not parakeet-eou-streaming/160ms"},
        {"the name's parent", models / "parakeet-eou-streaming", models, "the folder's name is not parakeet-eou-streaming/160ms"},
    };
    for (const Case& c : cases) {
        try {
            ModelCache::requireRepositoryFolder(c.folder, repo, c.root);
            ADD_FAILURE() << c.label;
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(std::errc::operation_not_permitted)) << c.label;
            // The reason is searched for inside the text, because filesystem_error adds its own
            // wording around the message.
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << c.label << ": " << error.what();
        }
    }
    // The function checks and does not modify, so the files are intact after accepted and refused
    // calls alike.
    EXPECT_EQ(readFile(models / "parakeet-eou-streaming/160ms/model.bin"), "model");
    EXPECT_EQ(readFile(root() / "outside/parakeet-eou-streaming/160ms/keep.bin"), "user file");
}

TEST_F(ModelCacheTest, TheHubNeverRemovesAFolderOutsideARealModelsRoot) {
    LogCapture log;
    // An empty models root would resolve against the working folder.
    const fs::path work = root() / "work";
    writeFile(work / "silero-vad/keep.bin", "user file");
    // The working folder belongs to the whole process, so it is kept here and put back before the
    // results are checked.
    const fs::path previous = fs::current_path();
    // From inside work, an empty root joined with "silero-vad" names an existing folder, so a
    // missing check would really delete the user's file.
    fs::current_path(work);
    // A refusal is logged rather than thrown, so clearing the cache does not interrupt the caller.
    ModelHub::clearCache(Repo::vad, fs::path());
    // Receives the error of the first load and returns whether recovery succeeded. Since the
    // folder may not be deleted the answer is false, and the caller is left with the original
    // error.
    const bool recovered = ModelHub::detail::recoverAfterFirstFailure(
        Repo::vad, fs::path(), std::make_exception_ptr(std::runtime_error("model failed to load")));
    fs::current_path(previous);
    EXPECT_FALSE(recovered) << "the first error stands";
    EXPECT_EQ(readFile(work / "silero-vad/keep.bin"), "user file");
    EXPECT_TRUE(log.contains("DownloadUtils: Cache not cleared: "));
    EXPECT_TRUE(log.contains("DownloadUtils: First load failed: model failed to load"));
    EXPECT_TRUE(log.contains("DownloadUtils: Cache not deleted: "));

    // A repository folder that links out of the root keeps what it points at.
    writeFile(root() / "elsewhere/keep.bin", "user file");
    fs::create_directories(root() / "models");
    // Name and place both look right this time; it is the link's target that lies outside the
    // models root.
    fs::create_directory_symlink(root() / "elsewhere", root() / "models/silero-vad");
    ModelHub::clearCache(Repo::vad, root() / "models");
    EXPECT_FALSE(ModelHub::detail::recoverAfterFirstFailure(Repo::vad, root() / "models",
                                                            std::make_exception_ptr(std::runtime_error("model failed to load"))));
    EXPECT_EQ(readFile(root() / "elsewhere/keep.bin"), "user file");
    EXPECT_TRUE(fs::is_symlink(root() / "models/silero-vad")) << "refused, so not even the link goes";
}
