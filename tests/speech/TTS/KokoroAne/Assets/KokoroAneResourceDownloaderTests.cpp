/*
 * Checks that models, voice packs, Mandarin tables and English assets are fetched into the
 * expected folders and then reused without a request. The tests put files on a fake hub, call the
 * downloader and compare returned paths, files on disk, requests and log messages. Required assets
 * fail with an exception, while optional ones give nullopt and a log line. Requests and messages
 * add up during a test, so they are cleared wherever the next count has to start from zero.
 */
#include "speech/Shared/Download/AssetDownloader.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneModelCacheMigrationCoordinator.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.h"
#include "speech/TTS/Shared/KokoroAneError.h"
#include "tests/speech/TTS/KokoroAne/Assets/support/KokoroAssetFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
namespace Downloader = KokoroAneResourceDownloader;
using Kind = BundleKind;
using Fault = tolvek::testing::FakeHub::Fault;

const std::string downloaderCategory = "KokoroAneResourceDownloader";
// The warning carries a reason in its middle that differs from failure to failure, so the fixed
// start and end are matched separately.
const std::string offlineWarningStart = "Kokoro ANE bundles lack flexible-shape metadata and could not be replaced (";
const std::string offlineWarningEnd = "); using them as they are";

// Every file below a folder, with the relative path, so a test can tell that nothing
// (not even a temporary file) was left behind.
std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> files;
    // The directory iterator would throw for a missing folder, and several tests ask about folders
    // that may never have been created.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) files.push_back(entry.path().lexically_relative(folder).generic_string());
    // Directory order is unspecified, so the list is sorted before it is compared with a fixed
    // one. Empty folders do not appear in it.
    std::sort(files.begin(), files.end());
    return files;
}

// Returns the error's text after checking its kind, so a caller can compare the message or ignore
// it. An exception of another type is not caught here and fails the test by itself.
template <class Action>
std::string kokoroFailure(Action&& action, KokoroAneError::Kind expected) {
    try {
        action();
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), expected);
        return error.what();
    }
    ADD_FAILURE() << "no KokoroAneError";
    return {};
}

class KokoroAneDownloaderTest : public hubtest::HubTest {
protected:
    fs::path modelsRoot() const { return root() / "Models"; }
    fs::path folder(Repo repo) const { return modelsRoot() / repo.folderName(); }
    // Left empty, the prefix makes the count cover each file asked for; tests compare that total
    // with the count for one path to show that nothing else was fetched.
    std::size_t fileRequests(const std::string& remotePrefix = {}) const {
        return hub.countRequests("/" + kokoroHubRepo + "/resolve/main/" + remotePrefix);
    }

    MessageCapture log;
};

// Dots and slashes go, so a cleaned name is a single path component: "../../etc/passwd" becomes
// "etcpasswd" and cannot lead out of the voice folder. A typed extension loses its dot as well, so
// "zf_001.bin" turns into "zf_001bin". The function may return an empty string; refusing that is
// left to ensureVoicePack.
TEST(KokoroAneVoiceName, KeepsLettersNumbersAndUnderscores) {
    struct Case {
        std::string name;
        std::string clean;
    };
    // In the last case the length 3 keeps the NUL inside the name; without it the string would be
    // just "a".
    const std::vector<Case> cases = {
        {"af_heart", "af_heart"},
        {"af heart!", "afheart"},
        {"../../etc/passwd", "etcpasswd"},
        {"..", ""},
        {"zf_001.bin", "zf_001bin"},
        {"a/b\\c:d", "abcd"},
        {"jf-alpha\n", "jfalpha"},
        {"!!!", ""},
        {"", ""},
        {"\u00e9l\u00e8ve_2", "\u00e9l\u00e8ve_2"},   // letters beyond ASCII stay
        {"e\u0301t\u00e9", "e\u0301t\u00e9"},         // a combining accent stays with its letter
        {"\u4e2d\u6587\u2460", "\u4e2d\u6587\u2460"}, // Han letters and a circled number
        {"x\u200by\u3000z", "xyz"},                   // zero-width and ideographic spaces
        {std::string("a\0b", 3), "ab"},
    };
    for (const Case& c : cases) EXPECT_EQ(Downloader::cleanVoiceName(c.name), c.clean) << c.name;
}

