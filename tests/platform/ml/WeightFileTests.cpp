// Weights lying in a mapped weight file are packed from bytes read out of the file, never
// through the mapping.
#include "tests/platform/ml/MlTestSupport.h"

#include "platform/ml/BundleFormat.h"
#include "platform/ml/KernelPath.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/WeightFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tolvek::ml::testing {
namespace {

namespace fs = std::filesystem;

// Kilobytes of this process's resident set that lie in mappings of `file`.
long residentKilobytesOf(const fs::path& file) {
    std::ifstream smaps("/proc/self/smaps");
    // The kernel lists mapped files by their resolved path, so a temporary directory reached
    // through a symbolic link would not match without this.
    const std::string name = fs::canonical(file).string();
    long total = 0;
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.empty()) continue;
        // A mapping's header starts with a hexadecimal address range such as "7f00-7f10 r--p". The
        // first character alone is not enough: "Anonymous:" also starts with a hex digit, but has
        // no dash before its first space.
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            // The path ends the header line, so a suffix match picks the file's mappings. The flag
            // then holds for the field lines up to the next header.
            inside = line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
            continue;
        }
        // The file may be mapped in several pieces, so their sizes are added up. Reading starts
        // after the four characters of "Rss:" and stops before the unit.
        if (inside && line.rfind("Rss:", 0) == 0) total += std::atol(line.c_str() + 4);
    }
    return total;
}

TEST(MlWeightFile, WeightsArePackedFromTheFileAndItsMappingIsNeverTouched) {
    if (!hasVectorKernels(kernelPath())) GTEST_SKIP() << "only the vector paths pack weights";
    // Weights well over the size that is copied at load, in the stored forms products keep.
    const Array w = randomArray({160, 512}, 3, -0.5f, 0.5f);
    const Array x = randomArray({1, 7, 512}, 4);
    for (WeightStorage storage : {WeightStorage::fp16, WeightStorage::int8, WeightStorage::palettized4}) {
        SCOPED_TRACE(static_cast<int>(storage));
        Harness h;
        Var in = h.input("x", x);
        h.b.output(h.b.op("linear", {{"x", in}, {"weight", h.b.constant(w.values, w.shape, storage)}},
                          OutType{ScalarType::fp32, {1, 7, 160}}, "y"));
        const fs::path bundle = h.writeBundle();
        std::vector<float> expanded, compact;
        // Expanded weights come first because their output is the reference for the compact form;
        // that pass skips the residency check.
        for (auto precision :
             {MLProductPrecision::expandedWeights, MLProductPrecision::float32Activations, MLProductPrecision::quantizedActivations}) {
            MLModelConfiguration configuration;
            configuration.productPrecision = precision;
            auto model = MLModel::load(bundle, configuration);
            const auto out =
                model->prediction(MLDictionaryFeatureProvider::of(h.feeds()))->featureValue("y")->multiArrayValue()->toFloats();
            if (precision == MLProductPrecision::expandedWeights) {
                expanded = out;
                continue;
            }
            // Checked after a prediction and while the model is still alive, so both packing and
            // running are covered. Even one touched page of the mapping would show as a nonzero
            // count.
            EXPECT_EQ(residentKilobytesOf(bundle / bundle::kWeightFile), 0) << "precision " << static_cast<int>(precision);
            if (precision == MLProductPrecision::float32Activations) compact = out;
        }
        // Stops here on a size mismatch, since the loop indexes both vectors by the size of one.
        ASSERT_EQ(compact.size(), expanded.size());
        for (std::size_t i = 0; i < compact.size(); ++i) EXPECT_NEAR(compact[i], expanded[i], 1e-4) << "element " << i;
    }
}

TEST(MlWeightFile, ReadingAWeightOutsideTheMappingOrPastAShrunkFileIsAnError) {
    tolvek::testing::TempDir dir;
    const fs::path path = fs::path(dir.path()) / "weights.bin";
    std::vector<std::uint8_t> bytes(3 * 4096);
    // Multiplying by 7 gives 256 different byte values before the pattern repeats, so a copy from
    // a slightly wrong offset is noticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* base = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(base, MAP_FAILED);
    const WeightMapping mapping(fd, static_cast<const std::uint8_t*>(base), bytes.size());
    const auto* at = mapping.base();

    // Bytes 100 to 5099 cross the 4096 boundary, so the copy is not confined to the first block.
    std::vector<std::uint8_t> got(5000);
    mapping.copy(at + 100, got.size(), got.data());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 100));
    // Returns the error's text, or "read" on success, so both outcomes can be compared as strings.
    // Successful reads land in `got` and must not exceed its 5000 bytes.
    const auto message = [&](const std::uint8_t* from, std::size_t count) {
        try {
            mapping.copy(from, count, got.data());
        } catch (const MLModelError& error) {
            return std::string(error.what());
        }
        return std::string("read");
    };
    // Offset 12278 plus 11 is 12289, one byte past the 12288 mapped.
    EXPECT_NE(message(at + bytes.size() - 10, 11).find("outside the mapped file"), std::string::npos);
    EXPECT_NE(message(at - 1, 1).find("outside the mapped file"), std::string::npos);
    // Here offset plus count wraps around to 4, which a check on the plain sum would take for a
    // valid end.
    EXPECT_NE(message(at + 10, SIZE_MAX - 5).find("outside the mapped file"), std::string::npos);
    // A file cut while its model is loaded: reading it is an error, where touching the
    // mapping past the new end would end the process.
    fs::resize_file(path, 4096);
    // The range 4000 to 4200 still lies inside the mapping, but the file now ends at 4096, so only
    // 96 of the 200 bytes can be read.
    EXPECT_NE(message(at + 4000, 200).find("the file shrank"), std::string::npos);
    // Ranges wholly inside the remaining file keep working after the cut.
    EXPECT_EQ(message(at + 10, 100), "read");
}

TEST(MlWeightFile, AFifoUnderItsNameIsRefusedWithoutWaitingForAWriter) {
    tolvek::testing::TempDir dir;
    const fs::path fifo = fs::path(dir.path()) / "weight.bin";
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string message = withoutWaitingOnFifo(fifo, [&] {
        try {
            WeightFile file(fifo);
        } catch (const MLModelError& error) {
            return std::string(error.what());
        }
        return std::string("opened");
    });
    EXPECT_NE(message.find("not a regular file"), std::string::npos) << message;
}

} // namespace
} // namespace tolvek::ml::testing
