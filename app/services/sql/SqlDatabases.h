#pragma once

#include "app/bridge/CallReply.h"
#include "app/services/sql/SqlConnection.h"
#include "platform/dispatch/SerialQueue.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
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
    // Runs `quick` on the service's thread now, before any load can open `file`, then
    // `full` (when given) on a thread of its own: the file is read meanwhile, but nothing
    // writes to it until `full` has answered. A call that would write waits, and the
    // waiting calls run in the order sent once it has passed. A non-empty answer of either refuses every load and
    // every call on that file from then on with that text (the waiting calls too), and tells
    // `onRefused`. `full` ends early, answering "", once `cancelled` is set (at shutdown).
    using FullCheck = std::function<std::string(const std::atomic<bool>& cancelled)>;
    void checkBeforeOpening(const std::string& file, std::function<std::string()> quick, FullCheck full = nullptr);
    // Runs on the service's thread when a check refuses a file that was open to reading.
    void onRefused(std::function<void(const std::string& file, const std::string& refusal)> notify);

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
    struct Call {
        std::string window;
        std::string url;
        std::string text;
        nlohmann::json values;
        std::string command;
        bool select = false;
        CallReply reply;
    };
    void perform(Call call);                                               // queue_ only
    void finishCheck(const std::string& file, const std::string& refusal); // queue_ only

    std::map<Key, std::unique_ptr<SqlConnection>> connections_; // touched on queue_ only
    std::set<std::string> allowed_;                             // queue_ only
    std::map<std::string, std::string> refused_;                // queue_ only
    std::map<std::string, std::deque<Call>> checking_;          // queue_ only: files whose writes wait, with their waiting calls
    std::function<void(const std::string&, const std::string&)> onRefused_;
    std::atomic<bool> cancelled_{false};
    std::thread checker_;
    dispatch::SerialQueue queue_{"tolvek-sql"};
};

} // namespace tolvek::app