TEST_F(KokoroAneDownloaderTest, FetchesVoicePacksUnderTheirCleanNames) {
    // 2048 bytes are exactly 2 × 1024, which gives the "2 KB" expected in the log below.
    hub.addFile(kokoroHubRepo, "ANE/afheart.bin", std::string(2048, 'v'));
    hub.addFile(kokoroHubRepo, "ANE-ja/voices/jf_alpha.bin", "japanese voice");
    const fs::path english = folder(Repo::kokoroAne);
    const fs::path japanese = folder(Repo::kokoroAneJa);
    // The Japanese folder is not created here, so its voice download has to make the parent
    // folders too.
    fs::create_directories(english);

    // Blank and exclamation mark dropped; the same name on the hub.
    EXPECT_EQ(Downloader::ensureVoicePack("af heart!", english, KokoroAneVariant::english), english / "afheart.bin");
    EXPECT_EQ(hubtest::readFile(english / "afheart.bin"), std::string(2048, 'v'));
    EXPECT_EQ(log.count(downloaderCategory, "Downloading voice pack 'afheart' (english) from HuggingFace..."), 1u);
    EXPECT_EQ(log.count(downloaderCategory, "Downloaded voice pack 'afheart' (2 KB)"), 1u);

    // Japanese voices live in "voices", created when needed.
    EXPECT_EQ(Downloader::ensureVoicePack("jf_alpha", japanese, KokoroAneVariant::japanese), japanese / "voices/jf_alpha.bin");
    EXPECT_EQ(hubtest::readFile(japanese / "voices/jf_alpha.bin"), "japanese voice");
    EXPECT_EQ(fileRequests("ANE-ja/voices/jf_alpha.bin"), 1u);

    // Present: no request.
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureVoicePack("jf_alpha", japanese, KokoroAneVariant::japanese), japanese / "voices/jf_alpha.bin");
    EXPECT_TRUE(hub.requests().empty());

    // Nothing left of the name.
    EXPECT_EQ(kokoroFailure([&] { Downloader::ensureVoicePack("!!!", english, KokoroAneVariant::english); },
                            KokoroAneError::Kind::downloadFailed),
              "KokoroAne download failed: Invalid voice name: !!!");
    // A voice the hub lacks: its status, and no file or temporary left behind.
    const auto before = filesBelow(english);
    try {
        Downloader::ensureVoicePack("bf_missing", english, KokoroAneVariant::english);
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
        // The hub's failure arrives as the downloader's own error type with its status, not
        // wrapped in a KokoroAneError as the invalid name is.
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_EQ(error.description(), "bf_missing voice pack");
    }
    EXPECT_EQ(filesBelow(english), before);
}

TEST_F(KokoroAneDownloaderTest, EnsuresTheModelsOfEachVariant) {
    for (const Repo repo : {Repo::kokoroAne, Repo::kokoroAneZh, Repo::kokoroAneJa}) serveRepository(hub, repo, Kind::current);
    for (const auto variant : KokoroAneVariant::allCases()) {
        SCOPED_TRACE(variant.rawValue());
        const fs::path f = folder(variant.repo());
        EXPECT_EQ(Downloader::ensureModels(variant, modelsRoot()), f);
        for (const auto& name : ModelNames::getRequiredModelNames(variant.repo(), std::nullopt))
            EXPECT_TRUE(fs::exists(f / name)) << name;

        // Complete: no hub request.
        hub.clearRequests();
        log.clear();
        EXPECT_EQ(Downloader::ensureModels(variant, modelsRoot()), f);
        EXPECT_TRUE(hub.requests().empty());
        // The log was cleared before this call, so the one message belongs to the cached run and
        // not to the download before it.
        EXPECT_EQ(log.count(downloaderCategory, "Kokoro ANE models (" + variant.rawValue() + ") found in cache at " + f.string()), 1u);

        // Only the vocabulary missing: the hub fetches it alone.
        fs::remove(f / "vocab.json");
        EXPECT_EQ(Downloader::ensureModels(variant, modelsRoot()), f);
        EXPECT_TRUE(fs::exists(f / "vocab.json"));
        // Requests were last cleared before the fully cached call, which made none, so this one is
        // the vocabulary's.
        EXPECT_EQ(fileRequests(), 1u);
    }
}

