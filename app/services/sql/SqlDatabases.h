#pragma once

#include "app/bridge/CallReply.h"
#include "app/services/sql/SqlConnection.h"
#include "platform/dispatch/SerialQueue.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace tolvek::app {

// The SQL service's connections: one per window and database URL ("sqlite:" followed by
// the file's path), so a page's follow-up "ROLLBACK;" always reaches the connection its
// failed transaction is open on, and two windows never share one transaction. All work
// runs in call order on one thread of its own; answers come from there. Only the files
// allowed here can be opened: a page must not open, and so create or write, any other.
class SqlDatabases {
public:
    SqlDatabases();
    ~SqlDatabases();

    // The database files (absolute paths, as the URL names them) the pages may open.
    void allow(std::set<std::string> files);
    // Runs `check` on the service's thread now, before any load can open `file`; a
    // non-empty answer refuses every load of that file with that text.
    void checkBeforeOpening(const std::string& file, std::function<std::string()> check);

    // Opens the database for the window (again: the same connection). Answers the URL.
    void load(const std::string& window, const std::string& url, const CallReply& reply);
    // Answers the rows (`select`) or {rowsAffected, lastInsertId}.
    void run(const std::string& window, const std::string& url, std::string text, nlohmann::json values, const std::string& command,
             bool select, const CallReply& reply);
    // Closes the window's connections (an open transaction is rolled back), for a page
    // that is gone.
    void closeWindow(const std::string& window);

private:
    using Key = std::pair<std::string, std::string>;
    std::map<Key, std::unique_ptr<SqlConnection>> connections_; // touched on queue_ only
    std::set<std::string> allowed_;                             // queue_ only
    std::map<std::string, std::string> refused_;                // queue_ only
    dispatch::SerialQueue queue_{"tolvek-sql"};
};

} // namespace tolvek::app
