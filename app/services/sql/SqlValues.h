#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvek::app {

// How the SQL service turns call values into bound parameters, rows into answers and
// SQLite's failures into error texts. Shared by SqlConnection and by code that prepares
// statements of its own on a connection (the pages' Node addon, app/node), so both answer
// alike.

// "(code: N) <SQLite's text>" for the connection's last failure, or for result code `code`
// alone where there is no connection. A lock held elsewhere, a file or journal that cannot be
// opened, a full disk and an I/O fault also name `file` and the cause after SQLite's text.
std::string sqliteErrorText(sqlite3* db, int code, const std::string& file);

// Throws std::runtime_error with that text for the connection's own file.
[[noreturn]] void throwSqliteError(sqlite3* db, int code);

// Binds null, a boolean (as 0 or 1), a number (a whole one as an integer) or a string to
// parameter `index`. Throws std::invalid_argument, the invalid-arguments text naming
// `command`, for a value of another kind.
void bindValue(sqlite3* db, sqlite3_stmt* statement, int index, const nlohmann::json& value, const std::string& command);

// Writes a statement's rows as JSON text, as answers carry them: each row an object by
// column name (keys in json's order, a repeated name keeping its last column's value),
// BLOBs as arrays of byte values, bytes that are no UTF-8 replaced. Written straight
// rather than through one json object a row, whose building and tearing down cost large
// results most of their time; the columns are looked up once a statement.
class RowWriter {
public:
    explicit RowWriter(sqlite3_stmt* statement);
    // Appends the statement's current row as a JSON object to `out`.
    void append(std::string& out) const;

private:
    struct Field {
        std::string prefix; // ',' (but for the first) and the escaped key with its ':'
        int column;
    };
    sqlite3_stmt* statement_;
    std::vector<Field> fields_;
};

} // namespace tolvek::app