TEST_F(KokoroAneDownloaderTest, UsesTheCacheRootByDefault) {
    // The scope needs a name to last until the end of the test. Without the variable the default
    // root would be the real cache of whoever runs the tests.
    const hubtest::EnvironmentScope cache("XDG_CACHE_HOME", (root() / "cache").string());
    serveRepository(hub, Repo::kokoroAne, Kind::current);
    EXPECT_EQ(Downloader::ensureModels(KokoroAneVariant::english), root() / "cache/kelvane/Models/kokoro-82m-coreml/ANE");
    EXPECT_TRUE(fs::exists(root() / "cache/kelvane/Models/kokoro-82m-coreml/ANE/af_heart.bin"));
}

// Old bundles are still better than none: when the hub cannot be reached, ensureModels logs a
// warning and returns the folder instead of throwing.
TEST_F(KokoroAneDownloaderTest, KeepsLegacyBundlesWhenTheHubCannotBeReached) {
    serveRepository(hub, Repo::kokoroAne, Kind::current);
    const fs::path f = folder(Repo::kokoroAne);
    writeRepositoryFolder(f, Repo::kokoroAne, Kind::legacy);

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string reason; // part of the warning's reason
    };
    const std::vector<Case> cases = {
        {"offline mode", [] { HFClient::setOfflineMode(true); }, "download(kokoro-82m-coreml/ANE)"},
        // Nothing listens there: the connection is refused.
        {"hub unreachable", [] { ModelRegistry::setBaseURL("http://127.0.0.1:1"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        log.clear();
        EXPECT_EQ(Downloader::ensureModels(KokoroAneVariant::english, modelsRoot()), f);
        // Both settings are put back whichever one the case changed, so the next case meets its
        // own failure alone.
        HFClient::setOfflineMode(false);
        ModelRegistry::setBaseURL(hub.baseUrl());

        for (const auto& name : stageNames()) EXPECT_EQ(bundleState(f, name), "legacy") << name;
        for (const auto& name : stageNames())
            EXPECT_FALSE(fs::exists(f / (name + KokoroAneModelCacheMigrationCoordinator::backupSuffix)));
        const auto warnings = log.messages(downloaderCategory);
        std::size_t found = 0;
        for (const auto& message : warnings) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // test for a prefix.
            if (message.rfind(offlineWarningStart, 0) != 0) continue;
            ++found;
            // The message has just been shown to begin with the longer start text, so the
            // subtraction cannot wrap below zero.
            EXPECT_EQ(message.substr(message.size() - offlineWarningEnd.size()), offlineWarningEnd) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
        EXPECT_EQ(found, 1u);
        // After the failed repair the call still goes on to the ordinary cache check and reports
        // the folder as found.
        EXPECT_EQ(log.count(downloaderCategory, "found in cache at " + f.string()), 1u);
    }
    // Neither case reached the fake hub: offline mode stops before a request, and the other case
    // was directed to a different address.
    EXPECT_TRUE(hub.requests().empty());

    // Back online the same call replaces them.
    EXPECT_EQ(Downloader::ensureModels(KokoroAneVariant::english, modelsRoot()), f);
    for (const auto& name : stageNames()) EXPECT_EQ(bundleState(f, name), "current") << name;
}

// Keeping legacy bundles is reserved for a hub that cannot be reached. If the hub answers with an
// error or with an unsuitable file, the call has to fail, or the problem would be hidden behind a
// warning.
TEST_F(KokoroAneDownloaderTest, OtherRepairFailuresStillFail) {
    serveRepository(hub, Repo::kokoroAne, Kind::current);
    const fs::path f = folder(Repo::kokoroAne);
    writeRepositoryFolder(f, Repo::kokoroAne, Kind::current);
    writeBundle(f, ModelNames::KokoroAne::tail, Kind::legacy);

    // A status the hub answers with is not a network failure.
    for (const int status : {403, 404}) {
        SCOPED_TRACE(status);
        hub.pushFault(kokoroHubRepo, "ANE/" + ModelNames::KokoroAne::tail + "/model.mil", Fault::statusCode(status));
        log.clear();
        EXPECT_ANY_THROW(Downloader::ensureModels(KokoroAneVariant::english, modelsRoot()));
        EXPECT_EQ(log.count(downloaderCategory, offlineWarningStart), 0u);
        // The failed run put the old tail back, which also gives the next status the same starting
        // point.
        EXPECT_EQ(bundleState(f, ModelNames::KokoroAne::tail), "legacy");
    }
    // Nor is a replacement without the metadata.
    hub.addFile(kokoroHubRepo, "ANE/" + ModelNames::KokoroAne::tail + "/model.mil", milProgram(Kind::legacy));
    // The returned text is not needed here; the helper itself checks that the error is a
    // KokoroAneError of this kind.
    kokoroFailure([&] { Downloader::ensureModels(KokoroAneVariant::english, modelsRoot()); }, KokoroAneError::Kind::downloadFailed);
    EXPECT_EQ(bundleState(f, ModelNames::KokoroAne::tail), "legacy");
}

TEST_F(KokoroAneDownloaderTest, FetchesTheMandarinDictionaryAndSegmenterTables) {
    const fs::path zh = folder(Repo::kokoroAneZh);
    fs::create_directories(zh);
    for (const char* name : {"pinyin_phrases.bin", "pinyin_single.bin", "jieba_hmm_start.bin", "jieba_hmm_trans.bin"})
        hub.addFile(kokoroHubRepo, std::string("ANE-zh/assets/") + name, std::string(3000, 'p'));

    // The dictionary: both files, announced, with their sizes.
    EXPECT_EQ(Downloader::ensureMandarinG2P(zh), zh / "g2p");
    EXPECT_EQ(log.count(downloaderCategory,
                        "Downloading Mandarin G2P asset 'pinyin_phrases.bin' from Drevani/kokoro-82m-coreml/ANE-zh/assets/..."),
              1u);
    // The file has 3000 bytes, and 3000 / 1024 is about 2.9, so the size in the log is rounded
    // down.
    EXPECT_EQ(log.count(downloaderCategory, "Cached pinyin_single.bin (2 KB)"), 1u);
    EXPECT_TRUE(fs::exists(zh / "g2p/pinyin_phrases.bin"));

    // The emission table is missing on the hub: nothing, with the warning; the other two stay
    // and the next call asks for the emission table alone.
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(zh), std::nullopt);
    EXPECT_EQ(log.count(downloaderCategory, "Jieba HMM asset 'jieba_hmm_emit.bin' unavailable ("), 1u);
    // The reason inside the warning carries the hub's status, so a missing file can be told from a
    // lost connection in the log.
    EXPECT_EQ(log.count(downloaderCategory, "status 404"), 1u);
    EXPECT_TRUE(fs::exists(zh / "g2p/jieba_hmm_start.bin"));
    EXPECT_TRUE(fs::exists(zh / "g2p/jieba_hmm_trans.bin"));
    EXPECT_FALSE(fs::exists(zh / "g2p/jieba_hmm_emit.bin"));
    hub.addFile(kokoroHubRepo, "ANE-zh/assets/jieba_hmm_emit.bin", "emit");
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(zh), zh / "g2p");
    // One request in total and one for the emission table: the tables kept from the failed call
    // were not fetched again.
    EXPECT_EQ(fileRequests(), 1u);
    EXPECT_EQ(fileRequests("ANE-zh/assets/jieba_hmm_emit.bin"), 1u);

    // A server error for the dictionary: the asset's description and the status.
    fs::remove(zh / "g2p/pinyin_phrases.bin");
    hub.pushFault(kokoroHubRepo, "ANE-zh/assets/pinyin_phrases.bin", Fault::statusCode(500));
    try {
        Downloader::ensureMandarinG2P(zh);
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 500);
        EXPECT_EQ(error.description(), "Mandarin G2P asset pinyin_phrases.bin");
    }
    // The failed download left neither a partial pinyin_phrases.bin nor a temporary file, and the
    // files fetched earlier are still there.
    EXPECT_EQ(filesBelow(zh / "g2p"),
              (std::vector<std::string>{"jieba_hmm_emit.bin", "jieba_hmm_start.bin", "jieba_hmm_trans.bin", "pinyin_single.bin"}));
}

