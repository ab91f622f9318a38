// Where the model cache lives, who may own it, and how it is kept tidy: leftovers of killed
// writers go, and the least recently used entries go once the cache is over its limit.
#include "tests/platform/ml/MlTestSupport.h"

#include "platform/ml/MLModelError.h"
#include "platform/ml/ModelCache.h"
#include "tests/support/SmallDisk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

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
            for (const char* file : {"coremldata.bin", "model.mil", "metadata.json"}) std::ofstream{path / file};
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
    ASSERT_TRUE(lockPartial(fd));
    // A lock another holder has cannot be taken, and says so.
    const int second = ::open(held.c_str(), O_RDONLY);
    EXPECT_FALSE(lockPartial(second));
    ::close(second);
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

// Whatever stands under an entry's name without being an entry of that name's kind is no
// entry: it is removed, never followed, never counted.
TEST_F(CacheTrim, RemovesWhatStandsUnderAnEntrysNameWithoutBeingOne) {
    entry("good.mlmodelc", 100, 30);
    entry("good.panels", 100, 30);
    entry("notes.txt", 100, 30);
    tolvek::testing::TempDir elsewhere;
    const fs::path bundleElsewhere = fs::path(elsewhere.path()) / "real.mlmodelc",
                   fileElsewhere = fs::path(elsewhere.path()) / "real.panels";
    fs::create_directories(bundleElsewhere / "weights");
    for (const char* file : {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin"})
        std::ofstream{bundleElsewhere / file};
    std::ofstream(fileElsewhere) << "panels";

    ASSERT_EQ(::mkfifo((folder_ / "pipe.mlmodelc").c_str(), 0600), 0);
    std::ofstream(folder_ / "file.mlmodelc") << "no bundle";
    fs::create_symlink(folder_ / "missing", folder_ / "dangling.mlmodelc");
    fs::create_directory_symlink(bundleElsewhere, folder_ / "linked.mlmodelc");
    entry("half.mlmodelc", 100, 30);
    fs::remove(folder_ / "half.mlmodelc/model.mil");
    fs::create_symlink(bundleElsewhere / "model.mil", folder_ / "half.mlmodelc/model.mil"); // a link inside is no file of it
    fs::create_directory(folder_ / "folder.panels");
    std::ofstream(folder_ / "folder.panels/inside") << "x";
    ASSERT_EQ(::mkfifo((folder_ / "pipe.panels").c_str(), 0600), 0);
    fs::create_symlink(fileElsewhere, folder_ / "linked.panels");
    if (::geteuid() == 0) {
        entry("theirs.mlmodelc", 100, 30);
        entry("theirs.panels", 100, 30);
        ASSERT_EQ(::chown((folder_ / "theirs.mlmodelc").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((folder_ / "theirs.panels").c_str(), 65534, 65534), 0);
    }

    trimModelCache(folder_);
    EXPECT_EQ(names(), (std::vector<std::string>{"good.mlmodelc", "good.panels", "notes.txt"}));
    // What a link pointed to is not touched.
    EXPECT_TRUE(fs::exists(bundleElsewhere / "model.mil"));
    EXPECT_TRUE(fs::exists(fileElsewhere));
}

// A bundle a process holds (it is about to load it) is not taken from it, and one that goes
// is renamed out of the way before its files are removed: a process looking for it finds it
// whole or not at all.
TEST_F(CacheTrim, AnEntryInUseStaysAndNoneIsEverSeenHalfRemoved) {
    EnvironmentScope limit("TOLVEK_ML_CACHE_BYTES", "1000");
    const fs::path used = entry("a.mlmodelc", 800, 30);
    entry("b.panels", 800, 20);
    {
        const int held = ::open(used.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_SH), 0);
        trimModelCache(folder_);
        ::close(held);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"a.mlmodelc"})) << "the oldest entry was in use; the next one went";
    trimModelCache(folder_);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.mlmodelc"})) << "within the limit";
    entry("c.panels", 500, 0);
    trimModelCache(folder_);
    EXPECT_EQ(names(), (std::vector<std::string>{"c.panels"})) << "no longer in use, it goes";

    // A bundle of many files, removed while another thread keeps looking at it.
    const fs::path bundle = folder_ / "many.mlmodelc";
    fs::create_directories(bundle / "weights");
    for (const char* file : {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin"})
        std::ofstream(bundle / file) << "x";
    for (int k = 0; k < 3000; ++k) std::ofstream(bundle / ("extra-" + std::to_string(k))) << "x";
    age(bundle, 30);
    std::atomic<bool> done{false};
    std::atomic<int> halves{0}, looks{0};
    std::thread observer([&] {
        while (!done) {
            struct stat info {};
            ++looks;
            if (::lstat(bundle.c_str(), &info) != 0) continue;
            for (const char* file : {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin"}) {
                if (::lstat((bundle / file).c_str(), &info) != 0 && ::lstat(bundle.c_str(), &info) == 0) ++halves;
            }
        }
    });
    while (looks < 100) std::this_thread::yield();
    trimModelCache(folder_);
    done = true;
    observer.join();
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_EQ(halves, 0) << "a looker found the bundle with files missing";
    EXPECT_EQ(names(), (std::vector<std::string>{"c.panels"}));
}

// A package with a weight file, and its bundle's name in a cache of the test's own.
struct CompiledPackage {
    Harness h;
    fs::path package = fs::path(h.dir()) / "Model.mlpackage";
    CompiledPackage() {
        const Array w = randomArray({16, 16}, 3);
        Var x = h.input("x", randomArray({1, 16}, 4));
        h.b.output(h.b.op("linear", {{"x", x}, {"weight", h.b.constant(w.values, w.shape, WeightStorage::fp32)}},
                          OutType{ScalarType::fp32, {1, 16}}, "y"));
        h.b.writePackage(package);
    }
    std::vector<float> predict(const MLModel& model) {
        return model.prediction(MLDictionaryFeatureProvider::of(h.feeds()))->featureValue("y")->multiArrayValue()->toFloats();
    }
};

bool ownFolder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// A named pipe, a plain file or a link under a compiled bundle's name, or a folder that is
// not wholly this user's, is replaced by the bundle compiled anew, never used or followed,
// and never makes the model fail for good.
TEST(MlModelCache, WhatStandsUnderABundlesNameWithoutBeingOneOfThisUserIsReplaced) {
    CompiledPackage p;
    tolvek::testing::TempDir root;
    const fs::path cacheFolder = fs::path(root.path()) / "cache";
    ScopedModelCache cache(cacheFolder.string());
    const fs::path bundle = MLModel::compileModel(p.package);
    const std::vector<float> expected = p.predict(*MLModel::load(bundle));
    const fs::path elsewhere = fs::path(root.path()) / "elsewhere.mlmodelc";
    fs::copy(bundle, elsewhere, fs::copy_options::recursive);

    struct Case {
        const char* name;
        std::function<void()> plant;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(bundle.c_str(), 0600), 0); }},
        {"a plain file", [&] { std::ofstream(bundle) << "no bundle"; }},
        {"a dangling link", [&] { fs::create_symlink(fs::path(root.path()) / "gone", bundle); }},
        {"a link to a bundle elsewhere", [&] { fs::create_directory_symlink(elsewhere, bundle); }},
        {"a bundle whose program is a link",
         [&] {
             fs::copy(elsewhere, bundle, fs::copy_options::recursive);
             fs::remove(bundle / "model.mil");
             fs::create_symlink(elsewhere / "model.mil", bundle / "model.mil");
         }},
        {"a bundle without its weights",
         [&] {
             fs::copy(elsewhere, bundle, fs::copy_options::recursive);
             fs::remove(bundle / "weights/weight.bin");
             fs::create_symlink(fs::path(root.path()) / "gone", bundle / "weights/weight.bin");
         }},
        {"another user's bundle",
         [&] {
             fs::copy(elsewhere, bundle, fs::copy_options::recursive);
             ASSERT_EQ(::chown(bundle.c_str(), 65534, 65534), 0);
         },
         true},
        {"a bundle with another user's weights",
         [&] {
             fs::copy(elsewhere, bundle, fs::copy_options::recursive);
             ASSERT_EQ(::chown((bundle / "weights/weight.bin").c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) continue; // handing a file to another user needs root
        for (const bool loadWhole : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (loadWhole ? ", loaded whole" : ", compiled"));
            fs::remove_all(bundle);
            c.plant();
            const auto model = withoutWaitingOnFifo(bundle, [&]() -> std::shared_ptr<MLModel> {
                std::vector<std::string> warnings;
                if (loadWhole) {
                    auto loaded = MLModel::loadPackage(p.package, {}, [&](const std::string& why) { warnings.push_back(why); });
                    EXPECT_TRUE(warnings.empty()) << warnings.front();
                    return loaded;
                }
                EXPECT_EQ(MLModel::compileModel(p.package), bundle);
                return MLModel::load(bundle);
            });
            ASSERT_TRUE(model);
            EXPECT_EQ(p.predict(*model), expected);
            EXPECT_TRUE(ownFolder(bundle)) << "compiled anew in its place";
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bundle / "model.mil")));
            EXPECT_TRUE(fs::exists(elsewhere / "model.mil")) << "what a link pointed to is not touched";
            for (const auto& e : fs::directory_iterator(cacheFolder))
                EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
        }
    }
}

