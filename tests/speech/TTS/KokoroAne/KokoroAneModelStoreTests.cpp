/*
 * Tests the store that loads the seven models, the vocabulary, voice packs and the Mandarin
 * pipeline, and hands them out on request. Models and vocabulary become visible together after
 * loadIfNeeded, whereas the pipeline is built on first request and voice packs are cached by name.
 * The tests damage fixture folders in different ways and read errors, call counts and log lines to
 * see what the store made of them.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"
#include "support/KokoroFixtures.h"
#include "support/KokoroTestSupport.h"
#include "tests/speech/TTS/Mandarin/support/MandarinFixtures.h"
#include "tests/speech/TTS/StyleTTS2/support/StyleTTS2TestSupport.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::kokoroErrorOf;

class KokoroStore : public ::testing::Test {
protected:
    // Builds a store over the given folder without loading it. Stores made in one test share
    // calls_, so counts add up across them.
    std::shared_ptr<KokoroAneModelStore> store(KokoroAneVariant variant, const fs::path& repo) {
        return std::make_shared<KokoroAneModelStore>(std::nullopt, KokoroAneComputeUnits::defaultUnits(), variant,
                                                     testing::folderResources(repo, std::nullopt, &calls_));
    }
    // Counts lines that begin with the store's own prefix and contain the text, so messages from
    // other components do not match. A count shows a step that ran twice, which a plain search
    // would miss.
    std::size_t countLines(testing::AllLogs& logs, const std::string& text) {
        const auto lines = logs.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("KokoroAneModelStore: ", 0) == 0 && l.find(text) != std::string::npos;
        }));
    }

    tolvek::testing::TempDir scratch_;
    fs::path root_{scratch_.path()};
    std::map<std::string, int> calls_;
};

TEST_F(KokoroStore, LoadsOnceAndCachesVoices) {
    testing::writeKokoroRepository(root_ / "en", KokoroAneVariant::english);
    testing::AllLogs logs;
    const auto s = store(KokoroAneVariant::english, root_ / "en");
    s->loadIfNeeded();
    s->loadIfNeeded();
    EXPECT_EQ(calls_["ensureModels"], 1);
    EXPECT_TRUE(s->isLoaded());
    EXPECT_EQ(s->loadedModelCount(), 7u);
    // Loading has already fetched the default voice, so both lookups are served from the cache and
    // ensureVoicePack stays at one call.
    EXPECT_EQ(s->voicePack("af_heart"), s->voicePack("af_heart"));
    EXPECT_EQ(calls_["ensureVoicePack"], 1);
    EXPECT_EQ(countLines(logs, "Loaded voice pack 'af_heart'"), 1u);
    EXPECT_EQ(countLines(logs, "Loading 7 KokoroAne CoreML models from " + (root_ / "en").string() + "..."), 1u);
    EXPECT_EQ(countLines(logs, "  loaded KokoroTail.mlmodelc in "), 1u);
    EXPECT_EQ(countLines(logs, "All 7 KokoroAne models loaded in "), 1u);
    EXPECT_EQ(countLines(logs, "Loaded vocab (31 entries)"), 1u);

    // Cleanup takes the store back to its state before loading: voices are gone too, and asking
    // for a model is an error again and does not reload it.
    s->cleanup();
    EXPECT_FALSE(s->isLoaded());
    EXPECT_EQ(s->cachedVoicePackCount(), 0u);
    EXPECT_EQ(kokoroErrorOf([&] { s->model(KokoroAneStage::albert); }).kind(), KokoroAneError::Kind::modelNotLoaded);
}

// The first five calls run on stores that were never loaded, and each error names what was asked
// for. The load comes last because it is the one step that could change the state the others rely
// on.
TEST_F(KokoroStore, RefusesUseBeforeALoadAndPublishesAllStagesOrNone) {
    testing::KokoroFixtureOptions noTail;
    noTail.omitTail = true;
    testing::writeKokoroRepository(root_ / "en", KokoroAneVariant::english, noTail);
    const auto s = store(KokoroAneVariant::english, root_ / "en");
    struct Case {
        std::function<void()> call;
        std::string description;
    };
    const std::vector<Case> cases = {
        {[&] { s->model(KokoroAneStage::noise); }, KokoroAneError::modelNotLoaded("KokoroNoise_v2.mlmodelc").errorDescription()},
        {[&] { s->vocabulary(); }, KokoroAneError::modelNotLoaded("vocab.json").errorDescription()},
        {[&] { s->voicePack("af_heart"); }, KokoroAneError::modelNotLoaded("voice pack (repo not initialized)").errorDescription()},
        {[&] { s->mandarinG2PPipeline(); },
         KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store").errorDescription()},
        {[&] { store(KokoroAneVariant::mandarin, root_ / "en")->mandarinG2PPipeline(); },
         KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)").errorDescription()},
        // The folder lacks the Tail bundle: six load, then nothing is published.
        {[&] { s->loadIfNeeded(); }, KokoroAneError::modelNotLoaded("KokoroTail.mlmodelc").errorDescription()},
    };
    for (const auto& c : cases) EXPECT_EQ(kokoroErrorOf(c.call).errorDescription(), c.description);
    // The error alone is not enough: a store that kept six models would look usable up to the last
    // stage. Nothing from the failed load may remain visible.
    EXPECT_FALSE(s->isLoaded());
    EXPECT_EQ(s->loadedModelCount(), 0u);
    EXPECT_FALSE(s->vocabIfLoaded());
}

// Models are published before the default voice is fetched, so a missing voice makes loadIfNeeded
// throw but does not undo the load. A caller can carry on with another voice.
TEST_F(KokoroStore, AFailingDefaultVoiceLeavesTheModelsLoaded) {
    testing::writeKokoroRepository(root_ / "en", KokoroAneVariant::english);
    fs::remove(root_ / "en" / "af_heart.bin");
    const auto s = store(KokoroAneVariant::english, root_ / "en");
    EXPECT_EQ(kokoroErrorOf([&] { s->loadIfNeeded(); }).kind(), KokoroAneError::Kind::voicePackMissing);
    EXPECT_TRUE(s->isLoaded());
    EXPECT_NO_THROW(s->loadIfNeeded()); // loaded: the voice is not tried again
    EXPECT_EQ(calls_["ensureVoicePack"], 1);
}

// Each case damages one optional part of a complete Mandarin folder and expects the pipeline to be
// built without it. The log line tells which parts are on. Only the phrase dictionary, tested at
// the end, is essential.
TEST_F(KokoroStore, BuildsTheMandarinPipelineWithWhatItCanFind) {
    struct Case {
        const char* name;
        std::vector<fs::path> removed;
        std::string logLine;
        std::vector<std::pair<fs::path, std::string>> written = {};
    };
    const fs::path catalogue = fs::path("g2pw") / KokoroAneConstants::g2pwPolyphonicCharsFile;
    const fs::path vocabulary = fs::path("g2pw") / KokoroAneConstants::g2pwVocabFile;
    // These three bytes are the UTF-8 byte order mark that some editors put at the start of a
    // file. It must be skipped, or it would become part of the first entry.
    const std::string signature = "\xEF\xBB\xBF";
    // The last case contains the byte FF, which never occurs in valid UTF-8. The signature case
    // also gives the vocabulary Windows line endings, and both have to be read correctly for g2pw
    // to stay on.
    const std::vector<Case> cases = {
        {"everything", {}, "jieba=true, g2pw=on)"},
        {"no jieba", {fs::path("g2p") / KokoroAneConstants::jiebaHmmEmitFile}, "jieba=false, g2pw=on)"},
        {"broken jieba", {}, "jieba=false, g2pw=on)", {{fs::path("g2p") / KokoroAneConstants::jiebaHmmStartFile, "xx"}}},
        {"no g2pw", {fs::path("g2pw") / "g2pw.mlmodelc"}, "jieba=true, g2pw=off)"},
        {"g2pw without its vocabulary", {fs::path("g2pw") / "vocab.txt"}, "jieba=true, g2pw=off)"},
        {"g2pw files saved with a signature",
         {},
         "jieba=true, g2pw=on)",
         {{catalogue, signature + testing::polyphonicCharsText()}, {vocabulary, signature + testing::vocabText("\r\n")}}},
        {"a catalogue that is not UTF-8", {}, "jieba=true, g2pw=off)", {{catalogue, "\xE8\xA1\x8C\t\xFF\n"}}},
    };
    // Numbers the folders, so that files removed or overwritten for one case do not affect the
    // next.
    int n = 0;
    for (const auto& c : cases) {
        const fs::path repo = root_ / ("zh" + std::to_string(n++));
        testing::writeKokoroRepository(repo, KokoroAneVariant::mandarin);
        for (const auto& file : c.removed) fs::remove_all(repo / file);
        for (const auto& [file, bytes] : c.written) std::ofstream(repo / file, std::ios::binary | std::ios::trunc) << bytes;
        testing::AllLogs logs;
        const auto s = store(KokoroAneVariant::mandarin, repo);
        s->loadIfNeeded();
        const auto pipeline = s->mandarinG2PPipeline();
        // Two requests return the same pipeline, which is also why the log line below is expected
        // exactly once.
        EXPECT_EQ(pipeline, s->mandarinG2PPipeline()) << c.name;
        // The phrase is in the dictionary, so its reading is the same with or without the optional
        // parts.
        EXPECT_EQ(pipeline->phonemize("你好"), "ㄋㄧ2ㄏㄠ3") << c.name;
        EXPECT_EQ(countLines(logs, c.logLine), 1u) << c.name;
        if (std::string(c.name) == "broken jieba") {
            EXPECT_EQ(countLines(logs, "HMM segmentation disabled."), 1u);
        }
        // In these two cases the g2pw model is present but one of its text files is missing or
        // unreadable, and the store says that it falls back to the dictionary.
        if (std::string(c.name) == "g2pw without its vocabulary" || std::string(c.name) == "a catalogue that is not UTF-8") {
            EXPECT_EQ(countLines(logs, "Mandarin G2P will run dict-only"), 1u);
        }
    }

    // The dictionary is required.
    const fs::path repo = root_ / "zh-nodict";
    testing::writeKokoroRepository(repo, KokoroAneVariant::mandarin);
    fs::remove(repo / "g2p" / KokoroAneConstants::g2pPinyinPhrasesFile);
    const auto s = store(KokoroAneVariant::mandarin, repo);
    s->loadIfNeeded();
    // Loading succeeds without the dictionary, because the pipeline is first built here. The file
    // error reaches the caller as it is, and no half-built pipeline is kept.
    EXPECT_THROW(s->mandarinG2PPipeline(), std::filesystem::filesystem_error);
    EXPECT_FALSE(s->hasMandarinPipeline());
}

// A custom lexicon belongs to the store and not to one pipeline. It applies to a pipeline built
// later, replaces one already built, and survives cleanup.
TEST_F(KokoroStore, CustomLexiconReachesBuiltAndLaterPipelines) {
    const fs::path repo = root_ / "zh";
    testing::writeKokoroRepository(repo, KokoroAneVariant::mandarin);
    const auto before = store(KokoroAneVariant::mandarin, repo);
    before->setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 @ㄏㄠ3\n"));
    before->loadIfNeeded();
    EXPECT_EQ(before->mandarinG2PPipeline()->phonemize("你好"), "ㄏㄠ3");

    const auto after = store(KokoroAneVariant::mandarin, repo);
    after->loadIfNeeded();
    // Held across the change on purpose: the store swaps in a new pipeline and does not alter this
    // one, so the old reading must still come out of it below.
    const auto held = after->mandarinG2PPipeline();
    after->setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 @ㄋㄧ3\n"));
    EXPECT_EQ(after->mandarinG2PPipeline()->phonemize("你好"), "ㄋㄧ3");
    EXPECT_EQ(held->phonemize("你好"), "ㄋㄧ2ㄏㄠ3"); // a call in flight keeps what it holds
    after->cleanup();
    EXPECT_FALSE(after->hasMandarinPipeline());
    EXPECT_EQ(after->mandarinCustomLexicon().count(), 1u);
}

} // namespace
} // namespace kelvane