// The folder is returned only when the bundle and both text files are present. The text files are
// downloaded on demand, but this function never asks for the bundle.
TEST_F(KokoroAneDownloaderTest, FindsTheG2pwAssetsOnlyWithTheirBundle) {
    const fs::path zh = folder(Repo::kokoroAneZh);
    fs::create_directories(zh);
    hub.addFile(kokoroHubRepo, "ANE-zh/g2pw/vocab.txt", "[PAD]\n[UNK]\n");
    hub.addFile(kokoroHubRepo, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "\u884c\txing2\n");

    EXPECT_EQ(Downloader::ensureMandarinG2pw(zh), std::nullopt);
    const fs::path bundle = zh / "g2pw/g2pw.mlmodelc";
    EXPECT_EQ(
        log.count(downloaderCategory, "g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only"),
        1u);
    EXPECT_TRUE(fs::exists(zh / "g2pw/vocab.txt"));
    EXPECT_TRUE(fs::exists(zh / "g2pw/POLYPHONIC_CHARS.txt"));
    EXPECT_EQ(fileRequests("ANE-zh/g2pw/g2pw.mlmodelc"), 0u) << "the bundle comes with the variant's models";

    // A bundle without the flexible-shape metadata is enough here, since the function asks only
    // whether it is present.
    writeBundle(zh / "g2pw", "g2pw.mlmodelc", Kind::legacy);
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureMandarinG2pw(zh), zh / "g2pw");
    // Both text files came with the first call, although that call returned nothing, and are
    // reused now.
    EXPECT_TRUE(hub.requests().empty());

    // A text file the hub lacks: nothing, with the info line.
    fs::remove(zh / "g2pw/vocab.txt");
    // The file has to go from the hub as well as from the folder; otherwise the next call would
    // just download it again.
    hub.removeFile(kokoroHubRepo, "ANE-zh/g2pw/vocab.txt");
    EXPECT_EQ(Downloader::ensureMandarinG2pw(zh), std::nullopt);
    EXPECT_EQ(log.count(downloaderCategory, "g2pW asset 'vocab.txt' unavailable ("), 1u);
}

