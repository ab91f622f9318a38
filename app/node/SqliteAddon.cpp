// The shell's SQL code (app/services/sql) for the pages' tests under Node. Two ways in:
//  - open / execute / select / close: the SQL service's own connection (SqlConnection),
//    so the fake host answers with the shell's rows, counts and error texts:
//    open(path) -> database; execute(database, query, values) -> {rowsAffected,
//    lastInsertId}; select(database, query, values) -> rows; close(database).
//  - prepare / run / all / get: one statement prepared once and run many times, bound as
//    the tests' direct handle on a library file wants (app/ui/test/sqlite/Database.ts):
//    "?" and "?NNN" from a list, "@name", ":name" and "$name" from an object, byte arrays
//    as BLOBs. prepare(database, sql) -> statement, whose `reader` tells whether it
//    returns rows; run(statement, list, object) -> {changes, lastInsertRowid};
//    all(statement, list, object) -> rows; get(statement, list, object) -> the first row
//    or undefined.
// Rows are as the shell answers them (BLOBs as arrays of byte values). Databases and
// statements are objects tagged with their kind; closing a database ends its statements.

#include "app/node/NodeValues.h"
#include "app/services/sql/SqlConnection.h"
#include "app/services/sql/SqlValues.h"

#include <sqlite3.h>

#include <memory>
#include <set>

namespace tolvek::node {
namespace {

using nlohmann::json;

struct Statement;

struct Database {
    std::unique_ptr<app::SqlConnection> connection; // null once closed
    std::set<Statement*> statements;                // not finalized yet
};

struct Statement {
    std::shared_ptr<Database> database;
    sqlite3_stmt* handle = nullptr; // null once finalized

    ~Statement() { finalize(); }
    void finalize() {
        if (!handle) return;
        sqlite3_finalize(handle);
        handle = nullptr;
        database->statements.erase(this);
    }
};

using DatabaseRef = std::shared_ptr<Database>; // statements keep their database alive

constexpr napi_type_tag databaseTag{0x1f0b6a5e3c2d4e71, 0x9a8b7c6d5e4f3a21};
constexpr napi_type_tag statementTag{0x2e1c7b6f4d3e5f82, 0x8b9c6d7e4f5a2b32};

const char* const closedText = "the database connection is closed";

template <typename T>
void deleteNative(napi_env, void* data, void*) {
    delete static_cast<T*>(data);
}

template <typename T>
napi_value wrap(napi_env env, std::unique_ptr<T> native, const napi_type_tag& tag) {
    napi_value object;
    check(env, napi_create_object(env, &object));
    check(env, napi_type_tag_object(env, object, &tag));
    check(env, napi_wrap(env, object, native.get(), deleteNative<T>, nullptr, nullptr));
    native.release(); // JavaScript's garbage collector owns it now
    return object;
}

template <typename T>
T& unwrap(napi_env env, napi_value value, const napi_type_tag& tag, const char* what) {
    bool tagged = false;
    if (typeOf(env, value) == napi_object) check(env, napi_check_object_type_tag(env, value, &tag, &tagged));
    if (!tagged) throw TypeError(std::string("expected ") + what);
    void* native = nullptr;
    check(env, napi_unwrap(env, value, &native));
    return *static_cast<T*>(native);
}

DatabaseRef& openDatabase(napi_env env, napi_value value) {
    DatabaseRef& database = unwrap<DatabaseRef>(env, value, databaseTag, "a database");
    if (!database->connection) throw std::runtime_error(closedText);
    return database;
}

napi_value undefinedValue(napi_env env) {
    napi_value out;
    check(env, napi_get_undefined(env, &out));
    return out;
}

napi_value open(napi_env env, const std::vector<napi_value>& arguments) {
    auto database = std::make_unique<DatabaseRef>(std::make_shared<Database>());
    (*database)->connection = std::make_unique<app::SqlConnection>(stringOf(env, arguments[0], "path"));
    return wrap(env, std::move(database), databaseTag);
}

template <bool select>
napi_value execute(napi_env env, const std::vector<napi_value>& arguments) {
    app::SqlConnection& connection = *openDatabase(env, arguments[0])->connection;
    std::string query = stringOf(env, arguments[1], "query");
    // The command names the refusal of a value of the wrong kind, as in the shell.
    auto outcome = connection.run(query, jsonOf(env, arguments[2]), select ? "sql.select" : "sql.execute");
    if (select) return fromJsonText(env, outcome.rows);
    return fromJson(env, {{"rowsAffected", outcome.rowsAffected}, {"lastInsertId", outcome.lastInsertId}});
}

napi_value close(napi_env env, const std::vector<napi_value>& arguments) {
    DatabaseRef& database = unwrap<DatabaseRef>(env, arguments[0], databaseTag, "a database");
    while (!database->statements.empty()) (*database->statements.begin())->finalize();
    database->connection.reset();
    return undefinedValue(env);
}

napi_value prepare(napi_env env, const std::vector<napi_value>& arguments) {
    DatabaseRef& database = openDatabase(env, arguments[0]);
    std::string sql = stringOf(env, arguments[1], "sql");
    sqlite3* db = database->connection->handle();
    auto statement = std::make_unique<Statement>();
    statement->database = database;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement->handle, &tail);
    if (rc != SQLITE_OK) app::throwSqliteError(db, rc);
    if (!statement->handle) throw RangeError("the SQL text holds no statement");
    database->statements.insert(statement.get());
    // Only white space and comments may follow it.
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v2(db, tail, static_cast<int>(sql.c_str() + sql.size() - tail), &next, nullptr);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || next) throw RangeError("the SQL text holds more than one statement");
    napi_value reader;
    check(env, napi_get_boolean(env, sqlite3_column_count(statement->handle) > 0, &reader));
    napi_value object = wrap(env, std::move(statement), statementTag);
    check(env, napi_set_named_property(env, object, "reader", reader));
    return object;
}

