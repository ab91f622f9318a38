// Rows written as JSON text by the SQL service: the same text json::dump writes for the
// same values, whatever bytes a text cell holds.
#include "app/services/sql/SqlValues.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace tolvek::app {
namespace {

using nlohmann::json;

// Runs one-row SELECT statements on an in-memory SQLite database and compares the JSON text that
// RowWriter appends with nlohmann's dump of an equal object. Each test gets a database of its own
// from SetUp, sends a query and a text through written(), and builds the expected object by hand.
// The expected dump replaces invalid UTF-8 instead of throwing, so malformed cells have a defined
// result to match.
class RowWriterTest : public ::testing::Test {
protected:
    sqlite3* db = nullptr;
    void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
    void TearDown() override { sqlite3_close(db); }

    // The one row of `sql` with `text` bound to $1 as raw bytes, as the writer writes it.
    std::string written(const std::string& sql, const std::string& text) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        // The explicit length keeps a NUL inside the text: "before\0after" is bound as 12 bytes,
        // where a length of -1 would stop after 6.
        sqlite3_bind_text(statement, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
        std::string out;
        // The writer reads the current row, so it has to run between the step that yields the row
        // and the finalize that ends it.
        RowWriter(statement).append(out);
        sqlite3_finalize(statement);
        return out;
    }
};

TEST_F(RowWriterTest, TextCellsAreWrittenAsJsonDumpWritesThem) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"plain", "Can we get legal to look at the new terms?"},
        {"quotes and backslashes", R"([{"w":"say \"hi\"","s":0.5}] C:\path\)"},
        {"control characters", std::string("a\b\f\n\r\t\x01\x1f\x7f z", 12)},
        {"a NUL byte inside", std::string("before\0after", 12)},
        {"two, three and four byte characters", "café — 会议 🎙"},
        {"a lone continuation byte", "ab\x80"
                                     "cd"},
        {"a truncated sequence at the end", "ab\xE2\x82"},
        {"a truncated sequence before ASCII", "\xE2\x82z"},
        {"an overlong form", "\xC0\xAF and \xE0\x80\xAF"},
        {"an encoded surrogate", "\xED\xA0\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"Latin-1 bytes", "Jos\xE9 M\xFCller"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        json expected = {{"text", text}};
        EXPECT_EQ(written("SELECT $1 AS text", text), expected.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

TEST_F(RowWriterTest, OtherCellsAndColumnOrderFollowJson) {
    std::string out =
        written("SELECT -9223372036854775807 - 1 AS b, 0.1 AS a, NULL AS c, x'00ff' AS d, 42 AS e, 1e308 * 10 AS f, $1 AS a", "last");
    // The object sorts its keys and the later of the two "a" columns wins, so "a" comes first with
    // "last", not 0.1. The blob becomes an array of byte values, and the overflow to infinity is
    // dumped as null.
    json expected = {{"b", INT64_MIN}, {"a", "last"}, {"c", nullptr}, {"d", {0, 255}}, {"e", 42}, {"f", INFINITY}};
    EXPECT_EQ(out, expected.dump(-1, ' ', false, json::error_handler_t::replace));
}

} // namespace
} // namespace tolvek::app