TEST_F(KokoroAneDownloaderTest, FetchesTheSharedEnglishAssets) {
    hub.addFile(kokoroHubRepo, "us_lexicon_cache.json", R"({"lower": {"a": ["\u0259"]}, "caseSensitive": {}})");
    for (const auto& name : ModelNames::G2P::requiredModels()) {
        // A compiled model is a folder, so the hub gets a file inside it; the other names are
        // plain files.
        if (name.find(".mlmodelc") != std::string::npos) {
            hub.addFile(kokoroHubRepo, name + "/model.mil", "program");
        } else {
            hub.addFile(kokoroHubRepo, name, "{}");
        }
    }
    // These assets lie in a folder of their own beside the variants' repository folders, so it is
    // checked instead of folder(repo).
    const fs::path kokoro = modelsRoot() / "kokoro";

    // The lexicon: the folder that holds it, not the file.
    EXPECT_EQ(Downloader::ensureEnglishLexicon(modelsRoot()), kokoro);
    EXPECT_TRUE(fs::exists(kokoro / "us_lexicon_cache.json"));
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureEnglishLexicon(modelsRoot()), kokoro);
    EXPECT_TRUE(hub.requests().empty());

    Downloader::ensureG2PAssets(modelsRoot());
    // ensureG2PAssets is called for its effect alone, so the files themselves are checked.
    for (const auto& name : ModelNames::G2P::requiredModels()) EXPECT_TRUE(fs::exists(kokoro / name)) << name;
    hub.clearRequests();
    Downloader::ensureG2PAssets(modelsRoot());
    EXPECT_TRUE(hub.requests().empty());

    // Failures of the lexicon are a warning and nothing; of the G2P models, the hub's error.
    const fs::path other = root() / "other";
    hub.pushFault(kokoroHubRepo, "us_lexicon_cache.json", Fault::statusCode(404));
    EXPECT_EQ(Downloader::ensureEnglishLexicon(other), std::nullopt);
    EXPECT_EQ(log.count(downloaderCategory, "English lexicon cache unavailable ("), 1u);
    // The failed lexicon download leaves no file behind, whether or not its folder was created.
    EXPECT_EQ(filesBelow(other / "kokoro"), std::vector<std::string>{});
    HFClient::setOfflineMode(true);
    EXPECT_EQ(hubtest::downloadError([&] { Downloader::ensureG2PAssets(other); }).kind(), DownloadError::Kind::networkDisabled);
}

