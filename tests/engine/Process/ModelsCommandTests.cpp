// `models` and `models-status` as the application runs them: the real tolvek-core against a
// fake model hub on 127.0.0.1 that serves generated recognizer and diarizer model sets.
#include "tests/engine/Process/support/ModelStoreTestSupport.h"

#include "engine/Process/CacheLock.h"
#include "engine/Process/ModelCommand.h"
#include "engine/Process/ModelStore.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "tests/speech/ASR/Parakeet/support/OracleModels.h"
#include "tests/speech/Diarizer/Offline/SyntheticDiarizer.h"
#include "tests/support/FakeHub.h"
#include "tests/support/ForwardingProxy.h"

#include <netinet/in.h>
#include <sys/socket.h>

using namespace tolvek::engine;
using namespace tolvek::engine::storetest;
using tolvek::testing::FakeHub;
using Kind = protocol::ModelDownloadFailureKind;

namespace {

const std::string asrRepo = "Drevani/parakeet-tdt-0.6b-v3-coreml";
const std::string diarRepo = "Drevani/speaker-diarization-coreml";
// The recognizer's model id is its repository name unchanged, while the diarizer's id adds
// "/offline" to its repository. Requests are therefore matched by repository and events by id.
const std::string modelsAsrId = asrRepo;
const std::string modelsDiarId = "Drevani/speaker-diarization-coreml/offline";

// The same maps are served by the hub and later compared with a snapshot of the installed folders,
// so an install passes only if it has exactly these paths with exactly this content.
struct Fixtures {
    std::map<std::string, std::string> asr; // by path inside the repository
    std::map<std::string, std::string> diar;
};

// Generated once per program: small bundles with the real names and shapes.
const Fixtures& fixtures() {
    // The initializer runs on the first call only, and later calls return the same object. Both
    // snapshots are taken while the temporary folder is still in scope; the maps own their text,
    // so nothing refers to the folder afterwards.
    static const Fixtures files = [] {
        tolvek::testing::TempDir dir;
        const fs::path asrFolder = fs::path(dir.path()) / "parakeet-tdt-0.6b-v3";
        kelvane::oracle::writeModelSet(asrFolder);
        kelvane::testing::writeDiarizerRepository(dir.path());
        return Fixtures{snapshot(asrFolder), snapshot(fs::path(dir.path()) / "speaker-diarization")};
    }();
    return files;
}

// A port on 127.0.0.1 with nobody listening.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays 0 from the value initialization, which makes bind pick a free one;
    // getsockname then reads back which. The socket never listens, so a connection to that port is
    // refused.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order, and the caller writes it into a URL as a decimal
    // number, so it has to be converted to host order.
    return ntohs(address.sin_port);
}

// Each test gets its own hub and temporary folder, and the models directory lies inside that
// folder, so no test sees what another one installed.
class ModelsCommandTest : public ::testing::Test {
protected:
    // Called by the tests that need downloads to succeed or to fail at a chosen file. Tests that
    // expect no download at all can leave the hub empty.
    void serveModels() {
        for (const auto& [path, content] : fixtures().asr) hub.addFile(asrRepo, path, content);
        for (const auto& [path, content] : fixtures().diar) hub.addFile(diarRepo, path, content);
    }
    fs::path cache() const { return fs::path(temp.path()) / cacheName; }

    tolvek::testing::ProcessResult tolvek(const std::vector<std::string>& arguments,
                                          std::optional<std::string> registry = std::nullopt) {
        tolvek::testing::RunOptions options;
        // Home, data and cache folders point into the temporary folder and the token variables are
        // passed as nullopt, so the result does not depend on the machine's own models or login.
        // The registry is the fake hub unless a test gives another address.
        options.environment = {
            {"TOLVEK_MODELS_DIRECTORY", cache().string()},
            {"REGISTRY_URL", registry.value_or(hub.baseUrl())},
            {"MODEL_REGISTRY_URL", std::nullopt},
            {"HOME", temp.file("home")},
            {"XDG_DATA_HOME", temp.file("data")},
            {"XDG_CACHE_HOME", temp.file("cache")},
            {"HF_TOKEN", std::nullopt},
            {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
            {"HUGGINGFACEHUB_API_TOKEN", std::nullopt},
        };
        options.timeoutSeconds = 120;
        return tolvek::testing::runProcess(tolvek::testing::binaryPath("tolvek-core"), arguments, options);
    }

    // Standard output has to be one JSON value per line: any other text there makes json::parse
    // throw, which fails the test. Standard error is not parsed.
    static std::vector<json> events(const tolvek::testing::ProcessResult& result) {
        std::vector<json> parsed;
        for (const auto& line : result.outLines()) parsed.push_back(json::parse(line));
        return parsed;
    }
    // The events other than progress, as "event id" texts.
    static std::vector<std::string> milestones(const tolvek::testing::ProcessResult& result) {
        std::vector<std::string> list;
        for (const auto& event : events(result)) {
            if (event["event"] == "progress") continue;
            list.push_back(event["event"].get<std::string>() + (event.contains("id") ? " " + event["id"].get<std::string>() : ""));
        }
        return list;
    }
    // Checked after successful and failed runs alike: whichever way a run ends, it may leave no
    // partial download behind in the cache.
    void expectStagingEmpty() { EXPECT_EQ(entryCount(cache() / ".staging"), 0u); }

    FakeHub hub;
    tolvek::testing::TempDir temp;
    // A member and not a constant, so that a test can change it before its first run. cache()
    // reads it on each call, and the environment given to the program follows.
    std::string cacheName = "models";
};

} // namespace

