// Signed updates end to end: a key made here, a package made with tar and signed as
// minisign signs, a feed on 127.0.0.1, and the installation folder the package lands in.
#include "LocalServer.h"
#include "ServiceHarness.h"

#include "app/Application.h"
#include "app/services/Services.h"
#include "app/services/updater/TarGzPackage.h"
#include "app/services/updater/Updates.h"
#include "tests/support/FileText.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tolvek::app {
namespace {

using nlohmann::json;
using testing::Answer;
namespace fs = std::filesystem;

// A relaunched copy of this program only reports how it was started.
const bool relaunchedCopy = [] {
    // This runs while globals are initialized, before main, so a relaunched copy exits without
    // running a single test. In a normal run the variable is unset and the initializer just
    // returns false.
    if (const char* marker = std::getenv("TOLVEK_TEST_RELAUNCH_MARKER")) {
        std::ofstream out(marker);
        std::ifstream arguments("/proc/self/cmdline", std::ios::binary);
        out << std::string(std::istreambuf_iterator<char>(arguments), {});
        // _Exit runs no destructors and flushes no streams, so the text would be lost without this
        // close.
        out.close();
        std::_Exit(0);
    }
    return false;
}();

using tolvek::testing::readFile;

// Replaces the whole file and creates missing parent folders. The mode is set after writing and
// defaults to owner read and write, so programs have to ask for owner_all.
void writeFile(const std::string& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

std::string minisignBase64(const std::string& bytes) {
    // The length libsodium returns includes a terminating NUL, which the resize below drops: 3
    // bytes need 5 characters of room and leave a string of 4.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// An Ed25519 key with minisign's framing, made for this test only.
struct SigningKey {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    // Eight raw bytes that go into both the public key and the signatures. The key file's comment
    // prints them as one number with the last byte first, hence 0807060504030201.
    std::string keyId = "\x01\x02\x03\x04\x05\x06\x07\x08";

    SigningKey() {
        // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure. A
        // test that makes a second key gets the 1, so 0 is the lower bound and not the expected
        // value.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey, secretKey);
    }

    // The configuration's form: base64 of the public-key file.
    std::string configuredKey() const {
        // The inner line encodes 2 + 8 + 32 = 42 bytes: the algorithm mark, the key id and the
        // public key. The whole two-line file is then encoded once more.
        std::string line = minisignBase64("Ed" + keyId + std::string(reinterpret_cast<const char*>(publicKey), sizeof publicKey));
        return minisignBase64("untrusted comment: minisign public key 0807060504030201\n" + line + "\n");
    }

    std::string sign(const std::string& message) const {
        unsigned char signature[crypto_sign_BYTES];
        // The signature has a fixed size of 64 bytes, so no length is asked for. It is returned as
        // raw bytes, and the callers encode it.
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), secretKey);
        return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
    }

    // Base64 of a signature file in the prehashed ("ED") form; the trusted comment names
    // the release as the release process signs it.
    std::string signatureFile(const std::string& package,
                              const std::string& trusted = "timestamp:1767225600\tfile:tolvek-0.5.6.tar.gz\tversion:0.5.6") const {
        // The prehashed form signs the 64-byte BLAKE2b hash of the package, not the package
        // itself. A second signature covers the first one together with the trusted comment, so a
        // comment cannot be changed or moved to another signature without breaking it.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);
        std::string signature = sign(std::string(reinterpret_cast<const char*>(hash), sizeof hash));
        return minisignBase64("untrusted comment: signature from minisign secret key\n" + minisignBase64("ED" + keyId + signature) +
                              "\ntrusted comment: " + trusted + "\n" + minisignBase64(sign(signature + trusted)) + "\n");
    }
};

// Each test starts with an old installation, a signed package and a running feed that offers it.
// The feed's handlers read package and manifest at the time of a request, so a test changes what
// is served by assigning to these members. harness comes before install and marker, whose
// initializers use its root.
class UpdaterTest : public ::testing::Test {
protected:
    testing::ServiceHarness harness;
    testing::EventLog events;
    testing::LocalServer feed;
    SigningKey key;
    std::string install = harness.root.path() + "/opt/tolvek";
    std::string marker = harness.root.path() + "/ran";
    std::string package; // what the feed serves
    json manifest;
    // Held by pointer so that a test can put an Updates with another configuration in its place.
    std::unique_ptr<Updates> updates;

