#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

struct sqlite3;

namespace tolvek::app {

// One connection to an SQLite database file. A text of several statements runs one
// statement after another on it; each statement binds the values it names as $1, $2, ...
// from the one value list (a value named but not given is NULL). Nothing from the page is
// ever put into the SQL text itself. The SQL cannot reach another file (ATTACH, DETACH and
// so VACUUM are refused) nor the full-text tokenizer function. Not thread-safe: one thread
// uses it at a time.
class SqlConnection {
public:
    struct Outcome {
        std::string rows = "[]";  // as JSON text: of the last statement that returns rows
        int64_t rowsAffected = 0; // summed over the statements that change rows
        int64_t lastInsertId = 0; // after the last statement that returns no rows
    };

    // Opens (creating when missing). Throws std::runtime_error "(code: N) <SQLite's text>".
    explicit SqlConnection(const std::string& path);
    ~SqlConnection();
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;

    // Thrown by `run` with `writable` false at the first statement that would write: the
    // statements before it only read, and a transaction the call began is rolled back, so
    // the whole call can run again once writes are allowed.
    struct WriteHeld {};

    // Values: null, booleans (as 0 and 1), numbers (whole ones as integers) and strings.
    // Rows come back as JSON text (RowWriter of SqlValues.h): BLOBs as arrays of byte values. Throws
    // std::runtime_error "(code: N) <SQLite's text>" where SQLite fails (earlier statements
    // of the text stay done), or the invalid-arguments text for a value of another kind
    // (`command` names the call in it).
    Outcome run(const std::string& text, const nlohmann::json& values, const std::string& command, bool writable = true);

    // For code that prepares statements of its own on this connection (the pages' Node
    // addon), with the conversions of SqlValues.h.
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// SQLite before 3.41 has no unhex(); this one behaves as the built-in one.
void registerUnhex(sqlite3* db);

} // namespace tolvek::app
