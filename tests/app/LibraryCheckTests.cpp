// The library check before anything opens the library, on damaged copies of a seeded
// library (app/tests/seed-library.py).
#include "ServiceHarness.h"

#include "app/startup/LibraryCheck.h"
#include "tests/support/FileText.h"
#include "tests/support/Subprocess.h"
#include "tests/support/BuildPaths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;

using tolvek::testing::readFile;

// The pages of a table, from SQLite's own page map.
std::vector<int64_t> pagesOf(const std::string& path, const std::string& table) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = ?1 ORDER BY pageno", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<int64_t> pages;
    while (sqlite3_step(statement) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return pages;
}

class LibraryCheckTest : public ::testing::Test {
protected:
    tolvek::testing::TempDir root;
    ScopeBases bases{root.path() + "/Documents", root.path() + "/data/dev.tolvek.app", root.path()};
    std::string db = LibraryCheck::databasePath(bases);

    void SetUp() override {
        fs::create_directories(bases.appData);
        fs::create_directories(LibraryCheck::meetingsRoot(bases));
    }

    // One seeded library for the suite; each case works on a copy of it.
    static inline tolvek::testing::TempDir* seeded = nullptr;

    static void SetUpTestSuite() {
        seeded = new tolvek::testing::TempDir();
        auto made =
            tolvek::testing::runProcess(testing::programPath("python3"), {tolvek::testing::sourceDir() + "/app/tests/seed-library.py",
                                                                          seeded->file("tolvek.db"), "--meetings", "12"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }

    static void TearDownTestSuite() {
        delete seeded;
        seeded = nullptr;
    }

    void seed() { fs::copy_file(seeded->file("tolvek.db"), db, fs::copy_options::overwrite_existing); }

    // Overwrites the middle page of a table with bytes that are no page.
    void overwritePageOf(const std::string& table) {
        std::vector<int64_t> pages = pagesOf(db, table);
        ASSERT_FALSE(pages.empty()) << table;
        std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((pages[pages.size() / 2] - 1) * 4096);
        for (int i = 0; i < 4096; ++i) file.put(static_cast<char>((i * 37 + 11) % 256));
    }

    void meetingFolder(const std::string& name, const std::string& file) {
        std::string folder = LibraryCheck::meetingsRoot(bases) + "/" + name;
        fs::create_directories(folder);
        std::ofstream(folder + "/" + file) << "x";
    }
};

TEST_F(LibraryCheckTest, ASoundLibraryIsOpened) {
    seed();
    EXPECT_EQ(LibraryCheck::inspectFiles(bases).state, LibraryCheck::FileState::present);
    EXPECT_EQ(LibraryCheck::damage(db), "");
    EXPECT_EQ(LibraryCheck::refusalFor(bases), "");
    for (const auto& entry : fs::directory_iterator(bases.appData)) EXPECT_EQ(entry.path().filename(), "tolvek.db");
}

// Sets or clears a file's immutable flag (root only, on file systems that have it).
bool setImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// A library the user cannot write is found before anything opens it: the start says so
// instead of a library that takes no meeting.
TEST_F(LibraryCheckTest, ALibraryTheUserCannotWriteIsNamedWithItsCause) {
    seed();

    // The owner's read-only modes, on the file or on a journal beside it (as another user when root).
    for (const std::string& file : {db, db + "-journal"}) {
        SCOPED_TRACE(file);
        if (file != db) std::ofstream(file) << "";
        int status = testing::asBoundUser(
            [&](uid_t user) {
                fs::permissions(root.path(), fs::perms::all);
                for (const std::string& path : {root.path() + "/data", bases.appData, db, file})
                    ASSERT_EQ(::chown(path.c_str(), user, static_cast<gid_t>(-1)), 0);
                ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
            },
            [&] {
                return LibraryCheck::writeFailure(bases) == "Tolvek's library file " + file + " cannot be written: Permission denied."
                           ? 0
                           : 1;
            });
        EXPECT_EQ(status, 0);
        ASSERT_EQ(::chown(db.c_str(), ::getuid(), static_cast<gid_t>(-1)), 0);
        fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
        if (file != db) fs::remove(file);
    }

    // A folder in the file's place.
    fs::remove(db);
    fs::create_directories(db);
    EXPECT_EQ(LibraryCheck::writeFailure(bases), "Tolvek's library file " + db + " cannot be written: Is a directory.");
    fs::remove(db);

    // An immutable file binds root too.
    seed();
    if (!setImmutable(db, true)) GTEST_SKIP() << "the immutable flag needs root and a file system that has it";
    std::string failure = LibraryCheck::writeFailure(bases);
    setImmutable(db, false);
    EXPECT_EQ(failure, "Tolvek's library file " + db + " cannot be written: Operation not permitted.");
}

// A home folder named on an older system: the pages would get its name with U+FFFD in place
// of those bytes, a folder that does not exist.
TEST(LibraryCheck, AFolderThePagesCannotNameIsNamedWithItsBytes) {
    struct Case {
        ScopeBases bases;
        std::string failure;
    };
    const Case cases[] = {
        {{"/home/jos\xE9/Documents", "/home/jos\xE9/.local/share/dev.tolvek.app", "/home/jos\xE9"},
         "Tolvek's documents folder /home/jos\\xE9/Documents is not named in UTF-8."},
        {{"/home/jos\xC3\xA9/Dokumente", "/data/\xFF/dev.tolvek.app", "/home/jos\xC3\xA9"},
         "Tolvek's data folder /data/\\xFF/dev.tolvek.app is not named in UTF-8."},
        {{"/home/jos\xC3\xA9/Dokumente", "/home/jos\xC3\xA9/.local/share/dev.tolvek.app", "/home/jos\xE9"}, ""},
    };
    for (const Case& item : cases) EXPECT_EQ(LibraryCheck::unnamedFolder(item.bases), item.failure);
}

TEST_F(LibraryCheckTest, ADamagedLibraryIsRefusedUntouchedWithOneCopyBesideIt) {
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"a transcript page", [this] { overwritePageOf("segments"); }},
        {"a search index page", [this] { overwritePageOf("segment_search_segments"); }},
        {"cut to half", [this] { fs::resize_file(db, fs::file_size(db) / 2); }},
        {"no database at all", [this] { std::ofstream(db, std::ios::trunc) << "these are not the bytes of a database"; }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(bases.appData);
        fs::create_directories(bases.appData);
        seed();
        item.damage();
        const std::string damaged = readFile(db);
        EXPECT_NE(LibraryCheck::damage(db), "");

        std::string refusal = LibraryCheck::refusalFor(bases);
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(bases.appData)) {
            if (entry.path().filename() != "tolvek.db") copies.push_back(entry.path());
        }
        ASSERT_EQ(copies.size(), 1u);
        const std::string copy = copies[0].string();
        EXPECT_EQ(copy.rfind(db + ".damaged-", 0), 0u) << copy;
        EXPECT_EQ(readFile(copy), damaged);
        EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(refusal.rfind("Tolvek's library is damaged: ", 0), 0u) << refusal;
        // No meeting folder exists here, so none is said to be intact.
        EXPECT_TRUE(refusal.ends_with(". Tolvek has not changed " + db + "; a copy of it is kept at " + copy + ".")) << refusal;

        // Starting again on the same damaged file keeps no second copy, and writes nothing.
        EXPECT_EQ(LibraryCheck::refusalFor(bases), refusal);
        EXPECT_EQ(std::distance(fs::directory_iterator(bases.appData), fs::directory_iterator()), 2);
        EXPECT_EQ(readFile(db), damaged);
    }
}

