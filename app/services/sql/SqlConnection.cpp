#include "app/services/sql/SqlConnection.h"

#include "app/capabilities/Refusals.h"
#include "app/services/sql/SqlValues.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace tolvek::app {

using nlohmann::json;

namespace {

int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// unhex(X [, Y]): the bytes that the hexadecimal digits of X spell, digits in pairs;
// characters of Y may stand between pairs. NULL for anything else, or for a NULL argument.
void unhex(sqlite3_context* context, int count, sqlite3_value** arguments) {
    for (int i = 0; i < count; ++i) {
        if (sqlite3_value_type(arguments[i]) == SQLITE_NULL) return sqlite3_result_null(context);
    }
    const auto* text = sqlite3_value_text(arguments[0]);
    int length = sqlite3_value_bytes(arguments[0]);
    std::string ignore;
    if (count > 1) {
        const auto* extra = sqlite3_value_text(arguments[1]);
        ignore.assign(reinterpret_cast<const char*>(extra), static_cast<size_t>(sqlite3_value_bytes(arguments[1])));
    }
    std::string bytes;
    for (int i = 0; i < length;) {
        int high = hexDigit(text[i]);
        if (high < 0) {
            // A character (possibly several bytes long) that Y allows is skipped whole.
            int width = 1;
            while (i + width < length && (text[i + width] & 0xC0) == 0x80) ++width;
            std::string character(reinterpret_cast<const char*>(text + i), static_cast<size_t>(width));
            if (ignore.find(character) == std::string::npos) return sqlite3_result_null(context);
            i += width;
            continue;
        }
        int low = i + 1 < length ? hexDigit(text[i + 1]) : -1;
        if (low < 0) return sqlite3_result_null(context);
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    sqlite3_result_blob64(context, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

// True for "$" followed by digits only; `index` then holds the number.
bool positional(const char* name, size_t& index) {
    if (!name || name[0] != '$' || name[1] == '\0') return false;
    index = 0;
    for (const char* c = name + 1; *c; ++c) {
        if (*c < '0' || *c > '9' || index > 1'000'000) return false;
        index = index * 10 + static_cast<size_t>(*c - '0');
    }
    return true;
}

// The pages run SQL of their own making, so the connection allows nothing that reaches
// beyond the one database file or into the process: no other file attached (which is also
// how VACUUM INTO writes its copy), and no access to the full-text tokenizer pointers.
// Nor may it make the schema writable, with which ordinary SQL can corrupt the file (the
// defensive mode set on every connection keeps the other ways shut).
int authorize(void*, int action, const char* first, const char* second, const char*, const char*) {
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
    // A pragma's name comes first, a function's second.
    if (action == SQLITE_PRAGMA && first && sqlite3_stricmp(first, "writable_schema") == 0) return SQLITE_DENY;
    if (action == SQLITE_FUNCTION && second && sqlite3_stricmp(second, "fts3_tokenizer") == 0) return SQLITE_DENY;
    return SQLITE_OK;
}

struct Statement {
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

// SQLite would make a new file readable by everyone (its journals take the file's mode): a
// new database is made the user's alone first, and SQLite fills it. SQLite opens the name it
// resolves links to, making the file a dangling link points at; that name is taken from SQLite
// itself, and only a file not there yet is made, never through a link.
void makePrivateIfNew(const std::string& path) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs) return;
    std::vector<char> resolved(static_cast<size_t>(vfs->mxPathname) + 1, '\0');
    // SQLITE_OK_SYMLINK says links were followed.
    if ((vfs->xFullPathname(vfs, path.c_str(), static_cast<int>(resolved.size()), resolved.data()) & 0xff) != SQLITE_OK)
        return; // the opening says why
    int made = ::open(resolved.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (made >= 0) ::close(made);
}

} // namespace

void registerUnhex(sqlite3* db) {
    for (int arguments : {1, 2})
        sqlite3_create_function_v2(db, "unhex", arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, unhex,
                                   nullptr, nullptr, nullptr);
}

SqlConnection::SqlConnection(const std::string& path) {
    makePrivateIfNew(path);
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = sqliteErrorText(db_, rc, path);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw std::runtime_error(message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_set_authorizer(db_, authorize, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    if (sqlite3_libversion_number() < 3041000) registerUnhex(db_);
}

SqlConnection::~SqlConnection() { sqlite3_close_v2(db_); }

SqlConnection::Outcome SqlConnection::run(const std::string& text, const json& values, const std::string& command, bool writable) {
    if (!values.is_null() && !values.is_array())
        throw std::invalid_argument(Refusals::invalidArgument("values", command, "expected a list"));
    Outcome outcome;
    const bool inTransaction = sqlite3_get_autocommit(db_) == 0;
    const char* tail = text.c_str();
    const char* end = tail + text.size();
    while (tail < end) {
        Statement statement;
        const char* next = nullptr;
        int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &statement.handle, &next);
        if (rc != SQLITE_OK) throwSqliteError(db_, rc);
        tail = next;
        if (!statement.handle) continue; // only white space or a comment was left
        if (!writable && !sqlite3_stmt_readonly(statement.handle)) {
            if (!inTransaction && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw WriteHeld{};
        }
        int parameters = sqlite3_bind_parameter_count(statement.handle);
        for (int i = 1; i <= parameters; ++i) {
            size_t index = 0;
            if (!positional(sqlite3_bind_parameter_name(statement.handle, i), index) || index == 0) continue;
            const json& value = values.is_array() && index <= values.size() ? values[index - 1] : json();
            bindValue(db_, statement.handle, i, value, command);
        }
        int columns = sqlite3_column_count(statement.handle);
        sqlite3_int64 changesBefore = sqlite3_total_changes64(db_);
        std::string rows = "[";
        RowWriter writer(statement.handle);
        while ((rc = sqlite3_step(statement.handle)) == SQLITE_ROW) {
            if (rows.size() > 1) rows += ',';
            writer.append(rows);
        }
        rows += ']';
        if (rc != SQLITE_DONE) throwSqliteError(db_, rc);
        if (columns > 0) {
            outcome.rows = std::move(rows);
        } else {
            if (sqlite3_total_changes64(db_) != changesBefore) outcome.rowsAffected += sqlite3_changes64(db_);
            outcome.lastInsertId = sqlite3_last_insert_rowid(db_);
        }
    }
    return outcome;
}

} // namespace tolvek::app
