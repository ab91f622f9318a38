// Where the model cache lives, who may own it, and how it is kept tidy: leftovers of killed
// writers go, and the least recently used entries go once the cache is over its limit.
#include "tests/platform/ml/MlTestSupport.h"

#include "platform/ml/MLModelError.h"
#include "platform/ml/ModelCache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tolvek::ml::testing {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::EnvironmentScope;

fs::perms permissionsOf(const fs::path& folder) { return fs::status(folder).permissions() & fs::perms::all; }

TEST(MlModelCache, LivesInTheUsersOwnCacheFolderWhateverTheTemporaryFolder) {
    tolvek::testing::TempDir root;
    const fs::path base(root.path());
    const std::string xdg = (base / "xdg").string(), home = (base / "home").string(), named = (base / "named/ml").string();
    const std::string tmp = (base / "tmp").string();
    fs::create_directories(tmp);
    struct Case {
        const char* name;
        const char* cache; // TOLVEK_ML_CACHE
        const char* xdgCache;
        fs::path expected;
    };
    const Case cases[] = {
        {"the XDG cache folder", nullptr, xdg.c_str(), base / "xdg/tolvek/ml"},
        {"without XDG_CACHE_HOME, ~/.cache", nullptr, nullptr, base / "home/.cache/tolvek/ml"},
        {"a relative XDG_CACHE_HOME is ignored", nullptr, "relative/cache", base / "home/.cache/tolvek/ml"},
        {"an empty XDG_CACHE_HOME is ignored", nullptr, "", base / "home/.cache/tolvek/ml"},
        {"TOLVEK_ML_CACHE names the folder itself", named.c_str(), xdg.c_str(), base / "named/ml"},
        {"an empty TOLVEK_ML_CACHE is ignored", "", xdg.c_str(), base / "xdg/tolvek/ml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base / "xdg");
        fs::remove_all(base / "home");
        fs::remove_all(base / "named");
        EnvironmentScope cache("TOLVEK_ML_CACHE", c.cache), xdgCache("XDG_CACHE_HOME", c.xdgCache), homeFolder("HOME", home.c_str()),
            temporary("TMPDIR", tmp.c_str());
        const fs::path folder = modelCacheFolder();
        EXPECT_EQ(folder, c.expected);
        EXPECT_TRUE(fs::is_directory(folder));
        // Every folder it had to make is the user's alone.
        for (fs::path made = folder; made != base; made = made.parent_path())
            EXPECT_EQ(permissionsOf(made), fs::perms::owner_all) << made;
        EXPECT_TRUE(fs::is_empty(tmp)) << "nothing goes to the temporary folder";
    }
}

TEST(MlModelCache, KeepsTheGeneratedOutputsFolderApartAndLeavesExistingParentsAlone) {
    tolvek::testing::TempDir root;
    const fs::path xdg = fs::path(root.path()) / "xdg";
    fs::create_directories(xdg / "tolvek/generated");
    fs::permissions(xdg / "tolvek", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    EnvironmentScope cache("TOLVEK_ML_CACHE", nullptr), xdgCache("XDG_CACHE_HOME", xdg.c_str());
    EXPECT_EQ(modelCacheFolder(), xdg / "tolvek/ml");
    EXPECT_EQ(permissionsOf(xdg / "tolvek/ml"), fs::perms::owner_all);
    EXPECT_NE(permissionsOf(xdg / "tolvek"), fs::perms::owner_all) << "a folder it did not make keeps its mode";
    EXPECT_TRUE(fs::is_directory(xdg / "tolvek/generated"));
}

TEST(MlModelCache, OnlyAPlainFolderOfThisUserIsUsed) {
    tolvek::testing::TempDir root;
    const fs::path folder = fs::path(root.path()) / "cache";
    ScopedModelCache cache(folder.string());
    const auto refusal = [&] {
        try {
            modelCacheFolder();
        } catch (const MLModelError& error) {
            return std::string(error.what());
        }
        return std::string("used");
    };

    // A folder others could write into is closed before use.
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
    EXPECT_EQ(modelCacheFolder(), folder);
    EXPECT_EQ(permissionsOf(folder), fs::perms::owner_all);
    fs::remove(folder);

    fs::create_directories(fs::path(root.path()) / "elsewhere");
    fs::create_directory_symlink(fs::path(root.path()) / "elsewhere", folder);
    EXPECT_NE(refusal().find("is not a folder"), std::string::npos) << refusal();
    fs::remove(folder);
    std::ofstream(folder) << "a file";
    EXPECT_NE(refusal().find("is not a folder"), std::string::npos) << refusal();
    fs::remove(folder);

    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_NE(refusal().find("belongs to another user"), std::string::npos) << refusal();
    Harness h;
    h.b.output(h.b.op("relu", {{"x", h.input("x", randomArray({1, 3}, 50))}}, OutType{ScalarType::fp32, {1, 3}}, "y"));
    const fs::path package = fs::path(h.dir()) / "Model.mlpackage";
    h.b.writePackage(package);
    EXPECT_THROW(MLModel::compileModel(package), MLModelError);
    EXPECT_TRUE(fs::is_empty(folder));
}

// Entries of the cache with the sizes and ages a test gives them: bundles, and partials not
// named like packed weights, are folders holding a weight file.
class CacheTrim : public ::testing::Test {
protected:
    fs::path entry(const std::string& name, std::size_t bytes, int minutesOld) {
        const fs::path path = folder_ / name;
        if (name.ends_with(".mlmodelc") ||
            (name.find(".partial-") != std::string::npos && name.find(".panels") == std::string::npos)) {
            fs::create_directories(path / "weights");
            std::ofstream(path / "weights/weight.bin", std::ios::binary) << std::string(bytes, 'w');
        } else {
            std::ofstream(path, std::ios::binary) << std::string(bytes, 'p');
        }
        age(path, minutesOld);
        return path;
    }
    static void age(const fs::path& path, int minutesOld) {
        const timespec then{::time(nullptr) - 60 * minutesOld, 0};
        const timespec times[2] = {then, then};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(folder_)) found.push_back(e.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    tolvek::testing::TempDir root_;
    fs::path folder_ = fs::path(root_.path());
};

TEST_F(CacheTrim, RemovesWhatKilledWritersLeftButNotWhatALiveOneWrites) {
    entry("old.panels.partial-AAAAAA", 100, 30);                        // a killed writer's file
    entry("abc.partial-BBBBBB", 100, 30);                               // a killed compile's folder
    entry("new.panels.partial-CCCCCC", 100, 0);                         // just made: its writer may not hold it yet
    const fs::path held = entry("held.panels.partial-DDDDDD", 100, 30); // a slow writer, still at it
    const int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    lockPartial(fd);
    entry("kept.panels", 100, 30);
    entry("notes.txt", 100, 30); // not the cache's: left alone

    trimModelCache(folder_);
    ::close(fd);
    EXPECT_EQ(names(),
              (std::vector<std::string>{"held.panels.partial-DDDDDD", "kept.panels", "new.panels.partial-CCCCCC", "notes.txt"}));
    // Once its writer is gone, the held one goes too.
    trimModelCache(folder_);
    EXPECT_EQ(names(), (std::vector<std::string>{"kept.panels", "new.panels.partial-CCCCCC", "notes.txt"}));
}

TEST_F(CacheTrim, OverTheLimitTheLeastRecentlyUsedEntriesGoFirst) {
    EnvironmentScope limit("TOLVEK_ML_CACHE_BYTES", "1000");
    entry("a.mlmodelc", 400, 50);
    entry("b.panels", 400, 40);
    entry("c.panels", 400, 30);
    entry("d.mlmodelc", 300, 20);
    entry("other.bin", 5000, 60); // not the cache's: neither counted nor removed
    trimModelCache(folder_);
    // 1500 bytes: a (oldest) goes, then 1100 are still too many and b goes.
    EXPECT_EQ(names(), (std::vector<std::string>{"c.panels", "d.mlmodelc", "other.bin"}));

    // Using an entry makes it the newest: c is used, then a new entry pushes the cache over.
    age(folder_ / "c.panels", 10);
    entry("e.panels", 500, 15);
    trimModelCache(folder_);
    EXPECT_EQ(names(), (std::vector<std::string>{"c.panels", "e.panels", "other.bin"}));

    // Entries used within the last minute stay even over the limit.
    entry("f.mlmodelc", 2000, 0);
    trimModelCache(folder_);
    EXPECT_EQ(names(), (std::vector<std::string>{"f.mlmodelc", "other.bin"}));

    // Within the limit nothing goes.
    EnvironmentScope roomy("TOLVEK_ML_CACHE_BYTES", nullptr);
    EXPECT_EQ(modelCacheLimitBytes(), std::uint64_t{4} << 30);
    entry("g.panels", 100, 100);
    trimModelCache(folder_);
    EXPECT_EQ(names(), (std::vector<std::string>{"f.mlmodelc", "g.panels", "other.bin"}));
}

TEST_F(CacheTrim, TheFirstUseOfTheCacheInAProcessTidiesIt) {
    const fs::path cache = folder_ / "first-use";
    fs::create_directory(cache);
    folder_ = cache;
    entry("old.panels.partial-AAAAAA", 100, 30);
    ScopedModelCache scope(cache.string());
    EXPECT_EQ(modelCacheFolder(), cache);
    EXPECT_TRUE(names().empty());
}

} // namespace
} // namespace tolvek::ml::testing
