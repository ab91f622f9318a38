// A model's packed weights are kept in the model cache, mapped by the next process that loads
// the model, and never trusted when the file is not exactly what was written for these weights.
#include "tests/platform/ml/MlTestSupport.h"
#include "tests/support/SmallDisk.h"

#include "platform/ml/KernelPath.h"
#include "platform/ml/ModelCache.h"
#include "platform/ml/PackedWeightCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

namespace tolvek::ml::testing {
namespace {

namespace fs = std::filesystem;
using Header = PackedWeightCache::FileHeader;
using Entry = PackedWeightCache::Entry;

// A file that cannot be opened gives an empty vector rather than an error, so comparing the result
// with known good bytes fails instead of throwing.
std::vector<std::uint8_t> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation replaces the whole content under the same name. The stream is flushed and closed when
// the function returns, so a model loaded afterwards sees all the bytes.
void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Whether this process maps `file` (a model keeps its panels' file mapped while it lives).
bool mapsFile(const fs::path& file) {
    // Each line of the maps file ends with the mapped file's path, so a suffix match is enough.
    // The kernel lists resolved paths, hence the canonical name, which also throws if the file
    // does not exist. A mapping whose file has since been unlinked is listed with " (deleted)"
    // after the path and does not match.
    std::ifstream maps("/proc/self/maps");
    const std::string name = fs::canonical(file).string();
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
    return false;
}

// A two-layer model whose weights lie in its weight file: int8 (integer products when the
// activations are quantised) and fp16.
class PackedWeights : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp before any bundle is written, and the test body is then not
        // run, so no test sees an empty bundle_.
        if (!hasVectorKernels(kernelPath())) GTEST_SKIP() << "only the vector paths pack weights";
        bundle_ = writeModel(1);
    }

    // The seed changes only the weights: seed 1 draws them from 1 and 2, seed 11 from 11 and 12.
    // The input keeps seed 7 and its shape, so the feeds of one model fit every other. Weights are
    // laid out as {outputs, inputs}, which takes 256 features to 320 and back.
    fs::path writeModel(std::uint64_t seed) {
        auto& h = harnesses_.emplace_back(std::make_unique<Harness>());
        const Array w1 = randomArray({320, 256}, seed, -0.5f, 0.5f), w2 = randomArray({256, 320}, seed + 1, -0.5f, 0.5f);
        Var x = h->input("x", randomArray({1, 5, 256}, 7));
        Var y = h->b.op("linear", {{"x", x}, {"weight", h->b.constant(w1.values, w1.shape, WeightStorage::int8)}},
                        OutType{ScalarType::fp32, {1, 5, 320}});
        h->b.output(h->b.op("linear", {{"x", y}, {"weight", h->b.constant(w2.values, w2.shape, WeightStorage::fp16)}},
                            OutType{ScalarType::fp32, {1, 5, 256}}, "y"));
        return h->writeBundle();
    }

    struct Run {
        std::shared_ptr<MLModel> model;
        std::vector<float> y;
    };
    // Feeds come from the first harness whichever bundle is loaded, so results differ only through
    // weights and precision. The returned Run owns the model: keep it in a variable while asking
    // mapsFile, because `run().y` alone drops the model, and its mapping, at the end of the
    // statement.
    Run run(const fs::path& bundle, MLProductPrecision precision = MLProductPrecision::quantizedActivations) {
        MLModelConfiguration configuration;
        configuration.productPrecision = precision;
        Run r;
        r.model = MLModel::load(bundle, configuration);
        r.y = r.model->prediction(MLDictionaryFeatureProvider::of(harnesses_.front()->feeds()))
                  ->featureValue("y")
                  ->multiArrayValue()
                  ->toFloats();
        return r;
    }
    Run run(MLProductPrecision precision = MLProductPrecision::quantizedActivations) { return run(bundle_, precision); }