TEST_F(ModelsCommandTest, StatusOfAnEmptyCacheListsBothModelsAbsent) {
    // The folder exists but holds nothing, so both models have to be listed from an empty
    // directory, not from a missing one.
    fs::create_directories(cache());
    const auto result = tolvek({"models-status"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(result.outLines().size(), 1u) << result.out;
    const auto status = json::parse(result.outLines()[0]);
    EXPECT_EQ(status["event"], "models_status");
    ASSERT_EQ(status["models"].size(), 2u);
    const auto& asr = status["models"][0];
    // The whole object is compared, so a field that is added, renamed or dropped fails here. Bytes
    // is 0 for an absent model, yet the path is still given.
    EXPECT_EQ(asr, (json{{"bytes", 0},
                         {"id", modelsAsrId},
                         {"name", "Parakeet TDT v3 (speech)"},
                         {"path", (cache() / "parakeet-tdt-0.6b-v3").string()},
                         {"present", false}}));
    EXPECT_EQ(status["models"][1]["id"], modelsDiarId);
    EXPECT_EQ(status["models"][1]["present"], false);
    // The status is answered from the disk alone; even with both models absent the hub is not
    // asked.
    EXPECT_TRUE(hub.requests().empty());
}

// A data folder named on an older system: the status would name each model's folder with
// U+FFFD in place of those bytes, a folder the application could not open.
TEST_F(ModelsCommandTest, StatusRefusesAModelsFolderNotInUtf8ByItsBytes) {
    // The byte E9 opens a three-byte sequence in UTF-8, but an "l" follows it, so the name is
    // invalid. The escape ends at that "l" because it is not a hexadecimal digit. The expected
    // message spells the byte out as a backslash, "xE9" and the rest.
    cacheName = "mod\xE9ls";
    const auto result = tolvek({"models-status"});
    EXPECT_EQ(result.exitCode, 1) << result.out;
    ASSERT_EQ(result.outLines().size(), 1u) << result.out;
    EXPECT_EQ(json::parse(result.outLines()[0]),
              (json{{"event", "error"},
                    {"fatal", true},
                    {"message", "the models folder \"" + temp.path() +
                                    "/mod\\xE9ls\" is not valid UTF-8, which events cannot name; choose a name in UTF-8"}}));
    // The refusal comes before the folder is created, so nothing is left behind under the unusable
    // name.
    EXPECT_FALSE(fs::exists(cache()));
}

// The runs below build on each other: the first fills the cache, and the later ones show that a
// filled cache needs no network. Their order matters.
TEST_F(ModelsCommandTest, FreshInstallThenMissingAndVerifyFetchNothing) {
    serveModels();
    const auto install = tolvek({"models"});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    EXPECT_EQ(milestones(install),
              (std::vector<std::string>{"model_ready " + modelsAsrId, "model_ready " + modelsDiarId, "models_ready"}));
    const auto installEvents = events(install);
    EXPECT_EQ(installEvents.back(), json::parse(R"({"event":"models_ready","model_id_asr":")" + modelsAsrId +
                                                R"(","model_id_diar":")" + modelsDiarId + "\"}"));
    // The last progress event reports the full fraction right before models_ready, hence the index
    // two from the end.
    EXPECT_EQ(installEvents[installEvents.size() - 2], json::parse(R"({"event":"progress","fraction":1.0,"stage":"models"})"));
    EXPECT_EQ(installEvents.front()["message"], "checking " + modelsAsrId);
    EXPECT_EQ(snapshot(cache() / "parakeet-tdt-0.6b-v3"), fixtures().asr);
    EXPECT_EQ(snapshot(cache() / "speaker-diarization"), fixtures().diar);
    expectStagingEmpty();

    const auto status = tolvek({"models-status"});
    const auto models = json::parse(status.outLines().at(0))["models"];
    EXPECT_EQ(models[0]["present"], true);
    EXPECT_GT(models[0]["bytes"].get<std::int64_t>(), 0);
    EXPECT_EQ(models[1]["present"], true);

    // Forgets the requests of the install, so that the check for an empty list further down covers
    // only the two runs that follow.
    hub.clearRequests();
    const auto missing = tolvek({"models", "--missing"});
    EXPECT_EQ(missing.exitCode, 0) << missing.err;
    EXPECT_EQ(missing.outLines().size(), 2u) << "only the final progress and models_ready: " << missing.out;
    EXPECT_EQ(milestones(missing), std::vector<std::string>{"models_ready"});

    // The default mode tests the installed copies offline and keeps them.
    const auto verify = tolvek({"models", "--only", "diarizer"});
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    EXPECT_EQ(milestones(verify), (std::vector<std::string>{"model_ready " + modelsDiarId, "models_ready"}));
    EXPECT_TRUE(hub.requests().empty()) << hub.requests().size() << " requests";
    EXPECT_EQ(snapshot(cache() / "speaker-diarization"), fixtures().diar);
    expectStagingEmpty();
}

// The proxy and the mirror as a shell file or desktop settings write them: no scheme, a
// percent-encoded password, a trailing "/" and line break. Every hub request goes through
// the proxy with its credentials, to the mirror's own paths, and the password shows nowhere.
TEST_F(ModelsCommandTest, InstallsThroughAProxyWrittenAsUsersWriteIt) {
    serveModels();
    tolvek::testing::ForwardingProxy proxy("Basic YWxpY2U6cEBzcw=="); // alice:p@ss
    // The password's own "@" is written as %40, since a plain one would be read as the end of the
    // credentials. The variable is set in this process and reaches the program by inheritance, as
    // tolvek() does not list it.
    EnvironmentScope http("http_proxy", "alice:p%40ss@" + proxy.address() + "/\n");
    EnvironmentScope https("https_proxy", std::nullopt);
    const auto install = tolvek({"models"}, hub.baseUrl() + "/\n");
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    EXPECT_EQ(snapshot(cache() / "parakeet-tdt-0.6b-v3"), fixtures().asr);
    EXPECT_EQ(snapshot(cache() / "speaker-diarization"), fixtures().diar);

    const auto proxied = proxy.requests();
    EXPECT_FALSE(proxied.empty());
    // A request that bypassed the proxy would be counted by the hub but not by the proxy, so equal
    // counts rule that out.
    EXPECT_EQ(proxied.size(), hub.requests().size()) << "every request went through the proxy";
    for (const auto& request : proxied) {
        EXPECT_EQ(request.method, "GET");
        // A plain HTTP proxy is sent the full URL as the target. The next check shows that the
        // mirror's trailing "/" was dropped: if it were kept, the two characters after the base
        // URL would be "//".
        EXPECT_EQ(request.target.rfind(hub.baseUrl() + "/", 0), 0u) << request.target;
        EXPECT_NE(request.target.substr(hub.baseUrl().size(), 2), "//") << request.target;
        EXPECT_EQ(request.header("proxy-authorization"), "Basic YWxpY2U6cEBzcw==");
    }
    // The credentials are meant for the proxy alone and must not travel on to the hub.
    for (const auto& request : hub.requests()) EXPECT_FALSE(request.header("proxy-authorization").has_value());
    for (const char* secret : {"p@ss", "p%40ss"}) {
        EXPECT_EQ(install.out.find(secret), std::string::npos);
        EXPECT_EQ(install.err.find(secret), std::string::npos);
    }
}

TEST_F(ModelsCommandTest, AMissingFileIsNotFoundAndPublishesNothing) {
    serveModels();
    // One fault is enough because a 404 has to end the run at once: if the file were asked for
    // again, the second answer would succeed and no error would be reported.
    hub.pushFault(asrRepo, fixtures().asr.begin()->first, FakeHub::Fault::statusCode(404));
    const auto result = tolvek({"models"});
    EXPECT_EQ(result.exitCode, 1);
    const auto last = events(result).back();
    EXPECT_EQ(last["event"], "error");
    EXPECT_EQ(last["fatal"], true);
    EXPECT_EQ(last["kind"], "notFound") << last.dump();
    EXPECT_EQ(milestones(result), std::vector<std::string>{"error"}) << "no model_ready for a failed first model";
    EXPECT_FALSE(fs::exists(cache() / "parakeet-tdt-0.6b-v3"));
    EXPECT_EQ(hub.countRequests("/" + diarRepo), 0u) << "the second model is not touched";
    expectStagingEmpty();
}

TEST_F(ModelsCommandTest, AHeldCacheFailsAtOnceWithoutKind) {
    serveModels();
    // The variable has to stay in scope until the program has ended, since it is what keeps the
    // cache locked meanwhile.
    const auto lock = CacheLock::acquire(cache(), false); // as a running `process` holds it
    const auto result = tolvek({"models", "--missing"});
    EXPECT_EQ(result.exitCode, 1);
    // The complete line is compared as text, which also proves that the error carries no kind
    // field.
    EXPECT_EQ(result.outLines(),
              std::vector<std::string>{
                  R"({"event":"error","fatal":true,"message":"Models are in use. Try again after processing finishes."})"});
    EXPECT_TRUE(hub.requests().empty());
}

// Retried failures run in this process, where the waits between attempts are skipped.
class RetriedFailureTest : public ModelsCommandTest {
protected:
    // These settings go through static functions and so belong to the whole process, not to one
    // test. Setting them before each test and putting back the sleeper and registry afterwards
    // keeps tests from affecting each other.
    void SetUp() override {
        kelvane::RetryPolicy::setSleeper([](double) {});
        kelvane::ModelRegistry::resetForTesting();
        kelvane::ModelHub::setOfflineMode(false);
    }
    void TearDown() override {
        kelvane::RetryPolicy::setSleeper({});
        kelvane::ModelRegistry::resetForTesting();
    }
    // Runs the install in this process and turns whatever it throws into a failure kind. The
    // environment scopes last until the function returns, so they cover the whole run. A run that
    // succeeds is recorded as a failure and gives nullopt, which equals no kind.
    std::optional<Kind> failureKind(const std::string& registry) {
        EnvironmentScope directory("TOLVEK_MODELS_DIRECTORY", cache().string());
        EnvironmentScope url("REGISTRY_URL", registry);
        EnvironmentScope token("HF_TOKEN", std::nullopt);
        try {
            ModelCommand::run({ModelCommand::Model::asr}, ModelCommand::Mode::verify);
        } catch (...) {
            return ModelStore::classifyDownloadFailure(std::current_exception(), 0);
        }
        ADD_FAILURE() << "the run succeeded";
        return std::nullopt;
    }
};

TEST_F(RetriedFailureTest, PersistentServerErrorIsServer) {
    serveModels();
    // The faults must outnumber the attempts: with too few, a later attempt would get the file and
    // the run would go on instead of failing with a server error.
    for (int i = 0; i < 20; ++i) {
        hub.pushFault(asrRepo, fixtures().asr.begin()->first, FakeHub::Fault::statusCode(503));
    }
    EXPECT_EQ(failureKind(hub.baseUrl()), Kind::server);
    EXPECT_GT(hub.countRequests("/" + asrRepo + "/resolve/main/" + fixtures().asr.begin()->first), 1u) << "retried";
    EXPECT_FALSE(fs::exists(cache() / "parakeet-tdt-0.6b-v3"));
    expectStagingEmpty();
}

TEST_F(RetriedFailureTest, NobodyListeningIsOffline) {
    EXPECT_EQ(failureKind("http://127.0.0.1:" + std::to_string(closedPort())), Kind::offline);
    expectStagingEmpty();
}

// What `process` and `embed` call under the waiting lock: installed models load without
// the network, each announced first.
TEST(ModelStoreLoaders, LoadInstalledModelsOffline) {
    tolvek::testing::TempDir temp;
    for (const auto& [path, content] : fixtures().asr) writeFile(fs::path(temp.path()) / "parakeet-tdt-0.6b-v3" / path, content);
    for (const auto& [path, content] : fixtures().diar) writeFile(fs::path(temp.path()) / "speaker-diarization" / path, content);
    CapturedEvents captured;
    const ModelStore store(captured.makeProgress(), temp.path());
    // Offline mode is shared by the whole process, so the earlier value is kept and put back
    // before the checks. The files were written straight into the folder, so no install step or
    // hub is involved.
    const bool wasOffline = kelvane::ModelHub::offlineMode();
    kelvane::ModelHub::setOfflineMode(true);
    const auto asr = store.loadASR();
    const auto diarizer = store.loadDiarizer();
    kelvane::ModelHub::setOfflineMode(wasOffline);

    EXPECT_TRUE(asr.encoder && asr.decoder && asr.joint && asr.preprocessor);
    EXPECT_TRUE(diarizer.segmentationModel && diarizer.embeddingModel);
    std::vector<std::string> announcements;
    for (const auto& event : captured.events()) {
        EXPECT_EQ(event["stage"], "models");
        // Events with a fraction report how far loading has come; those without one are the
        // announcements, which name the model.
        if (!event.contains("fraction"))
            announcements.push_back(event["message"].get<std::string>() + " " + event["model_id"].get<std::string>());
    }
    EXPECT_EQ(announcements,
              (std::vector<std::string>{"loading Parakeet TDT v3 " + modelsAsrId, "loading offline diarization " + modelsDiarId}));
}