// The cache is only a cache: a cache disk that is full (or a cache folder that is refused)
// never keeps a model from loading; it is then loaded from the package itself, in memory,
// and the warning names a full disk when that is the cause.
TEST(MlModelCache, AFullCacheDiskCostsTheCacheNotTheModel) {
    CompiledPackage p;
    std::vector<float> expected;
    {
        tolvek::testing::TempDir scratch;
        ScopedModelCache cache(scratch.file("cache"));
        expected = p.predict(*MLModel::loadPackage(p.package));
    }
    for (const auto kind : tolvek::testing::SmallDisk::everyKind()) {
        tolvek::testing::SmallDisk disk(kind);
        SCOPED_TRACE(disk.kindName());
        ScopedModelCache onDisk(disk.file("cache"));
        modelCacheFolder();                  // made while there is room
        std::ofstream(disk.file("growing")); // with the file size limit, no file may grow past 0 bytes
        disk.fill({disk.file("growing")});
        const std::string cause = disk.kind() == tolvek::testing::SmallDisk::Kind::tmpfs ? "the disk is full" : "File too large";

        std::vector<std::string> warnings;
        const auto model = MLModel::loadPackage(p.package, {}, [&](const std::string& why) { warnings.push_back(why); });
        EXPECT_EQ(p.predict(*model), expected);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(cause), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(p.package.string()), std::string::npos) << warnings[0];
        EXPECT_EQ(model->bundlePath(), p.package);
        try {
            MLModel::compileModel(p.package);
            ADD_FAILURE() << "compiled onto a full disk";
        } catch (const MLModelError& error) {
            EXPECT_NE(std::string(error.what()).find(cause), std::string::npos) << error.what();
        }
        std::string refusal;
        EXPECT_EQ(MLModel::compileModel(p.package, refusal), p.package);
        EXPECT_NE(refusal.find(cause), std::string::npos) << refusal;
        EXPECT_EQ(p.predict(*MLModel::load(p.package)), expected) << "a package loads as its bundle";
        for (const auto& e : fs::directory_iterator(disk.file("cache"))) ADD_FAILURE() << "left in the cache: " << e.path();

        // With room again, the bundle goes into the cache.
        disk.free();
        warnings.clear();
        const auto cached = MLModel::loadPackage(p.package, {}, [&](const std::string& why) { warnings.push_back(why); });
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(cached->bundlePath().parent_path(), fs::path(disk.file("cache")));
        EXPECT_EQ(p.predict(*cached), expected);
    }

    // A cache folder that is refused costs the cache too.
    tolvek::testing::TempDir other;
    std::ofstream(other.file("cache")) << "a file where the folder would be";
    ScopedModelCache refused(other.file("cache"));
    std::vector<std::string> warnings;
    EXPECT_EQ(p.predict(*MLModel::loadPackage(p.package, {}, [&](const std::string& why) { warnings.push_back(why); })), expected);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("is not a folder"), std::string::npos) << warnings[0];
}

} // namespace
} // namespace tolvek::ml::testing