// The refusal says the meeting folders are intact only where there are some.
TEST_F(LibraryCheckTest, ARefusalSpeaksOfTheMeetingFoldersThatAreThere) {
    const std::string root = LibraryCheck::meetingsRoot(bases);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string said; // what follows the copy's sentence
    };
    const Case cases[] = {
        {"no meetings root", [&root] { fs::remove_all(root); }, ""},
        {"folders that hold no meeting",
         [this, &root] {
             fs::create_directories(root + "/empty folder");
             meetingFolder("notes", "other.md");
         },
         ""},
        {"one meeting", [this] { meetingFolder("2025-01-06 - Standup", "2025-01-06 - Standup.md"); },
         " Your meeting folder in " + root + " is intact."},
        {"two meetings",
         [this] {
             meetingFolder("2025-01-06 - Standup", "mic.flac");
             meetingFolder("2025-01-07 - Review", "transcript.json");
         },
         " Your meeting folders in " + root + " are intact."},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(bases.appData);
        fs::remove_all(root);
        fs::create_directories(bases.appData);
        fs::create_directories(root);
        seed();
        fs::resize_file(db, fs::file_size(db) / 2);
        item.arrange();
        const std::string refusal = LibraryCheck::refusalFor(bases);
        const std::string copied = "; a copy of it is kept at " + db + ".damaged-";
        const size_t copy = refusal.find(copied);
        ASSERT_NE(copy, std::string::npos) << refusal;
        const size_t end = refusal.find(". ", copy);
        EXPECT_EQ(end == std::string::npos ? "" : refusal.substr(end + 1), item.said) << refusal;
        EXPECT_TRUE(refusal.ends_with(".")) << refusal;
    }
}

