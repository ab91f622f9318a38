#include "HubTestSupport.h"

#include "speech/Shared/Download/ModelRegistry.h"

#include <gtest/gtest.h>

using namespace kelvane;
using hubtest::EnvironmentScope;

namespace {

class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ModelRegistry::resetForTesting(); }
    void TearDown() override { ModelRegistry::resetForTesting(); }
    EnvironmentScope registry{"REGISTRY_URL", std::nullopt};
    EnvironmentScope modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    EnvironmentScope httpsProxy{"https_proxy", std::nullopt};
    EnvironmentScope httpProxy{"http_proxy", std::nullopt};
};

} // namespace

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
    EXPECT_EQ(ModelRegistry::resolveModel("Drevani/parakeet-tdt-0.6b-v3-coreml", "Encoder.mlmodelc"),
              "https://huggingface.co/Drevani/parakeet-tdt-0.6b-v3-coreml/resolve/main/Encoder.mlmodelc");
    setenv("MODEL_REGISTRY_URL", "https://second.example", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), "https://second.example");
    setenv("REGISTRY_URL", "https://first.example/", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), "https://first.example/");
    EXPECT_EQ(ModelRegistry::resolveModel("o/r", "a.bin"), "https://first.example//o/r/resolve/main/a.bin");
    ModelRegistry::setBaseURL("https://custom.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "https://custom.example");
}

TEST_F(ModelRegistryTest, OverridesMatchTheLongestKeyFirst) {
    ModelRegistry::setRepoOverrides({{"Drevani/ls-eend-coreml", "mirror/B"}, {"Drevani/ls-eend-coreml/optimized", "mirror/A"}});
    EXPECT_EQ(ModelRegistry::mapRepoPath("Drevani/ls-eend-coreml/optimized/ami"), "mirror/A/ami");
    EXPECT_EQ(ModelRegistry::mapRepoPath("Drevani/ls-eend-coreml"), "mirror/B");
    EXPECT_EQ(ModelRegistry::mapRepoPath("Drevani/ls-eend-coreml-extra"), "Drevani/ls-eend-coreml-extra");
    EXPECT_EQ(ModelRegistry::apiModels("Drevani/ls-eend-coreml", "tree/main/x"),
              "https://huggingface.co/api/models/mirror/B/tree/main/x");
    // Datasets are not renamed.
    EXPECT_EQ(ModelRegistry::resolveDataset("Drevani/ls-eend-coreml", "a"),
              "https://huggingface.co/datasets/Drevani/ls-eend-coreml/resolve/main/a");
}

TEST_F(ModelRegistryTest, UrlBuilders) {
    EXPECT_EQ(ModelRegistry::apiModels("Drevani/kokoro-82m-coreml", "tree/main/ANE"),
              "https://huggingface.co/api/models/Drevani/kokoro-82m-coreml/tree/main/ANE");
    EXPECT_EQ(ModelRegistry::apiDatasets("d/s", "tree/main"), "https://huggingface.co/api/datasets/d/s/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("d/s"), "https://huggingface.co/datasets/d/s/resolve/main");
    try {
        ModelRegistry::resolveModel("o/r", "a b");
        FAIL() << "no error";
    } catch (const ModelRegistry::Error& error) {
        EXPECT_STREQ(error.what(), "Invalid URL construction: https://huggingface.co/o/r/resolve/main/a b");
    }
}

TEST_F(ModelRegistryTest, ProxiesFromLowerCaseVariablesWithoutLoggingCredentials) {
    hubtest::LogCapture log;
    EXPECT_FALSE(ModelRegistry::configureProxySettings());
    setenv("https_proxy", "http://alice:s3cret@proxy.example", 1); // no port
    setenv("http_proxy", "http://proxy.example:3128", 1);
    EnvironmentScope upper{"HTTPS_PROXY", "http://other.example:1"};
    const auto settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->https);
    ASSERT_TRUE(settings->http);
    EXPECT_EQ(settings->http->host, "proxy.example");
    EXPECT_EQ(settings->http->port, 3128);
    EXPECT_TRUE(log.contains("ModelRegistry: Invalid HTTPS proxy URL: http://***@proxy.example"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}
