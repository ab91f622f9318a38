#include "HubTestSupport.h"

#include "speech/Shared/Download/ModelRegistry.h"

#include "tests/support/ForwardingProxy.h"
#include "tests/support/ScriptedHttpServer.h"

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
    EXPECT_EQ(ModelRegistry::baseURL(), "https://first.example");
    EXPECT_EQ(ModelRegistry::resolveModel("o/r", "a.bin"), "https://first.example/o/r/resolve/main/a.bin");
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
    // A mirror address with a user name and password keeps them out of the message.
    ModelRegistry::setBaseURL("https://alice:s3cret@mirror.example");
    try {
        ModelRegistry::resolveModel("o/r", "a b");
        FAIL() << "no error";
    } catch (const ModelRegistry::Error& error) {
        EXPECT_STREQ(error.what(), "Invalid URL construction: https://***@mirror.example/o/r/resolve/main/a b");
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

// Registry addresses as users write them in a shell or a service file.
TEST_F(ModelRegistryTest, EnvironmentAddressesAsUsersWriteThem) {
    struct Case {
        std::optional<std::string> registry;
        std::optional<std::string> modelRegistry;
        std::string resolved; // resolveModel("o/r", "a.bin")
    };
    const Case cases[] = {
        {"https://mirror.example/hf/", std::nullopt, "https://mirror.example/hf/o/r/resolve/main/a.bin"},
        {"https://mirror.example/hf", std::nullopt, "https://mirror.example/hf/o/r/resolve/main/a.bin"},
        {"https://mirror.example//", std::nullopt, "https://mirror.example/o/r/resolve/main/a.bin"},
        {"  https://mirror.example:8443/\n", std::nullopt, "https://mirror.example:8443/o/r/resolve/main/a.bin"},
        {"HTTPS://Mirror.Example", std::nullopt, "HTTPS://Mirror.Example/o/r/resolve/main/a.bin"},
        // Set but empty (or blank): the next variable, then the public hub.
        {"", "https://second.example/", "https://second.example/o/r/resolve/main/a.bin"},
        {" \n", std::nullopt, "https://huggingface.co/o/r/resolve/main/a.bin"},
        {std::nullopt, "\thttps://second.example/models/\n", "https://second.example/models/o/r/resolve/main/a.bin"},
    };
    for (const auto& c : cases) {
        EnvironmentScope first{"REGISTRY_URL", c.registry};
        EnvironmentScope second{"MODEL_REGISTRY_URL", c.modelRegistry};
        EXPECT_EQ(ModelRegistry::resolveModel("o/r", "a.bin"), c.resolved) << c.registry.value_or("(unset)");
    }
}

// A mirror behind a path prefix, written with the trailing "/" desktop settings and
// copied addresses usually carry: the listing reaches the prefix's endpoint, not "//api".
TEST_F(ModelRegistryTest, MirrorBehindAPathPrefixIsAskedAtItsEndpoints) {
    tolvek::testing::ScriptedHttpServer mirror([](const tolvek::testing::ScriptedHttpServer::Request&) {
        return tolvek::testing::responseHead("200 OK", {"Content-Type: application/json", "Content-Length: 2"}) + "[]";
    });
    setenv("REGISTRY_URL", (mirror.baseUrl() + "/hf/\n").c_str(), 1);
    tolvek::http::Request request;
    request.url = ModelRegistry::apiModels("o/r", "tree/main");
    request.timeout = 30;
    const auto result = tolvek::http::Session().data(request);
    EXPECT_EQ(result.response.status, 200);
    ASSERT_EQ(mirror.requests().size(), 1u);
    EXPECT_EQ(mirror.requests()[0].target, "/hf/api/models/o/r/tree/main");
}

namespace {

struct ProxyCase {
    std::string value;
    // Expected reading; no host: the value is refused with a warning.
    std::string scheme, host;
    int port = 0;
    std::optional<std::string> user, password;
};

} // namespace

// Proxy values in the forms curl, wget, apt, the Python clients and desktop settings take.
TEST_F(ModelRegistryTest, ProxyValuesAsUsersWriteThem) {
    const ProxyCase cases[] = {
        {"http://proxy.example:3128", "http", "proxy.example", 3128},
        {"http://proxy.example:3128/", "http", "proxy.example", 3128}, // desktop settings
        {"proxy.example:3128", "http", "proxy.example", 3128},
        {"10.0.0.1:8080", "http", "10.0.0.1", 8080},
        {"HTTP://Proxy.Example:3128", "http", "proxy.example", 3128},
        {"  http://proxy.example:3128\n", "http", "proxy.example", 3128},
        {"http://[::1]:3128", "http", "[::1]", 3128},
        {"[2001:db8::5]:3128", "http", "[2001:db8::5]", 3128},
        {"http://alice:s3cret@proxy.example:3128", "http", "proxy.example", 3128, "alice", "s3cret"},
        {"http://alice:p%40ss%2Fw@proxy.example:3128/", "http", "proxy.example", 3128, "alice", "p@ss/w"},
        {"alice:s3cret@proxy.example:3128", "http", "proxy.example", 3128, "alice", "s3cret"},
        {"http://DOMAIN%5Calice@proxy.example:3128", "http", "proxy.example", 3128, "DOMAIN\\alice", std::nullopt},
        {"socks5://proxy.example:1080", "socks5", "proxy.example", 1080},
        {"socks5h://alice:s3cret@proxy.example:1080", "socks5h", "proxy.example", 1080, "alice", "s3cret"},
        {"socks4a://proxy.example:1080", "socks4a", "proxy.example", 1080},
        {"SOCKS5H://proxy.example:1080/", "socks5h", "proxy.example", 1080},
        // The scheme names how the proxy is spoken to only for SOCKS; an "https://" value
        // is what users mostly write for the same plain HTTP proxy.
        {"https://proxy.example:3128", "http", "proxy.example", 3128},
        // No port: the tools disagree on a default (80, 1080), so none is guessed.
        {"http://proxy.example", ""},
        {"proxy.example", ""},
        {"http://alice:s3cret@proxy.example/", ""},
        {"", ""},
        {"   ", ""},
        // A password with a "/" left unencoded: no URL, and never in the log.
        {"http://alice:s3/cret@proxy.example:3128", ""},
        {"http://alice:s3cret#x@proxy.example:3128", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        hubtest::LogCapture log;
        EnvironmentScope https{"https_proxy", c.value};
        EnvironmentScope http{"http_proxy", std::nullopt};
        const auto settings = ModelRegistry::configureProxySettings();
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find("s3"), std::string::npos) << line;
            EXPECT_EQ(line.find("p@ss"), std::string::npos) << line;
        }
        if (c.host.empty()) {
            EXPECT_FALSE(settings);
            EXPECT_TRUE(log.contains("ModelRegistry: Invalid HTTPS proxy URL: "));
            continue;
        }
        ASSERT_TRUE(settings && settings->https);
        EXPECT_FALSE(settings->http);
        EXPECT_EQ(settings->https->scheme, c.scheme);
        EXPECT_EQ(settings->https->host, c.host);
        EXPECT_EQ(settings->https->port, c.port);
        EXPECT_EQ(settings->https->user, c.user);
        EXPECT_EQ(settings->https->password, c.password);
    }
}

