/*
 * Exercises a cache that reads a JSON lexicon from a folder, drops phonemes outside an allowed set
 * and keeps two word maps in memory. Tests put the file into a temporary folder, call
 * ensureLoaded, and look at the result through lexicons() or the state under withState. A failed
 * first load leaves the cache empty, while a failed reload may empty it or keep the old maps. A
 * loaded cache reads the file again when its case-sensitive map is empty, so the reload tests
 * start from such a file.
 */
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/LexiconAssetCache.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/Shared/TTSError.h"

#include "tests/support/HostileFiles.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace kelvane;
namespace fs = std::filesystem;

namespace {

using Lexicon = LexiconAssetCache::Lexicon;

class LexiconAssetCacheTest : public ::testing::Test {
protected:
    // The temporary stream is destroyed at the end of the statement, so the file is closed and
    // complete before a load reads it.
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
        // ADD_FAILURE does not stop the test, so the empty string returned next tells the caller
        // that nothing was thrown.
        ADD_FAILURE() << "the load succeeded";
        return {};
    }

private:
    tolvek::testing::TempDir dir_;
};

// With h and i allowed, "hi" loses its x and "xx" keeps its entry with an empty list. The
// additional key "extra" must not fail the load.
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
    // The observer holds a reference to the local logged vector, so it has to be removed before
    // the test ends.
    AppLogger::setMessageObserver({});

    const LexiconAssetCache::Lexicons lexicons = cache.lexicons();
    EXPECT_EQ(lexicons.word, (Lexicon{{"hi", {"h", "i"}}, {"xx", {}}}));
    EXPECT_EQ(lexicons.caseSensitive, (Lexicon{{"HI", {"h", "i"}}}));
    cache.withState([](LexiconAssetCache::State& state) { EXPECT_TRUE(state.isLoaded); });
    // Counts only, never the words.
    EXPECT_EQ(logged, std::vector<std::string>{"Loaded lexicon cache: 2 entries"});

    // Once loaded with a case-sensitive map, the file is not read again.
    fs::remove(folder() / LexiconAssetCache::fileName);
    // The narrower set is ignored too: "hi" keeps its i, since allowed tokens are applied while a
    // file is read and not on this later call.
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
    // The last case fails although "HI" holds an allowed token: an empty lower map alone counts as
    // no entries.
    for (const auto& c : cases) {
        fs::remove(folder() / LexiconAssetCache::fileName);
        if (c.file) write(c.file);
        LexiconAssetCache cache;
        const std::string message = failure(cache);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; any cause after the prefix is left open.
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
            // A file that does not decode clears the state, but a missing one or a valid one with
            // no words leaves the earlier lexicon in place even though the call throws.
            EXPECT_EQ(state.isLoaded, !c.emptied) << name;
            EXPECT_EQ(state.wordToPhonemes.empty(), c.emptied) << name;
        });
        EXPECT_EQ(cache.lexicons().word, c.emptied ? Lexicon{} : loaded.word) << name;
        EXPECT_TRUE(cache.lexicons().caseSensitive.empty()) << name;

        // A good file again fills the maps.
        write(goodFile);
        // The result must come from this file and this set: the earlier file had no x, so maps
        // kept from then could not hold it.
        cache.ensureLoaded(folder(), {"x"});
        EXPECT_EQ(cache.lexicons().word, (Lexicon{{"hi", {"x"}}, {"xx", {"x"}}})) << name;
    }
}

// An empty set means that no phoneme is allowed, not that filtering is off. The load still
// succeeds, because entries are counted by word and not by what remains of their pronunciations.
TEST_F(LexiconAssetCacheTest, EmptyAllowedSetEmptiesEveryPronunciation) {
    write(goodFile);
    LexiconAssetCache cache;
    cache.ensureLoaded(folder(), {});
    EXPECT_EQ(cache.lexicons().word, (Lexicon{{"hi", {}}, {"xx", {}}}));
}

// A reload that finds the folder unreadable, or anything but a lexicon file in the file's
// place, is a file that cannot be read: the cache's own error, with the cause, and the old
// lexicon is gone, as for a file that no longer decodes. Nothing waits on a named pipe while
// the cache is locked, and nothing reads a device or a file larger than any lexicon.
TEST_F(LexiconAssetCacheTest, AFolderOrFileThatCannotBeReadOnReloadGivesTheCachesErrorAndEmptiesIt) {
    using tolvek::testing::HostileFile;
    struct Case {
        std::string name;
        std::function<void(const fs::path& kokoro)> spoil;
        std::string cause;
        bool needsNonRoot = false;
    };
    std::vector<Case> cases{
        {"the folder became a loop of links",
         [](const fs::path& kokoro) {
             // Removes the link itself, not the folder behind it. The new link names itself as its
             // target, so resolving it goes round until the system gives up.
             fs::remove(kokoro);
             fs::create_symlink(kokoro.filename(), kokoro);
         },
         "Too many levels of symbolic links"},
        {"the folder may no longer be searched",
         [](const fs::path& kokoro) { fs::permissions(kokoro.parent_path() / fs::read_symlink(kokoro), fs::perms::none); },
         "Permission denied", true},
    };
    for (const HostileFile& hostile : tolvek::testing::kHostileFiles) {
        cases.push_back({std::string("the file became ") + hostile.name,
                         [hostile](const fs::path& kokoro) {
                             const fs::path file = kokoro / LexiconAssetCache::fileName;
                             fs::remove(file);
                             tolvek::testing::plantHostileFile(file, hostile, ModelFileLimits::lexicon);
                         },
                         hostile.cause});
    }
    const char* reloadable = R"({"lower": {"hi": ["h", "i"]}, "caseSensitive": {}})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0) continue; // permissions do not stop root
        // The cache reads the model folder through a link, so the folder can be swapped.
        const fs::path real = folder() / ("real-" + std::to_string(&c - cases.data()));
        const fs::path kokoro = folder() / "kokoro";
        fs::create_directory(real);
        std::ofstream(real / LexiconAssetCache::fileName) << reloadable;
        // Clears the link left by the case before; the folder behind it stays, which is why each
        // case numbers its own.
        fs::remove(kokoro);
        fs::create_directory_symlink(real.filename(), kokoro);
        LexiconAssetCache cache;
        cache.ensureLoaded(kokoro, {"h", "i"});
        ASSERT_FALSE(cache.lexicons().word.empty());

        // The cache is loaded by now and its case-sensitive map is empty, so the next call has to
        // read the file again through the spoiled path.
        c.spoil(kokoro);
        const std::string message = tolvek::testing::withoutWaitingOnFifo(kokoro / LexiconAssetCache::fileName, [&]() -> std::string {
            // Each outcome gets its own text, so a foreign exception or an unexpected success
            // fails the prefix check below with a readable message.
            try {
                cache.ensureLoaded(kokoro, {"h", "i"});
            } catch (const TTSError& error) {
                return error.what();
            } catch (const std::exception& error) {
                return std::string("not the cache's error: ") + error.what();
            }
            return "loaded";
        });
        EXPECT_EQ(message.rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.cause), std::string::npos) << message;
        cache.withState([&](LexiconAssetCache::State& state) {
            EXPECT_FALSE(state.isLoaded);
            EXPECT_TRUE(state.wordToPhonemes.empty());
        });
        EXPECT_TRUE(cache.lexicons().word.empty());
        // Restores access after the case that took all permissions away, or an ordinary user could
        // not clean up the folder's contents. It goes through real because kokoro may by now be a
        // link to itself.
        fs::permissions(real, fs::perms::owner_all);
    }
}