    void SetUp() override {
        writeFile(install + "/tolvek", "old shell\n", fs::perms::owner_all);
        writeFile(install + "/keep.txt", "not in the package\n");
        package = makePackage();
        // The url stays empty here and is filled in once the feed has started. The signature
        // covers the package as it is now, so a test that changes the package has to sign again or
        // expect a refusal.
        manifest = {{"version", "0.5.6"},
                    {"notes", "Fixes the widget"},
                    {"pub_date", "2026-01-01T00:00:00Z"},
                    {"platforms", {{"linux-x86_64", {{"url", ""}, {"signature", key.signatureFile(package)}}}}}};
        feed.server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(manifest.dump(), "application/json");
        });
        feed.server.Get("/tolvek-0.5.6.tar.gz", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(package, "application/gzip");
        });
        feed.start();
        manifest["platforms"]["linux-x86_64"]["url"] = feed.url("/tolvek-0.5.6.tar.gz");
        useKey(key.configuredKey());
    }

    void useKey(const std::string& configured) {
        // Version 0.5.5 counts as the installed one, which makes the manifest's 0.5.6 an update.
        Updater::Config config{{feed.url("/latest.json")}, configured, "0.5.5", "linux-x86_64", install};
        updates = std::make_unique<Updates>(config, events.sink());
        // An empty registry takes the place of the old one, so calling this a second time
        // registers the commands afresh.
        harness.commands = CommandRegistry();
        // The commands receive a function, not a reference, so they are not tied to the Updates
        // object that exists now and a test can swap it without registering again.
        registerUpdaterCommands(harness.commands, [this]() -> Updates& { return *updates; });
    }

    // The new shell is a script that leaves a mark when it runs.
    std::string makePackage() {
        // The staging folder lies apart from the installation, and the script in it writes the
        // marker file only if something runs it. A missing marker therefore shows that the
        // package's program was not started.
        std::string staging = harness.root.path() + "/package";
        writeFile(staging + "/tolvek", "#!/bin/sh\necho ran > " + marker + "\n", fs::perms::owner_all);
        writeFile(staging + "/tolvek-core", "#!/bin/sh\necho engine 0.5.6\n", fs::perms::owner_all);
        writeFile(staging + "/share/licenses.txt", "licences\n");
        std::string archive = harness.root.path() + "/package.tar.gz";
        auto made = tolvek::testing::runProcess(testing::programPath("tar"), {"-czf", archive, "-C", staging, "."});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return readFile(archive);
    }

    // The package `archive` holds, signed, offered, downloaded and installed.
    Answer installArchive(const std::string& archive) {
        package = readFile(archive);
        // The signature must be made anew for the new bytes, and before check(), because the offer
        // is built from the manifest as served then.
        manifest["platforms"]["linux-x86_64"]["signature"] = key.signatureFile(package);
        uint64_t rid = check();
        EXPECT_TRUE(harness.call("main", "updater.download", {{"rid", rid}, {"event", "update:1"}}).ok);
        return harness.call("main", "updater.install", {{"rid", rid}});
    }

    // Asks for an update and returns the id that download and install take. It expects the offer
    // of 0.5.6, so tests that offer another version, or expect an error, call the command
    // themselves.
    uint64_t check() {
        Answer found = harness.call("main", "updater.check", json::object());
        EXPECT_TRUE(found.ok) << found.text;
        EXPECT_EQ(found.value.value("version", ""), "0.5.6");
        EXPECT_EQ(found.value.value("body", ""), "Fixes the widget");
        EXPECT_EQ(found.value.value("currentVersion", ""), "0.5.5");
        // The default is a uint64_t because value() returns the type of its default; a plain 0
        // would narrow the id to int.
        return found.value.value("rid", uint64_t(0));
    }
};

