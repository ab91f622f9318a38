#include "HubTestSupport.h"

#include "platform/http/TransportError.h"
#include "platform/ml/MLModelError.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/TaskCancellation.h"
#include "tools/modelgen/ModelBuilder.h"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::hubtest;

namespace {

const std::string vadRepo = "Drevani/silero-vad-coreml";
const std::string bundleName = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

// The files of a small compiled model (y = relu(x)), by path inside the bundle.
std::map<std::string, std::string> bundleFiles(tolvek::modelgen::BundleFault fault = tolvek::modelgen::BundleFault::none) {
    tolvek::testing::TempDir dir;
    tolvek::modelgen::ModelBuilder builder;
    const auto x = builder.input("x", tolvek::ml::MLMultiArrayDataType::float32, {1, 4});
    builder.output(builder.op("relu", {{"x", x}}, tolvek::modelgen::OutType{tolvek::ml::mil::ScalarType::fp32, {1, 4}}, "y"));
    const fs::path bundle = fs::path(dir.path()) / "m.mlmodelc";
    builder.write(bundle, fault);
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), bundle).string()] = readFile(entry.path());
    }
    return files;
}

class ModelHubLoadingTest : public HubTest {
protected:
    void serve(const std::map<std::string, std::string>& files) {
        for (const auto& [path, content] : files) hub.addFile(vadRepo, bundleName + "/" + path, content);
    }
    void cache(const std::map<std::string, std::string>& files) {
        for (const auto& [path, content] : files) writeFile(repoFolder() / bundleName / path, content);
    }
    fs::path repoFolder() const { return root() / "silero-vad"; }
    std::size_t hubRequests() const { return hub.requests().size(); }

    ModelHub::LoadedModels loadModels(const DownloadProgressHandler& handler = {}) {
        return ModelHub::loadModels(Repo::vad, {bundleName}, root(), tolvek::ml::MLComputeUnits::cpuOnly, std::nullopt, {}, handler);
    }

    // loadWithRecovery around a load step that fails with `error` the first time.
    void loadFailingOnceWith(std::exception_ptr error, int& calls) {
        ModelHub::loadWithRecovery(Repo::vad, root(), {bundleName}, std::nullopt, {}, {}, [&] {
            if (++calls == 1) std::rethrow_exception(error);
            return 0;
        });
    }
};

} // namespace

TEST_F(ModelHubLoadingTest, DownloadsMissingModelsAndLoadsThem) {
    serve(bundleFiles());
    std::vector<DownloadProgress> reports;
    const auto models = loadModels([&](const DownloadProgress& progress) { reports.push_back(progress); });
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models.at(bundleName)->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(models.at(bundleName)->configuration().allowLowPrecisionAccumulationOnGPU);
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().phase, DownloadPhase::listing());
    EXPECT_EQ(reports[reports.size() - 2].fractionCompleted, 0.5);
    EXPECT_EQ(reports[reports.size() - 2].phase, DownloadPhase::compiling(bundleName));
    EXPECT_EQ(reports.back().fractionCompleted, 1.0);

    // Cached now: loaded without a request.
    hub.clearRequests();
    reports.clear();
    EXPECT_EQ(loadModels([&](const DownloadProgress& progress) { reports.push_back(progress); }).size(), 1u);
    EXPECT_EQ(hubRequests(), 0u);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].fractionCompleted, 0.5);
    EXPECT_EQ(reports[0].phase, DownloadPhase::downloading(0, 0));
}

TEST_F(ModelHubLoadingTest, CorruptBundleIsPurgedAndDownloadedAgain) {
    LogCapture log;
    serve(bundleFiles());
    cache(bundleFiles(tolvek::modelgen::BundleFault::truncatedProgram));
    writeFile(repoFolder() / "leftover.bin", "x");
    EXPECT_EQ(loadModels().size(), 1u);
    EXPECT_TRUE(log.contains("DownloadUtils: First load failed: "));
    EXPECT_FALSE(fs::exists(repoFolder() / "leftover.bin")); // the folder was purged
    EXPECT_EQ(readFile(repoFolder() / bundleName / "model.mil"), bundleFiles().at("model.mil"));
}

TEST_F(ModelHubLoadingTest, SecondFailureIsExplainedAndThrown) {
    LogCapture log;
    serve(bundleFiles(tolvek::modelgen::BundleFault::unknownOperation));
    EXPECT_THROW(loadModels(), tolvek::ml::MLModelError);
    EXPECT_TRUE(log.contains("DownloadUtils: Load still failing but all 4 required silero-vad files match their "
                             "published HuggingFace sizes \u2014 the download is intact"));
}

TEST_F(ModelHubLoadingTest, RecoveryKeepsTheCacheWhenANewDownloadCannotHelp) {
    LogCapture log;
    cache(bundleFiles());
    const std::exception_ptr errors[] = {
        std::make_exception_ptr(DownloadError::htmlErrorResponse("", "<html>")),
        std::make_exception_ptr(DownloadError::downloadFailed("a.bin", std::make_exception_ptr(DomainError::http(401)))),
        std::make_exception_ptr(DownloadError::downloadFailed("a.bin", std::make_exception_ptr(DomainError::http(404)))),
        std::make_exception_ptr(tolvek::http::TransportError(tolvek::http::TransportError::Kind::networkConnectionLost)),
        std::make_exception_ptr(CancellationError()),
    };
    for (const auto& error : errors) {
        int calls = 0;
        EXPECT_ANY_THROW(loadFailingOnceWith(error, calls));
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(fs::exists(repoFolder() / bundleName / "model.mil"));
    }
    EXPECT_EQ(hubRequests(), 0u);
    EXPECT_TRUE(log.contains("Load failed with transient network error; preserving model cache for resume."));

    // A load error that a fresh copy may cure: purge, download, load again.
    serve(bundleFiles());
    int calls = 0;
    loadFailingOnceWith(std::make_exception_ptr(tolvek::ml::MLModelError(tolvek::ml::MLModelError::Code::io, "bad")), calls);
    EXPECT_EQ(calls, 2);
    EXPECT_GT(hubRequests(), 0u);
}

TEST_F(ModelHubLoadingTest, OfflineWithMissingFilesNamesThemSorted) {
    LogCapture log;
    ModelHub::setOfflineMode(true);
    writeFile(repoFolder() / "Decoder.mlmodelc/coremldata.bin.partial", "x");
    int calls = 0;
    try {
        ModelHub::loadWithRecovery(Repo::vad, root(), {bundleName, "Decoder.mlmodelc", "vocab.json"}, std::nullopt, {}, {},
                                   [&] { return ++calls; });
        FAIL() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_STREQ(error.what(),
                     ("Kelvane offline mode: required models missing for silero-vad: Decoder.mlmodelc, " + bundleName + ", vocab.json")
                         .c_str());
    }
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(loadModels(), DownloadError);
    EXPECT_TRUE(log.contains("Offline mode: required models missing at " + repoFolder().string()));
    EXPECT_EQ(hubRequests(), 0u);
}
