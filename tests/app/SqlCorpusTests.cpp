// The SQL corpus the pages' fake host runs too (tests/app/sql-corpus.json), here through
// the shell's bridge and SQL service on the system's SQLite.
#include "ServiceHarness.h"

#include "app/services/Services.h"
#include "app/services/sql/SqlDatabases.h"
#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <sqlite3.h>
#include <fstream>

namespace tolvek::app {
namespace {

using nlohmann::json;

class SqlServiceTest : public ::testing::Test {
protected:
    testing::ServiceHarness harness;
    SqlDatabases databases;

    void SetUp() override {
        registerSqlCommands(harness.commands, databases);
        std::set<std::string> files{file("tolvek.db")};
        for (int i = 0; i < 100; ++i) files.insert(file("corpus-" + std::to_string(i) + ".db"));
        databases.allow(files);
    }

    std::string file(const std::string& name) const { return harness.bases().appData + "/" + name; }
    std::string url(const std::string& name) const { return "sqlite:" + file(name); }
};

TEST_F(SqlServiceTest, TheCorpusGivesTheSameResultsAsTheFakeHost) {
    std::ifstream in(tolvek::testing::sourceDir() + "/tests/app/sql-corpus.json");
    json corpus = json::parse(in);
    int index = 0;
    for (const json& item : corpus.at("cases")) {
        SCOPED_TRACE(item.at("name").get<std::string>());
        std::string db = url("corpus-" + std::to_string(index++) + ".db");
        ASSERT_TRUE(harness.call("main", "sql.load", {{"db", db}}).ok);
        for (const json& step : item.at("steps")) {
            SCOPED_TRACE(step.at("query").get<std::string>());
            json args = {{"db", db}, {"query", step.at("query")}};
            if (step.contains("values")) args["values"] = step["values"];
            testing::Answer answer = harness.call("main", "sql." + step.at("call").get<std::string>(), args);
            if (step.contains("error")) {
                EXPECT_FALSE(answer.ok) << answer.value;
                EXPECT_EQ(answer.text, step["error"].get<std::string>());
            } else {
                EXPECT_TRUE(answer.ok) << answer.text;
                EXPECT_EQ(answer.value, step.at("result"));
            }
        }
    }
}

TEST_F(SqlServiceTest, EachWindowHasItsOwnConnection) {
    std::string db = url("tolvek.db");
    ASSERT_EQ(harness.call("main", "sql.load", {{"db", db}}).value, db);
    EXPECT_TRUE(
        harness.call("main", "sql.execute", {{"db", db}, {"query", "CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"}})
            .ok);
    // The onboarding window has not loaded the database, and once it has, main's open
    // transaction is not its own: its write waits for main's lock and fails as locked.
    EXPECT_EQ(harness.call("onboarding", "sql.select", {{"db", db}, {"query", "SELECT 1"}}).text, "database " + db + " is not loaded");
    ASSERT_TRUE(harness.call("onboarding", "sql.load", {{"db", db}}).ok);
    EXPECT_EQ(harness.call("onboarding", "sql.select", {{"db", db}, {"query", "SELECT count(*) AS n FROM t"}}).value,
              json::parse(R"([{"n": 0}])"));
    EXPECT_TRUE(harness.call("main", "sql.execute", {{"db", db}, {"query", "COMMIT"}}).ok);
    EXPECT_EQ(harness.call("onboarding", "sql.select", {{"db", db}, {"query", "SELECT count(*) AS n FROM t"}}).value,
              json::parse(R"([{"n": 1}])"));

    // A page that is gone leaves no open transaction behind.
    EXPECT_TRUE(harness.call("main", "sql.execute", {{"db", db}, {"query", "BEGIN IMMEDIATE; INSERT INTO t VALUES (2);"}}).ok);
    databases.closeWindow("main");
    EXPECT_TRUE(harness.call("onboarding", "sql.execute", {{"db", db}, {"query", "INSERT INTO t VALUES (3)"}}).ok);
    EXPECT_EQ(harness.call("onboarding", "sql.select", {{"db", db}, {"query", "SELECT group_concat(x) AS xs FROM t"}}).value,
              json::parse(R"([{"xs": "1,3"}])"));
    EXPECT_EQ(harness.call("main", "sql.load", {{"db", "mysql://elsewhere"}}).text, "not a database URL: mysql://elsewhere");
}

// A library that cannot be written is said so in words, with the file, never in SQLite's.
TEST_F(SqlServiceTest, AWriteToALibraryThatCannotBeWrittenSaysSoInWords) {
    std::string db = url("tolvek.db");
    ASSERT_TRUE(harness.call("main", "sql.load", {{"db", db}}).ok);
    ASSERT_TRUE(harness.call("main", "sql.execute", {{"db", db}, {"query", "CREATE TABLE t (x); PRAGMA query_only = ON;"}}).ok);
    testing::Answer answer = harness.call("main", "sql.execute", {{"db", db}, {"query", "INSERT INTO t VALUES (1)"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Tolvek's library " + file("tolvek.db") +
                               " cannot be written (the file or its folder is read-only for you); nothing was changed.");
    EXPECT_TRUE(harness.call("main", "sql.select", {{"db", db}, {"query", "SELECT count(*) AS n FROM t"}}).ok);
}

// A library held by another program (the sqlite3 tool inside a transaction), or one that
// cannot be opened, is named with the cause after SQLite's words, which tell a lock.
TEST_F(SqlServiceTest, ALibraryHeldOrUnopenableIsNamedWithTheCause) {
    std::string db = url("tolvek.db");
    ASSERT_TRUE(harness.call("main", "sql.load", {{"db", db}}).ok);
    ASSERT_TRUE(harness.call("main", "sql.execute", {{"db", db}, {"query", "CREATE TABLE t (x)"}}).ok);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file("tolvek.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::Answer held =
        harness.call("main", "sql.execute", {{"db", db}, {"query", "PRAGMA busy_timeout = 0; INSERT INTO t VALUES (2);"}});
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_FALSE(held.ok);
    EXPECT_EQ(held.text, "(code: 5) database is locked: Tolvek's library " + file("tolvek.db") +
                             " is held by another program or window that is writing to it");

    // A folder in the library's place.
    databases.closeWindow("main");
    std::filesystem::remove(file("tolvek.db"));
    std::filesystem::create_directory(file("tolvek.db"));
    testing::Answer unopened = harness.call("main", "sql.load", {{"db", db}});
    EXPECT_FALSE(unopened.ok);
    EXPECT_EQ(unopened.text, "(code: 14) unable to open database file: Tolvek's library " + file("tolvek.db") +
                                 " or a journal beside it cannot be opened");
}

// A page that means harm: it may open no file but the library, and its SQL reaches no other
// file (ATTACH, VACUUM INTO) and not the process (the FTS3 tokenizer function hands out and
// takes native pointers: with it a page could make the shell jump to an address it chose).
TEST_F(SqlServiceTest, AHostilePageOpensNothingButTheLibraryAndItsSqlStaysInIt) {
    databases.allow({file("tolvek.db")});
    const std::string elsewhere = harness.root.path() + "/copy-of-library.db";
    for (const std::string& target : {elsewhere, file("other.db"), file("corpus-0.db"), file("../tolvek.db"), file("sub/../tolvek.db"),
                                      "file:" + file("tolvek.db"), std::string("tolvek.db")}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(harness.call("main", "sql.load", {{"db", "sqlite:" + target}}).text, "forbidden path: " + target);
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    EXPECT_FALSE(std::filesystem::exists(file("other.db")));

    const std::string db = url("tolvek.db");
    ASSERT_TRUE(harness.call("main", "sql.load", {{"db", db}}).ok);
    ASSERT_TRUE(harness.call("main", "sql.execute", {{"db", db}, {"query", "CREATE TABLE t (x); INSERT INTO t VALUES (1)"}}).ok);
    struct Case {
        std::string query;
        json values;
        std::string error;
    };
    const Case cases[] = {
        {"ATTACH $1 AS copy", json::array({elsewhere}), "(code: 23) not authorized"},
        {"VACUUM INTO $1", json::array({elsewhere}), "(code: 23) authorization denied"},
        {"VACUUM", json::array(), "(code: 23) authorization denied"},
        {"DETACH main", json::array(), "(code: 23) not authorized"},
        {"SELECT fts3_tokenizer('simple')", json::array(), "(code: 1) not authorized to use function: fts3_tokenizer"},
        {"SELECT fts3_tokenizer('evil', X'4141414141414141')", json::array(),
         "(code: 1) not authorized to use function: fts3_tokenizer"},
        {"CREATE VIRTUAL TABLE evil USING fts3(tokenize=evil)", json::array(), "(code: 1) unknown tokenizer: evil"},
        {"INSERT INTO t VALUES (2); ATTACH $1 AS copy", json::array({elsewhere}), "(code: 23) not authorized"},
        // A writable schema lets ordinary SQL rewrite sqlite_schema, and so corrupt the file.
        {"PRAGMA writable_schema = ON", json::array(), "(code: 23) not authorized"},
        {"PRAGMA main.writable_schema = 1", json::array(), "(code: 23) not authorized"},
        {"PRAGMA writable_schema = RESET", json::array(), "(code: 23) not authorized"},
        {"PRAGMA writable_schema", json::array(), "(code: 23) not authorized"},
        {"INSERT INTO t VALUES (3); PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'x' WHERE name = 't'", json::array(),
         "(code: 23) not authorized"},
        // The full-text index's own tables, written behind its back.
        {"CREATE VIRTUAL TABLE found USING fts4(text); DELETE FROM found_segdir", json::array(),
         "(code: 1) table found_segdir may not be modified"},
        {"UPDATE sqlite_schema SET sql = 'x' WHERE name = 't'", json::array(), "(code: 1) table sqlite_master may not be modified"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.query);
        testing::Answer answer = harness.call("main", "sql.execute", {{"db", db}, {"query", item.query}, {"values", item.values}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, item.error);
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    EXPECT_EQ(harness.call("main", "sql.select", {{"db", db}, {"query", "SELECT group_concat(x) AS xs FROM t"}}).value,
              json::parse(R"([{"xs": "1,2,3"}])"));
    // The schema stays as it was, and sound.
    EXPECT_EQ(harness.call("main", "sql.select", {{"db", db}, {"query", "SELECT sql FROM sqlite_schema WHERE name = 't'"}}).value,
              json::parse(R"j([{"sql": "CREATE TABLE t (x)"}])j"));
    EXPECT_EQ(harness.call("main", "sql.select", {{"db", db}, {"query", "PRAGMA quick_check"}}).value,
              json::parse(R"([{"quick_check": "ok"}])"));
}

// The library holds what was said in every meeting: SQLite would make it, and its journals,
// readable by every user of the machine.
TEST_F(SqlServiceTest, ANewLibraryAndItsJournalsAreTheUsersAlone) {
    std::filesystem::create_directories(harness.bases().appData);
    mode_t before = ::umask(022);
    const std::string db = url("tolvek.db");
    ASSERT_TRUE(harness.call("main", "sql.load", {{"db", db}}).ok);
    ASSERT_TRUE(harness
                    .call("main", "sql.execute",
                          {{"db", db}, {"query", "PRAGMA journal_mode = WAL; CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1)"}})
                    .ok);
    auto mode = [](const std::string& path) { return std::filesystem::status(path).permissions() & std::filesystem::perms::all; };
    const auto own = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    for (const char* name : {"tolvek.db", "tolvek.db-wal", "tolvek.db-shm"}) EXPECT_EQ(mode(file(name)), own) << name;
    ASSERT_TRUE(harness
                    .call("main", "sql.execute",
                          {{"db", db}, {"query", "COMMIT; PRAGMA journal_mode = DELETE; BEGIN; INSERT INTO t VALUES (2)"}})
                    .ok);
    EXPECT_EQ(mode(file("tolvek.db-journal")), own);
    ASSERT_TRUE(harness.call("main", "sql.execute", {{"db", db}, {"query", "COMMIT"}}).ok);
    ::umask(before);
}

// The library may be a link to a file elsewhere (another disk, say). SQLite follows a link
// whose file is not there yet and makes that file, and its journals beside it: they are the
// user's alone too. A link to an existing library opens that library, its mode left as the
// user set it.
TEST_F(SqlServiceTest, ANewLibraryMadeThroughALinkIsTheUsersAlone) {
    namespace fs = std::filesystem;
    const fs::path elsewhere = fs::path(harness.bases().appData).parent_path() / "elsewhere";
    struct Case {
        const char* name;
        std::string link;    // what the library's link holds
        std::string further; // what elsewhere/current.db holds, when it is a link too
    };
    const Case cases[] = {
        {"an absolute link", (elsewhere / "0/library.db").string(), ""},
        {"a relative link", "../elsewhere/1/library.db", ""},
        {"a link to a link", (elsewhere / "2/current.db").string(), "library.db"},
    };
    // As ls shows it: "600".
    auto mode = [](const fs::path& path) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) return std::string("missing");
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(status.st_mode & 07777));
        return std::string(octal);
    };
    std::set<std::string> allowed;
    for (size_t i = 0; i <= std::size(cases); ++i) allowed.insert(file("linked-" + std::to_string(i) + ".db"));
    databases.allow(allowed);
    fs::create_directories(harness.bases().appData);
    const mode_t before = ::umask(022);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& item = cases[i];
        SCOPED_TRACE(item.name);
        const fs::path folder = elsewhere / std::to_string(i);
        const std::string name = "linked-" + std::to_string(i) + ".db";
        fs::create_directories(folder);
        fs::create_symlink(item.link, file(name));
        if (!item.further.empty()) fs::create_symlink(item.further, folder / "current.db");
        const fs::path target = folder / "library.db";
        const std::string db = url(name);
        ASSERT_TRUE(harness.call("main", "sql.load", {{"db", db}}).ok);
        ASSERT_TRUE(
            harness
                .call("main", "sql.execute",
                      {{"db", db}, {"query", "PRAGMA journal_mode = WAL; CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1)"}})
                .ok);
        for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(target.string() + suffix), "600") << suffix;
        ASSERT_TRUE(harness
                        .call("main", "sql.execute",
                              {{"db", db}, {"query", "COMMIT; PRAGMA journal_mode = DELETE; BEGIN; INSERT INTO t VALUES (2)"}})
                        .ok);
        EXPECT_EQ(mode(target.string() + "-journal"), "600");
        ASSERT_TRUE(harness.call("main", "sql.execute", {{"db", db}, {"query", "COMMIT"}}).ok);
        // The links are left as they were.
        EXPECT_TRUE(fs::is_symlink(file(name)));
        if (!item.further.empty()) {
            EXPECT_TRUE(fs::is_symlink(folder / "current.db"));
        }
        EXPECT_EQ(harness.call("main", "sql.select", {{"db", db}, {"query", "SELECT group_concat(x) AS xs FROM t"}}).value,
                  json::parse(R"([{"xs": "1,2"}])"));
    }
    // An existing library of the user's, readable by others as the user chose.
    const fs::path existing = elsewhere / "existing.db";
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(existing.c_str(), &handle), SQLITE_OK);
    sqlite3_exec(handle, "CREATE TABLE t (x); INSERT INTO t VALUES ('kept')", nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    ASSERT_EQ(mode(existing), "644");
    const std::string name = "linked-" + std::to_string(std::size(cases)) + ".db";
    fs::create_symlink(existing, file(name));
    ASSERT_TRUE(harness.call("main", "sql.load", {{"db", url(name)}}).ok);
    EXPECT_EQ(harness.call("main", "sql.select", {{"db", url(name)}, {"query", "SELECT x FROM t"}}).value,
              json::parse(R"([{"x": "kept"}])"));
    EXPECT_EQ(mode(existing), "644");
    EXPECT_TRUE(fs::is_symlink(file(name)));
    ::umask(before);
}

TEST_F(SqlServiceTest, ALibraryRefusedByItsCheckIsNeverOpened) {
    const std::string library = file("tolvek.db");
    std::filesystem::create_directories(harness.bases().appData);
    { std::ofstream(library) << "not a database"; }
    databases.allow({library});
    databases.checkBeforeOpening(library, [] { return std::string("Tolvek's library is damaged: file is not a database."); });
    for (const char* window : {"main", "onboarding"}) {
        EXPECT_EQ(harness.call(window, "sql.load", {{"db", "sqlite:" + library}}).text,
                  "Tolvek's library is damaged: file is not a database.");
    }
    std::ifstream in(library);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a database");
}

// The calls a page makes while the whole library is still being checked: reads at once,
// and nothing written until the check has passed, the writes then in the order sent.
class HeldWritesTest : public SqlServiceTest {
protected:
    std::mutex mutex;
    std::vector<std::string> answers; // "<name> ok <json>" or "<name> error <text>", in the order given
    std::promise<std::string> verdict;
    std::shared_future<std::string> checked = verdict.get_future().share();
    std::vector<std::string> refusals;
    std::string library = file("tolvek.db");

    void SetUp() override {
        SqlServiceTest::SetUp();
        std::filesystem::create_directories(harness.bases().appData);
        sqlite3* db = nullptr;
        sqlite3_open(library.c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        databases.onRefused([this](const std::string& file, const std::string& refusal) {
            std::lock_guard lock(mutex);
            refusals.push_back(file + ": " + refusal);
        });
        databases.checkBeforeOpening(
            library, [] { return std::string(); },
            [this](const std::atomic<bool>& cancelled) {
                while (checked.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
                    if (cancelled) return std::string();
                return checked.get();
            });
    }

    void send(const std::string& name, const std::string& query, bool select) {
        CallReply reply([this, name](bool ok, const std::string& text) {
            std::lock_guard lock(mutex);
            answers.push_back(name + (ok ? " ok " : " error ") + text);
        });
        databases.run("main", "sqlite:" + library, query, json::array(), select ? "sql.select" : "sql.execute", select, reply);
    }
    std::vector<std::string> answered() {
        std::lock_guard lock(mutex);
        return answers;
    }
    bool answeredCount(size_t count) {
        return testing::spinUntil([&] { return answered().size() >= count; }, std::chrono::seconds(30));
    }
    std::string contents() {
        std::ifstream in(library, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(HeldWritesTest, WritesWaitForTheWholeCheckWhileReadsAreAnswered) {
    ASSERT_TRUE(harness.call("main", "sql.load", {{"db", "sqlite:" + library}}).ok);
    const std::string before = contents();
    send("read", "SELECT count(*) AS n FROM t", true);
    ASSERT_TRUE(answeredCount(1));
    send("insert", "PRAGMA busy_timeout = 5000; BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT", false);
    send("writing select", "INSERT INTO t VALUES (3) RETURNING x", true);
    send("read meanwhile", "SELECT group_concat(x) AS xs FROM t", true);
    // The read sent after the writes is answered while they wait, and the file is as it was.
    ASSERT_TRUE(answeredCount(2));
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(answered(), (std::vector<std::string>{"read ok [{\"n\":1}]", "read meanwhile ok [{\"xs\":\"1\"}]"}));
    EXPECT_EQ(contents(), before);

    verdict.set_value("");
    ASSERT_TRUE(answeredCount(4));
    EXPECT_EQ(answered(),
              (std::vector<std::string>{"read ok [{\"n\":1}]", "read meanwhile ok [{\"xs\":\"1\"}]",
                                        "insert ok {\"lastInsertId\":2,\"rowsAffected\":1}", "writing select ok [{\"x\":3}]"}));
    send("read after", "SELECT group_concat(x) AS xs FROM t", true);
    ASSERT_TRUE(answeredCount(5));
    EXPECT_EQ(answered().back(), "read after ok [{\"xs\":\"1,2,3\"}]");
    EXPECT_TRUE(refusals.empty());
}

TEST_F(HeldWritesTest, ALibraryTheWholeCheckFindsDamagedIsNeverWritten) {
    ASSERT_TRUE(harness.call("main", "sql.load", {{"db", "sqlite:" + library}}).ok);
    const std::string before = contents();
    send("read", "SELECT count(*) AS n FROM t", true);
    send("insert", "INSERT INTO t VALUES (2)", false);
    send("update", "UPDATE t SET x = 3", false);
    ASSERT_TRUE(answeredCount(1));

    const std::string refusal = "Tolvek's library is damaged: database disk image is malformed.";
    verdict.set_value(refusal);
    ASSERT_TRUE(answeredCount(3));
    EXPECT_EQ(answered(), (std::vector<std::string>{"read ok [{\"n\":1}]", "insert error " + refusal, "update error " + refusal}));
    EXPECT_EQ(refusals, std::vector<std::string>{library + ": " + refusal});
    // Every later call and load is refused with the same words, and the file stays as it was.
    EXPECT_EQ(harness.call("main", "sql.select", {{"db", "sqlite:" + library}, {"query", "SELECT 1"}}).text, refusal);
    EXPECT_EQ(harness.call("onboarding", "sql.load", {{"db", "sqlite:" + library}}).text, refusal);
    EXPECT_EQ(contents(), before);
}

} // namespace
} // namespace tolvek::app