void bindOne(napi_env env, sqlite3_stmt* statement, int index, napi_value value, const char* command) {
    sqlite3* db = sqlite3_db_handle(statement);
    bool bytes = false;
    check(env, napi_is_typedarray(env, value, &bytes));
    int rc = SQLITE_OK;
    if (bytes) {
        napi_typedarray_type type;
        size_t length = 0;
        void* data = nullptr;
        check(env, napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr));
        if (type != napi_uint8_array) throw TypeError("a BLOB must be a Uint8Array or a Buffer");
        static const char empty = 0; // a null pointer would bind NULL instead of an empty BLOB
        rc = sqlite3_bind_blob64(statement, index, data ? data : &empty, length, SQLITE_TRANSIENT);
    } else if (typeOf(env, value) == napi_bigint) {
        int64_t number = 0;
        bool lossless = false;
        check(env, napi_get_value_bigint_int64(env, value, &number, &lossless));
        if (!lossless) throw RangeError("a BigInt beyond 64 bits cannot be bound");
        rc = sqlite3_bind_int64(statement, index, number);
    } else {
        app::bindValue(db, statement, index, primitiveJson(env, value), command);
    }
    if (rc != SQLITE_OK) app::throwSqliteError(db, rc);
}

// Nameless parameters from `list` (in their order; "?NNN" at NNN), named ones from the
// properties of `named` (the name without its "@", ":" or "$").
void bindAll(napi_env env, sqlite3_stmt* statement, napi_value list, napi_value named, const char* command) {
    uint32_t given = 0;
    bool isList = false;
    check(env, napi_is_array(env, list, &isList));
    if (isList) check(env, napi_get_array_length(env, list, &given));
    else if (typeOf(env, list) != napi_undefined) throw TypeError("the values must come as a list");
    uint32_t nameless = 0, used = 0;
    int count = sqlite3_bind_parameter_count(statement);
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(statement, i);
        napi_value value;
        if (!name || name[0] == '?') {
            uint32_t position = name ? static_cast<uint32_t>(i - 1) : nameless++;
            if (position >= given) throw RangeError("too few parameter values were provided");
            used = std::max(used, position + 1);
            check(env, napi_get_element(env, list, position, &value));
        } else {
            if (typeOf(env, named) != napi_object)
                throw TypeError(std::string("parameter ") + name + " needs an object of named values");
            bool has = false;
            check(env, napi_has_named_property(env, named, name + 1, &has));
            if (!has) throw RangeError(std::string("missing named parameter \"") + (name + 1) + "\"");
            check(env, napi_get_named_property(env, named, name + 1, &value));
        }
        bindOne(env, statement, i, value, command);
    }
    if (used < given) throw RangeError("too many parameter values were provided");
}

enum class Answer { Changes, Rows, FirstRow };

template <Answer answer>
napi_value step(napi_env env, const std::vector<napi_value>& arguments) {
    static const char* const command = answer == Answer::Changes ? "run" : answer == Answer::Rows ? "all" : "get";
    Statement& prepared = unwrap<Statement>(env, arguments[0], statementTag, "a statement");
    if (!prepared.handle) throw std::runtime_error(closedText);
    sqlite3_stmt* statement = prepared.handle;
    sqlite3* db = sqlite3_db_handle(statement);
    // Ready for the next run however this one ends; a reset also ends its read transaction.
    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } reset{statement};
    bindAll(env, statement, arguments[1], arguments[2], command);
    sqlite3_int64 changesBefore = sqlite3_total_changes64(db);
    app::RowWriter writer(statement);
    std::string rows; // the rows' objects, separated by commas
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if constexpr (answer != Answer::Changes) {
            if (!rows.empty()) rows += ',';
            writer.append(rows);
            if (answer == Answer::FirstRow) {
                rc = SQLITE_DONE;
                break;
            }
        }
    }
    if (rc != SQLITE_DONE) app::throwSqliteError(db, rc);
    if constexpr (answer == Answer::FirstRow) return rows.empty() ? undefinedValue(env) : fromJsonText(env, rows);
    else if constexpr (answer == Answer::Rows) return fromJsonText(env, "[" + rows + "]");
    else {
        sqlite3_int64 changes = sqlite3_total_changes64(db) != changesBefore ? sqlite3_changes64(db) : 0;
        return fromJson(env, {{"changes", changes}, {"lastInsertRowid", sqlite3_last_insert_rowid(db)}});
    }
}

napi_property_descriptor method(const char* name, napi_callback callback) {
    return {name, nullptr, callback, nullptr, nullptr, nullptr, napi_enumerable, nullptr};
}

} // namespace
} // namespace tolvek::node

NAPI_MODULE_INIT() {
    using namespace tolvek::node;
    const napi_property_descriptor methods[] = {
        method("open", function<1, open>),
        method("execute", function<3, execute<false>>),
        method("select", function<3, execute<true>>),
        method("close", function<1, close>),
        method("prepare", function<2, prepare>),
        method("run", function<3, step<Answer::Changes>>),
        method("all", function<3, step<Answer::Rows>>),
        method("get", function<3, step<Answer::FirstRow>>),
    };
    if (napi_define_properties(env, exports, sizeof methods / sizeof methods[0], methods) != napi_ok) return nullptr;
    return exports;
}