TEST_F(UpdaterTest, AGoodPackageIsDownloadedWithProgressVerifiedAndInstalled) {
    uint64_t rid = check();
    Answer downloaded = harness.call("main", "updater.download", {{"rid", rid}, {"event", "update:1"}});
    ASSERT_TRUE(downloaded.ok) << downloaded.text;
    std::vector<json> progress = events.payloads("main", "update:1");
    // Three is the least a download can report: Started, one Progress and Finished. The number of
    // chunks depends on the transfer, so the test adds up their lengths instead of counting them.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(progress.back(), (json{{"event", "Finished"}}));
    size_t received = 0;
    for (const json& item : progress) {
        if (item["event"] == "Progress") received += item["data"]["chunkLength"].get<size_t>();
    }
    EXPECT_EQ(received, package.size());

    ASSERT_TRUE(harness.call("main", "updater.install", {{"rid", rid}}).ok);
    EXPECT_EQ(readFile(install + "/tolvek-core"), "#!/bin/sh\necho engine 0.5.6\n");
    EXPECT_EQ(readFile(install + "/share/licenses.txt"), "licences\n");
    // Files the package does not name survive the update, although the installation folder is
    // replaced as a whole.
    EXPECT_EQ(readFile(install + "/keep.txt"), "not in the package\n");
    EXPECT_EQ(fs::status(install + "/tolvek").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    for (const auto& entry : fs::directory_iterator(install))
        EXPECT_EQ(entry.path().filename().string().find(".update-"), std::string::npos) << entry.path();
    // The installation was replaced whole: nothing staged is left beside it.
    for (const auto& entry : fs::directory_iterator(fs::path(install).parent_path()))
        EXPECT_EQ(entry.path().filename(), "tolvek") << entry.path();
    // Closing the resource ends the update's life, so the same id is unknown to the install that
    // follows.
    EXPECT_TRUE(harness.call("main", "resources.close", {{"rid", rid}}).ok);
    EXPECT_EQ(harness.call("main", "updater.install", {{"rid", rid}}).text, "no update " + std::to_string(rid));
}

TEST_F(UpdaterTest, ATamperedPackageIsRefusedAndNothingOfItIsWrittenOrRun) {
    uint64_t rid = check();
    package[package.size() / 2] ^= 0x01;
    // One bit was flipped after the check, so the length still fits and the signature in the
    // manifest still belongs to the original bytes. Only the verification of the downloaded bytes
    // can notice.
    Answer downloaded = harness.call("main", "updater.download", {{"rid", rid}, {"event", "update:1"}});
    EXPECT_EQ(downloaded.text, "the update's signature does not match the package");
    // A refused download is not kept, so an install after it behaves as if none had taken place.
    EXPECT_EQ(harness.call("main", "updater.install", {{"rid", rid}}).text, "the update has not been downloaded");
    EXPECT_EQ(readFile(install + "/tolvek"), "old shell\n");
    EXPECT_FALSE(fs::exists(install + "/tolvek-core"));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdaterTest, ASignatureByAnotherKeyOrNoKeyAtAllIsRefused) {
    SigningKey stranger;
    // Eight characters, the same length as the other key id, so the framing stays valid and only
    // the id differs.
    stranger.keyId = "stranger";
    manifest["platforms"]["linux-x86_64"]["signature"] = stranger.signatureFile(package);
    // check() runs after the manifest was changed and so picks up the new signature. A foreign key
    // id gets an error of its own, different from that of a signature that does not fit.
    Answer other = harness.call("main", "updater.download", {{"rid", check()}, {"event", "update:1"}});
    EXPECT_EQ(other.text, "the update was signed with another key");
    stranger.keyId = key.keyId; // taking our key's id does not make the signature fit
    manifest["platforms"]["linux-x86_64"]["signature"] = stranger.signatureFile(package);
    Answer sameId = harness.call("main", "updater.download", {{"rid", check()}, {"event", "update:2"}});
    EXPECT_EQ(sameId.text, "the update's signature does not match the package");

    // With no key configured the check itself fails, before any release is offered.
    useKey("");
    EXPECT_EQ(harness.call("main", "updater.check", json::object()).text, "updates are not configured: there is no update key");
    EXPECT_FALSE(fs::exists(install + "/tolvek-core"));
}

// The manifest is not signed: a hostile feed can offer any version with any genuinely
// signed package. Only a package whose signature names the offered version and file is taken.
TEST_F(UpdaterTest, ASignedPackageOfAnotherReleaseIsRefusedWhateverTheManifestSays) {
    std::string older = package; // stands for the genuine, signed package of an old release
    feed.server.Get("/tolvek-0.5.0.tar.gz", [&older](const httplib::Request&, httplib::Response& response) {
        response.set_content(older, "application/gzip");
    });
    // trusted is the signed comment, made of tab-separated fields. It is the only part of the
    // signature that varies, since the package bytes are the same in each case and the signatures
    // are all genuine.
    struct Case {
        const char* name;
        const char* version;
        std::string url;
        std::string trusted;
        std::string error;
    };
    const Case cases[] = {
        {"an old release offered as a new one", "9.9.9", feed.url("/tolvek-0.5.0.tar.gz"),
         "timestamp:1700000000\tfile:tolvek-0.5.0.tar.gz\tversion:0.5.0", "the update's signature is for version 0.5.0, not 9.9.9"},
        {"the right version under another file", "0.5.6", feed.url("/tolvek-0.5.0.tar.gz"),
         "timestamp:1767225600\tfile:tolvek-0.5.6.tar.gz\tversion:0.5.6",
         "the update's signature is for the file tolvek-0.5.6.tar.gz, not tolvek-0.5.0.tar.gz"},
        {"a signature that names no version", "0.5.6", feed.url("/tolvek-0.5.6.tar.gz"),
         "timestamp:1767225600\tfile:tolvek-0.5.6.tar.gz", "the update's signature does not name its version and file"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        manifest["version"] = item.version;
        manifest["platforms"]["linux-x86_64"] = {{"url", item.url}, {"signature", key.signatureFile(older, item.trusted)}};
        // Called directly because check() expects version 0.5.6, and the first case offers 9.9.9.
        // The check still succeeds in each case; the mismatch comes to light in the download.
        Answer found = harness.call("main", "updater.check", json::object());
        ASSERT_TRUE(found.ok) << found.text;
        uint64_t rid = found.value.value("rid", uint64_t(0));
        EXPECT_EQ(harness.call("main", "updater.download", {{"rid", rid}, {"event", "update:1"}}).text, item.error);
        EXPECT_EQ(harness.call("main", "updater.install", {{"rid", rid}}).text, "the update has not been downloaded");
    }
    EXPECT_EQ(readFile(install + "/tolvek"), "old shell\n");
    EXPECT_FALSE(fs::exists(install + "/tolvek-core"));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdaterTest, RedirectsAreFollowedOverHttpsOnly) {
    // The feed hands the package over to a plain-http address.
    feed.server.Get("/moved.tar.gz", [this](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(feed.url("/tolvek-0.5.6.tar.gz"));
    });
    manifest["platforms"]["linux-x86_64"]["url"] = feed.url("/moved.tar.gz");
    // The trusted comment names moved.tar.gz, the file in the manifest's url, so a wrong file name
    // cannot be the cause of the refusal and the redirect is what is tested.
    manifest["platforms"]["linux-x86_64"]["signature"] =
        key.signatureFile(package, "timestamp:1767225600\tfile:moved.tar.gz\tversion:0.5.6");
    EXPECT_EQ(harness.call("main", "updater.download", {{"rid", check()}, {"event", "update:1"}}).text,
              "refused a redirect to an address that is not https: " + feed.url("/tolvek-0.5.6.tar.gz"));

    feed.server.Get("/old-feed.json",
                    [this](const httplib::Request&, httplib::Response& response) { response.set_redirect(feed.url("/latest.json")); });
    Updater::Config config{{feed.url("/old-feed.json")}, key.configuredKey(), "0.5.5", "linux-x86_64", install};
    // Only the object is replaced. The commands registered in SetUp reach it through their
    // function, so useKey is not needed.
    updates = std::make_unique<Updates>(config, events.sink());
    EXPECT_EQ(harness.call("main", "updater.check", json::object()).text,
              "refused a redirect to an address that is not https: " + feed.url("/latest.json"));
    EXPECT_FALSE(fs::exists(install + "/tolvek-core"));
}

// A package that cannot be written whole leaves the installation as it was: no file of it
// is in place, none of the old ones is gone.
TEST_F(UpdaterTest, AnInstallThatFailsPartWayChangesNothing) {
    // Gives the old installation a folder whose contents must survive the failed install.
    writeFile(install + "/lib/old.so", "old library\n");
    std::string staging = harness.root.path() + "/partial";
    writeFile(staging + "/tolvek", "#!/bin/sh\necho ran > " + marker + "\n", fs::perms::owner_all);
    writeFile(staging + "/tolvek-core", "#!/bin/sh\necho engine 0.5.6\n", fs::perms::owner_all);
    writeFile(staging + "/lib", "a file whose name in the package is longer than a file system takes\n");
    std::string archive = harness.root.path() + "/partial.tar.gz";
    // In this order: the two programs are written before the entry that cannot be.
    auto made = tolvek::testing::runProcess(testing::programPath("tar"), {"-czf", archive, "-C", staging,
                                                                          "--transform=s|^\\./lib$|./" + std::string(300, 'n') + "|",
                                                                          "./tolvek", "./tolvek-core", "./lib"});
    // The archive now holds ./lib under a name of 300 characters, above the 255 bytes Linux file
    // systems commonly allow for one name. The staging folder keeps the short name, since
    // --transform changes only what is stored.
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The package is properly signed, so download and verification succeed and the failure comes
    // from writing the files.
    Answer installed = installArchive(archive);
    EXPECT_FALSE(installed.ok);
    EXPECT_EQ(installed.text.rfind("the update could not be installed: writing ", 0), 0u) << installed.text;
    EXPECT_EQ(readFile(install + "/tolvek"), "old shell\n");
    EXPECT_FALSE(fs::exists(install + "/tolvek-core"));
    EXPECT_EQ(readFile(install + "/lib/old.so"), "old library\n");
    // The installation must be the only entry in its parent folder, so a half-written copy beside
    // it would be found here.
    for (const auto& entry : fs::directory_iterator(fs::path(install).parent_path()))
        EXPECT_EQ(entry.path().filename(), "tolvek") << entry.path();
}

// A release that turns a file into a folder or a folder into a file installs as tar would
// unpack it; a link of the old installation where the package has a folder is replaced,
// never written through.
TEST_F(UpdaterTest, AReleaseThatChangesTheLayoutInstalls) {
    std::string outside = harness.root.path() + "/outside";
    fs::create_directories(outside);
    writeFile(install + "/share", "a file that becomes a folder\n");
    writeFile(install + "/tolvek-core/old-engine", "a folder that becomes a file\n");
    // The old lib is a link to a folder outside the installation, while the package has a real
    // folder of that name. Following the link would put libx.so into outside, which is why that
    // folder must still be empty at the end.
    fs::create_symlink(outside, install + "/lib");
    std::string staging = harness.root.path() + "/layout";
    writeFile(staging + "/tolvek", "#!/bin/sh\n", fs::perms::owner_all);
    writeFile(staging + "/tolvek-core", "#!/bin/sh\necho engine 0.5.6\n", fs::perms::owner_all);
    writeFile(staging + "/share/licenses.txt", "licences\n");
    writeFile(staging + "/lib/libx.so", "library\n");
    std::string archive = harness.root.path() + "/layout.tar.gz";
    auto made = tolvek::testing::runProcess(testing::programPath("tar"), {"-czf", archive, "-C", staging, "."});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Answer installed = installArchive(archive);
    EXPECT_TRUE(installed.ok) << installed.text;
    EXPECT_EQ(readFile(install + "/share/licenses.txt"), "licences\n");
    EXPECT_EQ(readFile(install + "/tolvek-core"), "#!/bin/sh\necho engine 0.5.6\n");
    // is_symlink looks at the entry itself, so this fails if the link was kept, even though
    // libx.so could then be read through it.
    EXPECT_FALSE(fs::is_symlink(install + "/lib"));
    EXPECT_EQ(readFile(install + "/lib/libx.so"), "library\n");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(readFile(install + "/keep.txt"), "not in the package\n");
}

TEST_F(UpdaterTest, NoNewerReleaseIsNoUpdate) {
    // The same version, a pre-release of it and an older one: 0.5.5-beta.2 sorts before 0.5.5. The
    // answer is null and not an error.
    for (const char* version : {"0.5.5", "0.5.5-beta.2", "0.4.9"}) {
        manifest["version"] = version;
        EXPECT_EQ(harness.call("main", "updater.check", json::object()).value, nullptr) << version;
    }
    manifest["version"] = "0.6.0";
    // A newer version without a package for this platform is an error, unlike the null for no
    // newer version.
    manifest["platforms"].erase("linux-x86_64");
    EXPECT_EQ(harness.call("main", "updater.check", json::object()).text, "the update manifest has no package for linux-x86_64");
    // The command is refused by window name, so the widget gets this error and not the one about
    // the missing package.
    EXPECT_EQ(harness.call("widget", "updater.check", json::object()).text, "command updater.check not allowed for window widget");
}

TEST_F(UpdaterTest, APackageThatReachesOutsideTheInstallationIsRefused) {
    std::string staging = harness.root.path() + "/bad";
    // The folder "in" has to exist, because tar resolves in/../outside.txt through the file system
    // when it packs the file.
    fs::create_directories(staging + "/in");
    writeFile(staging + "/outside.txt", "escape\n");
    // tar stores the link itself and not the file it points to, so the archive gets an entry that
    // is neither file nor folder.
    fs::create_symlink("/etc/passwd", staging + "/in/link");
    // error is compared as a prefix. The message for the absolute name ends in a temporary path,
    // so that case gives only the fixed part.
    struct Case {
        const char* name;
        std::vector<std::string> tarArguments;
        const char* error;
    };
    const Case cases[] = {
        {"dot-dot",
         {"-czPf", "bad.tar.gz", "in/../outside.txt"},
         "the update package names a path outside the installation: in/../outside.txt"},
        {"absolute", {"-czPf", "bad.tar.gz", staging + "/outside.txt"}, "the update package names a path outside the installation: "},
        {"link", {"-czf", "bad.tar.gz", "in/link"}, "the update package holds an entry that is no file or folder: in/link"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        tolvek::testing::RunOptions options;
        options.workingDirectory = staging;
        auto made = tolvek::testing::runProcess(testing::programPath("tar"), item.tarArguments, options);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        try {
            readTarGz(readFile(staging + "/bad.tar.gz"));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(item.error, 0), 0u) << error.what();
        }
    }
    // Half a package must throw and not return the entries read up to the break.
    EXPECT_THROW(readTarGz(std::string(package).substr(0, package.size() / 2)), std::runtime_error);
}

TEST(Relaunch, ReplacesTheProcessWithTheExecutableItWasStartedFromAndItsArguments) {
    tolvek::testing::TempDir dir;
    std::string marker = dir.file("relaunched");
    // Relaunching replaces the calling process, so it happens in a child. The marker variable is
    // set only there, and the parent stays to judge the result.
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("TOLVEK_TEST_RELAUNCH_MARKER", marker.c_str(), 1);
        Application app;
        // The exit codes tell the outcomes apart: 0 comes from the relaunched copy, 3 from the
        // callback given to relaunch, 4 if relaunch returned after the shutdown step ran, and 5 if
        // it returned without that step.
        bool stepRan = false;
        app.onShutdown([&](std::function<void()> done) {
            stepRan = true;
            done();
        });
        app.relaunch([](const std::string&) { std::_Exit(3); });
        std::_Exit(stepRan ? 4 : 5);
    }
    int status = 0;
    // Waiting for the child guarantees that the marker is complete before it is read. The child
    // ends by exec or _Exit, neither of which runs destructors, so it does not remove the
    // temporary folder they share.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream self("/proc/self/cmdline", std::ios::binary);
    // Arguments in /proc/self/cmdline are separated by NUL bytes, so comparing the raw contents
    // also checks their number and limits.
    EXPECT_EQ(readFile(marker), std::string(std::istreambuf_iterator<char>(self), {}));
}

} // namespace
} // namespace tolvek::app
