#include "speech/Shared/AppLogger.h"
#include "speech/Shared/LexiconAssetCache.h"
#include "speech/TTS/Shared/TTSError.h"

#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kelvane;
namespace fs = std::filesystem;

namespace {

using Lexicon = LexiconAssetCache::Lexicon;

class LexiconAssetCacheTest : public ::testing::Test {
protected:
    void write(const std::string& json) { std::ofstream(folder() / LexiconAssetCache::fileName, std::ios::trunc) << json; }
    fs::path folder() const { return dir_.path(); }

    // The message of the TTSError that `load` throws.
    std::string failure(LexiconAssetCache& cache, const std::unordered_set<std::string>& allowed = {"h", "i"}) {
        try {
            cache.ensureLoaded(folder(), allowed);
        } catch (const TTSError& error) {
            EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
            return error.what();
        }
        ADD_FAILURE() << "the load succeeded";
        return {};
    }

private:
    tolvek::testing::TempDir dir_;
};

const char* goodFile = R"({"lower": {"hi": ["h", "x", "i"], "xx": ["x"]}, "caseSensitive": {"HI": ["h", "i"]}, "extra": 1})";

} // namespace

TEST_F(LexiconAssetCacheTest, LoadKeepsOnlyAllowedTokensAndEveryWord) {
    write(goodFile);
    std::vector<std::string> logged;
    AppLogger::setMessageObserver([&](AppLogger::Level, const std::string& category, std::string_view message) {
        if (category == "LexiconAssetCache") logged.emplace_back(message);
    });
    LexiconAssetCache cache;
    EXPECT_TRUE(cache.lexicons().word.empty());
    EXPECT_TRUE(cache.lexicons().caseSensitive.empty());
    cache.ensureLoaded(folder(), {"h", "i"});
    AppLogger::setMessageObserver({});

    const LexiconAssetCache::Lexicons lexicons = cache.lexicons();
    EXPECT_EQ(lexicons.word, (Lexicon{{"hi", {"h", "i"}}, {"xx", {}}}));
    EXPECT_EQ(lexicons.caseSensitive, (Lexicon{{"HI", {"h", "i"}}}));
    cache.withState([](LexiconAssetCache::State& state) { EXPECT_TRUE(state.isLoaded); });
    // Counts only, never the words.
    EXPECT_EQ(logged, std::vector<std::string>{"Loaded lexicon cache: 2 entries"});

    // Once loaded with a case-sensitive map, the file is not read again.
    fs::remove(folder() / LexiconAssetCache::fileName);
    cache.ensureLoaded(folder(), {"h"});
    EXPECT_EQ(cache.lexicons().word, lexicons.word);
}

TEST_F(LexiconAssetCacheTest, FirstLoadFailuresLeaveTheCacheEmpty) {
    const struct {
        const char* file; // nullptr: no file
        const char* messageStart;
    } cases[] = {
        {nullptr, "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)"},
        {R"({"lower": {"hi": ["h"]}})", "Processing failed: Failed to load lexicon cache: "},
        {R"({"caseSensitive": {}})", "Processing failed: Failed to load lexicon cache: "},
        {R"({"lower": {"hi": "h"}, "caseSensitive": {}})", "Processing failed: Failed to load lexicon cache: "},
        {R"({"lower": {"hi": [1]}, "caseSensitive": {}})", "Processing failed: Failed to load lexicon cache: "},
        {R"({"lower": [], "caseSensitive": {}})", "Processing failed: Failed to load lexicon cache: "},
        {R"([1, 2])", "Processing failed: Failed to load lexicon cache: "},
        {"{\"lower\": {", "Processing failed: Failed to load lexicon cache: "},
        {"", "Processing failed: Failed to load lexicon cache: "},
        {R"({"lower": {}, "caseSensitive": {"HI": ["h"]}})",
         "Processing failed: us_lexicon_cache.json had no entries within the allowed token set"},
    };
    for (const auto& c : cases) {
        fs::remove(folder() / LexiconAssetCache::fileName);
        if (c.file) write(c.file);
        LexiconAssetCache cache;
        const std::string message = failure(cache);
        EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
        cache.withState([&](LexiconAssetCache::State& state) {
            EXPECT_TRUE(state.wordToPhonemes.empty()) << message;
            EXPECT_TRUE(state.caseSensitiveWordToPhonemes.empty()) << message;
            EXPECT_FALSE(state.isLoaded) << message;
        });
    }
}

TEST_F(LexiconAssetCacheTest, AReloadThatCannotReadOrDecodeTheFileEmptiesTheCache) {
    // An empty case-sensitive map makes every call read the file again.
    const char* reloadable = R"({"lower": {"hi": ["h", "i"]}, "caseSensitive": {}})";
    const struct {
        const char* file; // nullptr: no file
        bool emptied;     // or the state stays as loaded
    } cases[] = {
        {"{\"lower\": {\"hi\": [", true},
        {R"({"lower": {"hi": ["h"]}})", true},
        {R"({"lower": {"hi": [1]}, "caseSensitive": {}})", true},
        {"", true},
        {R"({"lower": {}, "caseSensitive": {}})", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        const std::string name = c.file ? c.file : "no file";
        write(reloadable);
        LexiconAssetCache cache;
        cache.ensureLoaded(folder(), {"h", "i"});
        const LexiconAssetCache::Lexicons loaded = cache.lexicons();
        ASSERT_FALSE(loaded.word.empty());

        fs::remove(folder() / LexiconAssetCache::fileName);
        if (c.file) write(c.file);
        EXPECT_FALSE(failure(cache).empty()) << name;
        cache.withState([&](LexiconAssetCache::State& state) {
            EXPECT_EQ(state.isLoaded, !c.emptied) << name;
            EXPECT_EQ(state.wordToPhonemes.empty(), c.emptied) << name;
        });
        EXPECT_EQ(cache.lexicons().word, c.emptied ? Lexicon{} : loaded.word) << name;
        EXPECT_TRUE(cache.lexicons().caseSensitive.empty()) << name;

        // A good file again fills the maps.
        write(goodFile);
        cache.ensureLoaded(folder(), {"x"});
        EXPECT_EQ(cache.lexicons().word, (Lexicon{{"hi", {"x"}}, {"xx", {"x"}}})) << name;
    }
}

TEST_F(LexiconAssetCacheTest, EmptyAllowedSetEmptiesEveryPronunciation) {
    write(goodFile);
    LexiconAssetCache cache;
    cache.ensureLoaded(folder(), {});
    EXPECT_EQ(cache.lexicons().word, (Lexicon{{"hi", {}}, {"xx", {}}}));
}