    // With the error code, a folder that cannot be opened counts as holding no panels. Directory
    // order is unspecified, so the list is sorted.
    static std::vector<fs::path> files() {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(modelCacheFolder(), ec))
            if (entry.path().extension() == ".panels") found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    tolvek::testing::TempDir temporary_;
    // Must stay declared after temporary_, whose path its initialiser uses. Destruction runs in
    // reverse, so the cache setting goes before the folder does.
    ScopedModelCache cache_{temporary_.path() + "/cache"};
    std::vector<std::unique_ptr<Harness>> harnesses_;
    fs::path bundle_;
};

TEST_F(PackedWeights, TheNextLoadMapsThePanelsTheFirstWroteAndComputesTheSameBits) {
    const Run first = run();
    ASSERT_EQ(files().size(), 1u) << "the first load writes the panels once both products have packed";
    const fs::path file = files().front();
    EXPECT_NE(file.filename().string().find(kernelPathName(kernelPath())), std::string::npos) << file;
    const auto written = readBytes(file);
    // The inode is kept because equal bytes alone would not show whether the file was left in
    // place or replaced by an identical one.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    const Run second = run();
    EXPECT_EQ(second.y, first.y);
    EXPECT_TRUE(mapsFile(file)) << "the second load should use the file, not pack again";
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "panels found whole are not written again";
    EXPECT_EQ(readBytes(file), written);

    // Another precision packs other formats: a file of its own, and its own bits again.
    const Run compact = run(MLProductPrecision::float32Activations);
    ASSERT_EQ(files().size(), 2u);
    EXPECT_EQ(run(MLProductPrecision::float32Activations).y, compact.y);

    // Other weights of the same size are another file, never the panels of these.
    const fs::path other = writeModel(11);
    const Run changed = run(other);
    EXPECT_EQ(files().size(), 3u);
    // Without this difference, the file count would be the only sign that the second model did not
    // compute with the first one's panels.
    EXPECT_NE(changed.y, first.y);
    EXPECT_EQ(run(other).y, changed.y);
}

TEST_F(PackedWeights, AFileThatIsNotExactlyWhatWasWrittenIsIgnoredAndWrittenAgain) {
    const std::vector<float> expected = run().y;
    ASSERT_EQ(files().size(), 1u);
    const fs::path file = files().front();
    const auto good = readBytes(file);
    Header header;
    // Copied out with memcpy because a byte vector promises no alignment for these structs. The
    // file starts with the header, and the entry table follows it directly.
    std::memcpy(&header, good.data(), sizeof header);
    ASSERT_EQ(header.entryCount, 2u);
    // The int8 weight's entry: its panels carry scales.
    Entry first;
    // The order of the two entries is not assumed: the loop stops at the one whose first count is
    // not zero. If neither has scales, the assertion below ends the test before the offsets are
    // used.
    for (std::size_t i = 0; i < 2; ++i) {
        std::memcpy(&first, good.data() + sizeof header + i * sizeof first, sizeof first);
        if (first.counts[0] > 0) break;
    }
    ASSERT_GT(first.counts[0], 0u);

    // Edits that keep the table's own hash right, so only the checks of what it says stop them.
    const auto editEntry = [](std::function<void(Entry&)> edit) {
        return [edit](std::vector<std::uint8_t>& bytes) {
            Header h;
            std::memcpy(&h, bytes.data(), sizeof h);
            Entry e;
            std::memcpy(&e, bytes.data() + sizeof h, sizeof e);
            edit(e);
            std::memcpy(bytes.data() + sizeof h, &e, sizeof e);
            h.tableHash = PackedWeightCache::tableHash(bytes.data() + sizeof h, h.entryCount * sizeof(Entry));
            std::memcpy(bytes.data(), &h, sizeof h);
        };
    };
    // The table hash needs no update here, since it covers only the table's bytes and those stay
    // as they were.
    const auto editHeader = [](std::function<void(Header&)> edit) {
        return [edit](std::vector<std::uint8_t>& bytes) {
            Header h;
            std::memcpy(&h, bytes.data(), sizeof h);
            edit(h);
            std::memcpy(bytes.data(), &h, sizeof h);
        };
    };
    const std::uint64_t size = good.size();
    // Each damage goes under the very name the model looks up, so only the content can give it
    // away. The region past the end starts at the last multiple of 64 inside the file: for 1000
    // bytes, 999 / 64 * 64 = 960, aligned but with only 40 bytes left. The offset ~4095 is 2^64 -
    // 4096, so adding 4096 or more wraps round. The count 2^63 - 1 overflows 64 bits when
    // multiplied by an element size above two bytes.
    const struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    } cases[] = {
        {"empty", [](auto& b) { b.clear(); }},
        {"truncated to its header", [](auto& b) { b.resize(sizeof(Header)); }},
        {"truncated in the last panels", [](auto& b) { b.erase(b.end() - 5000, b.end()); }},
        {"foreign bytes", [](auto& b) { std::fill(b.begin(), b.end(), 0x5a); }},
        {"written for other weights", editHeader([](Header& h) { h.weightHash ^= 1; })},
        {"written for another kernel path", editHeader([](Header& h) { h.path ^= 3; })},
        {"a newer version", editHeader([](Header& h) { ++h.version; })},
        {"more entries than the file holds", editHeader([](Header& h) { h.entryCount = std::uint64_t{1} << 40; })},
        {"a damaged table", [](auto& b) { b[sizeof(Header) + 20] ^= 0x10; }},
        {"a damaged panel byte", [first](auto& b) { b[first.dataOffset + 100] ^= 0x01; }},
        {"a damaged scale", [first](auto& b) { b[first.dataOffset + first.panelBytes * first.panelCount + 64 + 3] ^= 0x40; }},
        {"a region past the end", editEntry([size](Entry& e) { e.dataOffset = (size - 1) / 64 * 64; })},
        {"an offset near 2^64", editEntry([](Entry& e) { e.dataOffset = ~std::uint64_t{4095}; })},
        {"a misaligned region", editEntry([](Entry& e) { e.dataOffset += 8; })},
        {"another panel shape", editEntry([](Entry& e) { e.panelCount += 1000; })},
        {"a huge count of scales", editEntry([](Entry& e) { e.counts[0] = ~std::uint64_t{0} / 2; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy each time, so damages do not add up. The models of the previous round are
        // destroyed by now, which matters because writeBytes truncates the file in place and a
        // mapping of it would lose its pages.
        auto bytes = good;
        c.damage(bytes);
        writeBytes(file, bytes);
        const Run damaged = run();
        EXPECT_EQ(damaged.y, expected);
        // A model that had to pack keeps using its own memory, even though it has just written the
        // file. The mapping found further down can therefore only belong to `next`.
        EXPECT_FALSE(mapsFile(file));
        // Packing the same weights must give the same bytes, header and table included.
        // EXPECT_TRUE keeps a mismatch from printing two whole files.
        EXPECT_TRUE(readBytes(file) == good) << "the panels should have been written again";
        const Run next = run();
        EXPECT_TRUE(mapsFile(file));
        EXPECT_EQ(next.y, expected);
    }
}

TEST_F(PackedWeights, ACacheThatCannotBeWrittenLeavesThePackingInMemory) {
    const std::vector<float> expected = run().y;
    // With the panels gone, the following loads have to pack again and attempt a write; otherwise
    // they could map the existing file and never meet the permissions.
    for (const auto& file : files()) fs::remove(file);

    // A cache folder without write access (the superuser writes anyway).
    const fs::path folder = modelCacheFolder();
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(run().y, expected);
    // Run a second time to show that a failed write leaves nothing behind that upsets the next
    // load.
    EXPECT_EQ(run().y, expected);
    if (::geteuid() != 0) {
        EXPECT_TRUE(files().empty());
    }
    fs::permissions(folder, fs::perms::owner_all);

    // A full disk.
    {
        tolvek::testing::SmallDisk disk;
        ScopedModelCache onDisk(disk.file("cache"));
        modelCacheFolder(); // made while there is room
        disk.fill();
        EXPECT_EQ(run().y, expected);
        // Not even a partly written file may stay under the .panels name. files() looks in the
        // folder on the small disk while onDisk is in scope.
        EXPECT_TRUE(files().empty());
        disk.free();
    }

    // No cache folder at all: a file stands where it would be made.
    tolvek::testing::TempDir other;
    ScopedModelCache elsewhere(other.file("cache"));
    writeBytes(other.file("cache"), {1, 2, 3});
    EXPECT_EQ(run().y, expected);
}

TEST_F(PackedWeights, NothingButARegularFileOfThisUserIsEverRead) {
    const std::vector<float> expected = run().y;
    ASSERT_EQ(files().size(), 1u);
    const fs::path file = files().front();
    const auto good = readBytes(file);
    // Lies beside the cache folder, not in it, so it can be reached only through the link planted
    // below.
    const fs::path elsewhere = fs::path(temporary_.path()) / "good.panels";
    writeBytes(elsewhere, good);

    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    // The link and the other user's file both lead to bytes that would pass every content check,
    // so what refuses them must be the kind of file or its owner. An ASSERT inside a lambda leaves
    // only that lambda, not the test.
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to good panels", [&] { fs::create_symlink(elsewhere, file); }},
        {"a folder", [&] { fs::create_directory(file); }},
        {"another user's file",
         [&] {
             writeBytes(file, good);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
             }
         }},
    };
    for (const Case& c : cases) {
        if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue; // handing a file over needs root
        SCOPED_TRACE(c.name);
        // Clears whatever the last round left, including a folder. For a link it removes the link
        // itself, so the good copy survives.
        fs::remove_all(file);
        c.plant();
        // Opening a FIFO for reading normally blocks until a writer appears, so the load runs
        // under a helper that keeps a wrong open from hanging the test.
        const Run planted = withoutWaitingOnFifo(file, [&] { return run(); });
        EXPECT_EQ(planted.y, expected);
        // A mapping made through the link would be listed under its target's path, so the target
        // is the name to look for.
        EXPECT_FALSE(mapsFile(elsewhere));
        // Packed again and written anew in the planted one's place, a folder included.
        struct stat info {};
        // lstat does not follow links. With stat, a link left in place would report its target, a
        // regular file of this user, and pass.
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_TRUE(readBytes(file) == good);
    }
    fs::remove_all(file);
}

} // namespace
} // namespace tolvek::ml::testing
