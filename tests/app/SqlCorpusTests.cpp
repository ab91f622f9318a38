// The SQL corpus the pages' fake host runs too (tests/app/sql-corpus.json), here through
// the shell's bridge and SQL service on the system's SQLite.
#include "ServiceHarness.h"

#include "app/services/Services.h"
#include "app/services/sql/SqlDatabases.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tolvek::app {
namespace {

using nlohmann::json;

class SqlServiceTest : public ::testing::Test {
protected:
    testing::ServiceHarness harness;
    SqlDatabases databases;

    void SetUp() override { registerSqlCommands(harness.commands, databases); }

    std::string url(const std::string& name) const { return "sqlite:" + harness.bases().appData + "/" + name; }
};

TEST_F(SqlServiceTest, TheCorpusGivesTheSameResultsAsTheFakeHost)
{
    std::ifstream in(std::string(TOLVEK_SOURCE_DIR) + "/tests/app/sql-corpus.json");
    json corpus = json::parse(in);
    int index = 0;
    for (const json& item : corpus.at("cases")) {
        SCOPED_TRACE(item.at("name").get<std::string>());
        std::string db = url("corpus-" + std::to_string(index++) + ".db");
        ASSERT_TRUE(harness.call("main", "sql.load", {{"db", db}}).ok);
        for (const json& step : item.at("steps")) {
            SCOPED_TRACE(step.at("query").get<std::string>());
            json args = {{"db", db}, {"query", step.at("query")}};
            if (step.contains("values"))
                args["values"] = step["values"];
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

TEST_F(SqlServiceTest, EachWindowHasItsOwnConnection)
{
    std::string db = url("tolvek.db");
    ASSERT_EQ(harness.call("main", "sql.load", {{"db", db}}).value, db);
    EXPECT_TRUE(harness.call("main", "sql.execute", {{"db", db}, {"query", "CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"}}).ok);
    // The onboarding window has not loaded the database, and once it has, main's open
    // transaction is not its own: its write waits for main's lock and fails as locked.
    EXPECT_EQ(harness.call("onboarding", "sql.select", {{"db", db}, {"query", "SELECT 1"}}).text,
              "database " + db + " is not loaded");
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

} // namespace
} // namespace tolvek::app
