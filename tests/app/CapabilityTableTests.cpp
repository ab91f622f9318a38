/*
 * Checks the verdicts of the embedded access rules, first row by row from a table and then as
 * grants and links change what a path may reach. The fixture chains a temporary folder, a table
 * over it and a context built from the table's bases. Grants change the context's checker in
 * place, so the order of grants and checks within a test matters.
 */
#include "CapabilityTable.h"

#include "app/AppContext.h"
#include "app/capabilities/ScopeMatcher.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvek::app {
namespace {

using nlohmann::json;
using testing::CapabilityTable;

class CapabilityTableTest : public ::testing::Test {
protected:
    tolvek::testing::TempDir root;
    // Members are built in declaration order: the table needs the folder's path, and the context
    // below needs the table's bases.
    CapabilityTable table{root.path()};
    // The rules as the program embeds them.
    std::unique_ptr<AppContext> context = AppContext::fromEmbedded(table.bases());
};

TEST_F(CapabilityTableTest, EveryRowGetsItsVerdict) {
    ASSERT_GT(table.cases().size(), 0u);
    for (const testing::CapabilityCase& item : table.cases()) {
        SCOPED_TRACE(item.name + ": " + item.window + " " + item.command + " " + item.args.dump());
        CheckResult result = context->checker->check(item.window, item.command, item.args);
        // A refused row must also resolve to an empty object, so no path comes back with a
        // refusal.
        if (item.refusal) {
            EXPECT_EQ(result.refusal.value_or("(allowed)"), *item.refusal);
            EXPECT_EQ(result.resolved, json::object());
        } else {
            EXPECT_EQ(result.refusal.value_or("(allowed)"), "(allowed)");
            // An allowed row without a resolved value is held to its verdict only.
            if (item.resolved) {
                EXPECT_EQ(result.resolved, *item.resolved);
            }
        }
    }
}

TEST_F(CapabilityTableTest, GlobPatterns) {
    for (const json& row : table.globs()) {
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(ScopeMatcher::matchesPath(row.at("pattern").get<std::string>(), row.at("path").get<std::string>()),
                  row.at("matches").get<bool>());
    }
}

TEST_F(CapabilityTableTest, APickedFolderJoinsTheFileScopeOfEveryWriter) {
    std::string picked = table.bases().home + "/Exports [*]";
    std::filesystem::create_directories(picked);
    std::string note = picked + "/meeting.md";
    std::string sibling = table.bases().home + "/Exports [x]/meeting.md";
    CapabilityChecker& checker = *context->checker;
    // Refused before the grant, which shows that the later permission comes from the grant alone.
    EXPECT_EQ(checker.check("widget", "fs.writeTextFile", {{"path", note}}).refusal.value_or(""), "forbidden path: " + note);

    checker.grantPath(picked, true);
    for (const char* window : {"main", "widget"})
        EXPECT_TRUE(checker.check(window, "fs.writeTextFile", {{"path", note}}).allowed()) << window;
    // The folder's name is taken literally, not as a pattern.
    EXPECT_FALSE(checker.check("main", "fs.writeTextFile", {{"path", sibling}}).allowed());
    // A picked file is that file only.
    std::string file = table.bases().home + "/words.txt";
    checker.grantPath(file, false);
    EXPECT_TRUE(checker.check("main", "fs.readTextFile", {{"path", file}}).allowed());
    // A grant that covered whatever lies below the path would let this one through.
    EXPECT_FALSE(checker.check("main", "fs.readTextFile", {{"path", file + "/x"}}).allowed());
    // The open scope does not grow with it.
    EXPECT_FALSE(checker.check("main", "opener.openPath", {{"path", note}}).allowed());
}

TEST_F(CapabilityTableTest, ScopeFoldersThatAreLinksStillMatch) {
    // Users who keep their meetings elsewhere link the folder in.
    std::string elsewhere = table.bases().home + "/disk/Tolvek";
    std::filesystem::create_directories(elsewhere);
    // The plain folder has to go first, because a link cannot be created over an existing name.
    std::filesystem::remove_all(table.bases().document + "/Tolvek");
    std::filesystem::create_symlink(elsewhere, table.bases().document + "/Tolvek");
    CheckResult result = context->checker->check("main", "fs.writeTextFile", {{"path", table.bases().document + "/Tolvek/a.md"}});
    ASSERT_TRUE(result.allowed()) << *result.refusal;
    // The resolved path names the link's target, although a.md does not exist yet.
    EXPECT_EQ(result.resolved["paths"]["path"], elsewhere + "/a.md");
}

} // namespace
} // namespace tolvek::app