TEST_F(KokoroAneDownloaderTest, RefusesFoldersThatAreNotTheRepositorysOwn) {
    // The hub offers the files that the calls below could ask for, so a refusal must come from the
    // check of the folder and not from a missing file.
    serveRepository(hub, Repo::kokoroAne, Kind::current);
    hub.addFile(kokoroHubRepo, "ANE/af_bella.bin", "voice");
    hub.addFile(kokoroHubRepo, "ANE-zh/assets/pinyin_phrases.bin", "p");
    hub.addFile(kokoroHubRepo, "ANE-zh/assets/jieba_hmm_start.bin", "j");
    hub.addFile(kokoroHubRepo, "ANE-zh/g2pw/vocab.txt", "v");
    hub.addFile(kokoroHubRepo, "us_lexicon_cache.json", "{}");

    // A folder of another name, and the repository folders behind a link to another
    // repository's folder.
    const fs::path stranger = root() / "Documents";
    fs::create_directories(stranger);
    const fs::path linkedRoot = root() / "linked";
    const fs::path ja = folder(Repo::kokoroAneJa);
    // The link target holds a legacy bundle, so a run that followed the link would find something
    // to migrate and would change the files compared at the end.
    writeBundle(ja, ModelNames::KokoroAne::tail, Kind::legacy);
    fs::create_directories(linkedRoot / "kokoro-82m-coreml");
    // Under the linked root the paths carry the expected names but resolve to the Japanese folder,
    // so the check must look at where a path really leads.
    fs::create_directory_symlink(ja, linkedRoot / "kokoro-82m-coreml/ANE");
    fs::create_directory_symlink(ja, linkedRoot / "kokoro-82m-coreml/ANE-zh");
    fs::create_directory_symlink(ja, linkedRoot / "kokoro");

    for (const fs::path& target : {stranger, linkedRoot / "kokoro-82m-coreml/ANE"}) {
        SCOPED_TRACE(target.string());
        EXPECT_THROW(Downloader::ensureVoicePack("af_bella", target, KokoroAneVariant::english), fs::filesystem_error);
    }
    for (const fs::path& target : {stranger, linkedRoot / "kokoro-82m-coreml/ANE-zh"}) {
        SCOPED_TRACE(target.string());
        EXPECT_THROW(Downloader::ensureMandarinG2P(target), fs::filesystem_error);
        // The same refusal that throws for the required dictionary turns into nullopt and a
        // warning for the optional tables and g2pW.
        EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(target), std::nullopt);
        EXPECT_EQ(Downloader::ensureMandarinG2pw(target), std::nullopt);
    }
    EXPECT_THROW(Downloader::ensureModels(KokoroAneVariant::english, linkedRoot), fs::filesystem_error);
    EXPECT_THROW(Downloader::ensureModels(KokoroAneVariant::english, fs::path("/")), fs::filesystem_error);
    EXPECT_THROW(Downloader::ensureG2PAssets(linkedRoot), fs::filesystem_error);
    // The lexicon is optional too, so the wrong folder gives nothing here, while the G2P models in
    // the same folder throw.
    EXPECT_EQ(Downloader::ensureEnglishLexicon(linkedRoot), std::nullopt);
    // The loop tries two Mandarin folders, and each refusal logs one warning per optional asset,
    // hence 2 here and 2 below.
    EXPECT_EQ(log.count(downloaderCategory, "Could not create jieba HMM cache dir: "), 2u);
    EXPECT_EQ(log.count(downloaderCategory, "g2pW assets unavailable (could not create cache dir: "), 2u);

    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(filesBelow(stranger).empty());
    // Only the two files written at the start remain, so nothing was added, moved aside or deleted
    // through the links.
    EXPECT_EQ(filesBelow(ja),
              (std::vector<std::string>{ModelNames::KokoroAne::tail + "/coremldata.bin", ModelNames::KokoroAne::tail + "/model.mil"}));
    // With "/" as the models root the refusal has to come before any folder is created, since it
    // would appear at the top of the real file system.
    EXPECT_FALSE(fs::exists("/kokoro-82m-coreml"));
}

} // namespace
} // namespace kelvane::testing
