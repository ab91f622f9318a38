#include "app/services/sql/SqlValues.h"

#include "app/capabilities/Refusals.h"

#include <sqlite3.h>

#include <charconv>
#include <map>
#include <stdexcept>

namespace tolvek::app {

using nlohmann::json;

namespace {

json columnValue(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: return sqlite3_column_double(statement, column);
    case SQLITE_TEXT:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                           static_cast<size_t>(sqlite3_column_bytes(statement, column)));
    case SQLITE_BLOB: {
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
        int size = sqlite3_column_bytes(statement, column);
        json bytes = json::array();
        for (int i = 0; i < size; ++i) bytes.push_back(data[i]);
        return bytes;
    }
    default: return nullptr;
    }
}

} // namespace

std::string sqliteErrorText(sqlite3* db, int code, const std::string& file) {
    int primary = (db ? sqlite3_extended_errcode(db) : code) & 0xff;
    const std::string library = "Tolvek's library " + (file.empty() ? std::string() : file + " ");
    // Shown to the user as the reason a rename or a recording failed: said in words, with
    // the file, never as SQLite's "attempt to write a readonly database".
    if (primary == SQLITE_READONLY)
        return library + "cannot be written (the file or its folder is read-only for you); nothing was changed.";
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    // SQLite's own words stay first (the pages tell a lock by them); failures of the file
    // itself also say which file and why, since the user must act on it.
    std::string cause;
    switch (primary) {
    case SQLITE_BUSY: cause = "is held by another program or window that is writing to it"; break;
    case SQLITE_CANTOPEN: cause = "or a journal beside it cannot be opened"; break;
    case SQLITE_FULL: cause = "cannot grow: its disk is full"; break;
    case SQLITE_IOERR: cause = "could not be read or written (a fault of its disk or file system)"; break;
    default: break;
    }
    if (!cause.empty()) message += ": " + library + cause;
    return "(code: " + std::to_string(primary) + ") " + message;
}

void throwSqliteError(sqlite3* db, int code) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    throw std::runtime_error(sqliteErrorText(db, code, file ? file : ""));
}

void bindValue(sqlite3* db, sqlite3_stmt* statement, int index, const json& value, const std::string& command) {
    int rc = SQLITE_OK;
    if (value.is_null()) rc = sqlite3_bind_null(statement, index);
    else if (value.is_boolean()) rc = sqlite3_bind_int(statement, index, value.get<bool>() ? 1 : 0);
    else if (value.is_number_integer() && (value.is_number_unsigned() ? value.get<uint64_t>() <= INT64_MAX : true))
        rc = sqlite3_bind_int64(statement, index, value.get<int64_t>());
    else if (value.is_number()) rc = sqlite3_bind_double(statement, index, value.get<double>());
    else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else throw std::invalid_argument(Refusals::invalidArgument("values", command, "expected null, booleans, numbers or strings"));
    if (rc != SQLITE_OK) throwSqliteError(db, rc);
}

namespace {

using Serializer = nlohmann::detail::serializer<json>;

// As json::dump(-1, ' ', false, replace) writes; the serializer writes straight into `out`.
Serializer serializerTo(std::string& out) {
    return Serializer(nlohmann::detail::output_adapter<char>(out), ' ', json::error_handler_t::replace);
}

// Length of the well-formed UTF-8 sequence that starts at `text[0]` (0 when there is
// none): no overlong forms, no surrogates, nothing above U+10FFFF.
size_t sequenceLength(const unsigned char* text, size_t left) {
    unsigned char lead = text[0];
    auto follows = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < left && text[i] >= low && text[i] <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF) return follows(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return follows(1, low, high) && follows(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(1, low, high) && follows(2) && follows(3) ? 4 : 0;
    }
    return 0;
}

// Appends a text cell as a JSON string. Transcript columns make up most of a large answer,
// so well-formed text is copied in runs with only the characters JSON needs escaped; text
// that is not UTF-8 goes through the serializer, which replaces the bad bytes.
void appendText(std::string& out, const unsigned char* text, size_t size) {
    size_t mark = out.size();
    out += '"';
    size_t run = 0;
    for (size_t i = 0; i < size;) {
        unsigned char c = text[i];
        if (c >= 0x80) {
            size_t length = sequenceLength(text + i, size - i);
            if (length == 0) {
                out.resize(mark);
                serializerTo(out).dump(json(std::string(reinterpret_cast<const char*>(text), size)), false, false, 0);
                return;
            }
            i += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(text + run), i - run);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
        }
        run = ++i;
    }
    out.append(reinterpret_cast<const char*>(text + run), size - run);
    out += '"';
}

} // namespace

RowWriter::RowWriter(sqlite3_stmt* statement) : statement_(statement) {
    // The same order and the same winner among repeated names as a json object gets.
    std::map<std::string, int> columns;
    int count = sqlite3_column_count(statement);
    for (int c = 0; c < count; ++c) columns[sqlite3_column_name(statement, c)] = c;
    for (const auto& [name, column] : columns) {
        std::string prefix = fields_.empty() ? "" : ",";
        serializerTo(prefix).dump(json(name), false, false, 0);
        prefix += ':';
        fields_.push_back({std::move(prefix), column});
    }
}

void RowWriter::append(std::string& out) const {
    Serializer serializer = serializerTo(out);
    out += '{';
    for (const Field& field : fields_) {
        out += field.prefix;
        switch (sqlite3_column_type(statement_, field.column)) {
        case SQLITE_INTEGER: {
            char digits[24];
            auto end = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(statement_, field.column)).ptr;
            out.append(digits, end);
            break;
        }
        case SQLITE_TEXT: {
            const unsigned char* text = sqlite3_column_text(statement_, field.column);
            if (text) appendText(out, text, static_cast<size_t>(sqlite3_column_bytes(statement_, field.column)));
            else out += "\"\"";
            break;
        }
        case SQLITE_NULL: out += "null"; break;
        default: serializer.dump(columnValue(statement_, field.column), false, false, 0);
        }
    }
    out += '}';
}

} // namespace tolvek::app