namespace {

tolvek::http::Request getRequest(const std::string& url) {
    tolvek::http::Request request;
    request.url = url;
    request.timeout = 30;
    return request;
}

} // namespace

// Through a real proxy: the address and credentials as the variable gives them reach the
// proxy, and only the proxy; the server behind it sees neither.
TEST_F(ModelRegistryTest, ProxyFromTheEnvironmentCarriesItsCredentialsToTheProxyOnly) {
    tolvek::testing::FakeHub hub;
    hub.addFile("Owner/model", "a.bin", "through the proxy");
    // "alice:p@ss" in Basic form.
    tolvek::testing::ForwardingProxy proxy("Basic YWxpY2U6cEBzcw==");
    const std::string forms[] = {
        "http://alice:p%40ss@" + proxy.address(),
        "alice:p%40ss@" + proxy.address() + "/\n",
        "HTTP://alice:p%40ss@" + proxy.address() + "/",
    };
    std::size_t asked = 0;
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        EnvironmentScope http{"http_proxy", form};
        const auto settings = ModelRegistry::configureProxySettings();
        ASSERT_TRUE(settings);
        tolvek::http::SessionConfiguration configuration;
        configuration.proxies = *settings;
        const auto result = tolvek::http::Session(configuration).data(getRequest(hub.baseUrl() + "/Owner/model/resolve/main/a.bin"));
        EXPECT_EQ(result.response.status, 200);
        EXPECT_EQ(result.body, "through the proxy");
        const auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), ++asked);
        EXPECT_EQ(requests.back().method, "GET");
        EXPECT_EQ(requests.back().target, hub.baseUrl() + "/Owner/model/resolve/main/a.bin");
    }
    for (const auto& request : hub.requests()) EXPECT_FALSE(request.header("proxy-authorization").has_value());

    // An https request goes through CONNECT, with the proxy's credentials and without the
    // hub token, which belongs to the server at the end of the tunnel.
    EnvironmentScope https{"https_proxy", "alice:p%40ss@" + proxy.address()};
    const auto settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings && settings->https);
    tolvek::http::SessionConfiguration configuration;
    configuration.proxies = *settings;
    auto request = getRequest("https://hub.invalid:8443/Owner/model/resolve/main/a.bin");
    request.headers.set("Authorization", "Bearer hub-token");
    try {
        tolvek::http::Session(configuration).data(request);
        ADD_FAILURE() << "the proxy opens no tunnel";
    } catch (const tolvek::http::TransportError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("407"), std::string::npos) << text;
        EXPECT_NE(text.find("through the proxy http://" + proxy.address()), std::string::npos) << text;
        EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
        EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
    }
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), std::size(forms) + 1);
    EXPECT_EQ(requests.back().method, "CONNECT");
    EXPECT_EQ(requests.back().target, "hub.invalid:8443");
    EXPECT_EQ(requests.back().header("proxy-authorization"), "Basic YWxpY2U6cEBzcw==");
    EXPECT_FALSE(requests.back().header("authorization").has_value());
}
