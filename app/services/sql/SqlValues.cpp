#include "app/services/sql/SqlValues.h"

#include "app/capabilities/Refusals.h"

#include <sqlite3.h>

#include <map>
#include <stdexcept>

namespace tolvek::app {

using nlohmann::json;

namespace {

json columnValue(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, column);
    case SQLITE_TEXT:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                           static_cast<size_t>(sqlite3_column_bytes(statement, column)));
    case SQLITE_BLOB: {
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
        int size = sqlite3_column_bytes(statement, column);
        json bytes = json::array();
        for (int i = 0; i < size; ++i)
            bytes.push_back(data[i]);
        return bytes;
    }
    default:
        return nullptr;
    }
}

} // namespace

void throwSqliteError(sqlite3* db, int code)
{
    int primary = (db ? sqlite3_extended_errcode(db) : code) & 0xff;
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw std::runtime_error("(code: " + std::to_string(primary) + ") " + message);
}

void bindValue(sqlite3* db, sqlite3_stmt* statement, int index, const json& value, const std::string& command)
{
    int rc = SQLITE_OK;
    if (value.is_null())
        rc = sqlite3_bind_null(statement, index);
    else if (value.is_boolean())
        rc = sqlite3_bind_int(statement, index, value.get<bool>() ? 1 : 0);
    else if (value.is_number_integer() && (value.is_number_unsigned() ? value.get<uint64_t>() <= INT64_MAX : true))
        rc = sqlite3_bind_int64(statement, index, value.get<int64_t>());
    else if (value.is_number())
        rc = sqlite3_bind_double(statement, index, value.get<double>());
    else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else
        throw std::invalid_argument(
            Refusals::invalidArgument("values", command, "expected null, booleans, numbers or strings"));
    if (rc != SQLITE_OK)
        throwSqliteError(db, rc);
}

namespace {

using Serializer = nlohmann::detail::serializer<json>;

// As json::dump(-1, ' ', false, replace) writes; the serializer writes straight into `out`.
Serializer serializerTo(std::string& out)
{
    return Serializer(nlohmann::detail::output_adapter<char>(out), ' ', json::error_handler_t::replace);
}

} // namespace

RowWriter::RowWriter(sqlite3_stmt* statement)
    : statement_(statement)
{
    // The same order and the same winner among repeated names as a json object gets.
    std::map<std::string, int> columns;
    int count = sqlite3_column_count(statement);
    for (int c = 0; c < count; ++c)
        columns[sqlite3_column_name(statement, c)] = c;
    for (const auto& [name, column] : columns) {
        std::string prefix = fields_.empty() ? "" : ",";
        serializerTo(prefix).dump(json(name), false, false, 0);
        prefix += ':';
        fields_.push_back({std::move(prefix), column});
    }
}

void RowWriter::append(std::string& out) const
{
    Serializer serializer = serializerTo(out);
    out += '{';
    for (const Field& field : fields_) {
        out += field.prefix;
        serializer.dump(columnValue(statement_, field.column), false, false, 0);
    }
    out += '}';
}

} // namespace tolvek::app