// The check before the first read takes milliseconds however large the library: it finds
// what the first page would read damaged; damage in the transcripts is left to the whole
// check behind it.
TEST_F(LibraryCheckTest, TheCheckBeforeTheFirstReadFindsWhatThatReadWouldMeet) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool foundFirst;
    };
    const Case cases[] = {
        {"a meetings page", [this] { overwritePageOf("meetings"); }, true},
        {"the schema", [this] { overwritePageOf("sqlite_schema"); }, true},
        {"cut to half", [this] { fs::resize_file(db, fs::file_size(db) / 2); }, true},
        {"no database at all", [this] { std::ofstream(db, std::ios::trunc) << "these are not the bytes of a database"; }, true},
        {"a transcript page", [this] { overwritePageOf("segments"); }, false},
        {"a search index page", [this] { overwritePageOf("segment_search_segments"); }, false},
        {"a page of who speaks in which meeting", [this] { overwritePageOf("meeting_speakers"); }, false},
        {"a page of the list's speaker sets", [this] { overwritePageOf("meeting_attendees"); }, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        seed();
        EXPECT_EQ(LibraryCheck::damage(db, LibraryCheck::Scope::firstRead), "");
        item.damage();
        EXPECT_EQ(LibraryCheck::damage(db, LibraryCheck::Scope::firstRead) != "", item.foundFirst);
        EXPECT_NE(LibraryCheck::damage(db, LibraryCheck::Scope::whole), "");
    }
    seed();
    fs::resize_file(db, fs::file_size(db) - 4096);
    EXPECT_EQ(LibraryCheck::damage(db, LibraryCheck::Scope::firstRead).rfind("the file is shorter than its header says (", 0), 0u);
}

// A checkpoint killed after it wrote the first page: the header counts the pages that the
// write-ahead log still holds and the file does not yet. SQLite reads them from the log, so
// the library is sound and is opened; its log is kept with a copy. The log is beside the
// file, also when the library is a symbolic link to a file elsewhere.
TEST_F(LibraryCheckTest, ALibraryWhoseCheckpointWasCutShortIsSound) {
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "through a symbolic link" : "the file itself");
        fs::remove_all(bases.appData);
        fs::create_directories(bases.appData);
        const std::string file = linked ? root.path() + "/elsewhere/library.db" : db;
        fs::create_directories(fs::path(file).parent_path());
        fs::copy_file(seeded->file("tolvek.db"), file, fs::copy_options::overwrite_existing);
        if (linked) fs::create_symlink(file, db);
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
        sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        ASSERT_EQ(
            sqlite3_exec(handle,
                         "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                         "CREATE TABLE added (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                         "INSERT INTO added SELECT printf('%0400d', i) FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(handle);
        // What the checkpoint wrote first: the log's last copy of page 1.
        const std::string log = readFile(file + "-wal");
        ASSERT_GT(log.size(), 32u);
        const size_t pageSize = static_cast<uint8_t>(log[8]) << 24 | static_cast<uint8_t>(log[9]) << 16 |
                                static_cast<uint8_t>(log[10]) << 8 | static_cast<uint8_t>(log[11]);
        std::string first;
        for (size_t at = 32; at + 24 + pageSize <= log.size(); at += 24 + pageSize) {
            if (log.compare(at, 4, std::string("\0\0\0\1", 4)) == 0) first = log.substr(at + 24, pageSize);
        }
        ASSERT_EQ(first.size(), pageSize);
        const uintmax_t before = fs::file_size(file);
        std::fstream(file, std::ios::in | std::ios::out | std::ios::binary)
            .write(first.data(), static_cast<std::streamsize>(first.size()));
        ASSERT_EQ(fs::file_size(file), before);

        EXPECT_EQ(LibraryCheck::damage(db, LibraryCheck::Scope::firstRead), "");
        EXPECT_EQ(LibraryCheck::damage(db, LibraryCheck::Scope::whole), "");
        EXPECT_EQ(LibraryCheck::refusalFor(bases, LibraryCheck::Scope::firstRead), "");
        EXPECT_TRUE(readFile(LibraryCheck::keepCopy(db) + "-wal") == log) << "the copy keeps the log";
        ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(handle, "SELECT count(*) FROM added", -1, &count, nullptr);
        ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(count, 0), 500);
        sqlite3_finalize(count);
        sqlite3_close(handle);
    }
}

// A check that is cancelled (the application quits) says nothing about the file.
TEST_F(LibraryCheckTest, ACancelledCheckFindsNothing) {
    seed();
    overwritePageOf("segments");
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(LibraryCheck::damage(db, LibraryCheck::Scope::whole, &cancelled), "");
    EXPECT_EQ(LibraryCheck::refusalFor(bases, LibraryCheck::Scope::whole, &cancelled), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(bases.appData), fs::directory_iterator()), 1);
}

TEST_F(LibraryCheckTest, AMissingOrEmptyLibraryIsAFirstStartOnlyWithoutMeetingFolders) {
    using State = LibraryCheck::FileState;
    EXPECT_EQ(LibraryCheck::inspectFiles(bases).state, State::fresh);
    // Folders without a track, a transcript or their note are no meetings.
    fs::create_directories(LibraryCheck::meetingsRoot(bases) + "/empty folder");
    meetingFolder("notes", "other.md");
    EXPECT_EQ(LibraryCheck::inspectFiles(bases).state, State::fresh);
    std::ofstream(db).close();
    EXPECT_EQ(LibraryCheck::inspectFiles(bases).state, State::fresh);

    for (const auto& [name, file] : {std::pair{"2025-01-06 - Standup", "2025-01-06 - Standup.md"},
                                     std::pair{"2025-01-07 - Call", "mic.flac"}, std::pair{"2025-01-08 - Review", "transcript.json"}})
        meetingFolder(name, file);
    LibraryCheck::Files files = LibraryCheck::inspectFiles(bases);
    EXPECT_EQ(files.state, State::empty);
    EXPECT_EQ(files.meetingFolders, 3u);
    fs::remove(db);
    EXPECT_EQ(LibraryCheck::inspectFiles(bases).state, State::missing);
    // Neither is refused by the SQL service: the user has been asked at start-up.
    EXPECT_EQ(LibraryCheck::refusalFor(bases), "");
}

} // namespace
} // namespace tolvek::app
