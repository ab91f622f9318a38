#include "app/services/sql/SqlDatabases.h"

#include "app/capabilities/Refusals.h"

namespace tolvek::app {

namespace {
constexpr std::string_view urlPrefix = "sqlite:";
}

SqlDatabases::SqlDatabases() = default;

SqlDatabases::~SqlDatabases() {
    queue_.sync([this] { connections_.clear(); });
}

void SqlDatabases::allow(std::set<std::string> files) {
    queue_.async([this, files = std::move(files)] { allowed_ = files; });
}

void SqlDatabases::checkBeforeOpening(const std::string& file, std::function<std::string()> check) {
    queue_.async([this, file, check = std::move(check)] {
        std::string refusal = check();
        if (!refusal.empty()) refused_[file] = refusal;
    });
}

void SqlDatabases::load(const std::string& window, const std::string& url, const CallReply& reply) {
    queue_.async([this, window, url, reply] {
        try {
            if (url.compare(0, urlPrefix.size(), urlPrefix) != 0) return reply.reject("not a database URL: " + url);
            std::string file = url.substr(urlPrefix.size());
            if (!allowed_.count(file)) return reply.reject(Refusals::forbiddenPath(file));
            if (auto refused = refused_.find(file); refused != refused_.end()) return reply.reject(refused->second);
            Key key{window, url};
            if (!connections_.count(key)) connections_[key] = std::make_unique<SqlConnection>(file);
            reply.resolve(url);
        } catch (const std::exception& error) {
            reply.reject(error.what());
        }
    });
}

void SqlDatabases::run(const std::string& window, const std::string& url, std::string text, nlohmann::json values,
                       const std::string& command, bool select, const CallReply& reply) {
    queue_.async([this, window, url, text = std::move(text), values = std::move(values), command, select, reply] {
        try {
            auto found = connections_.find(Key{window, url});
            if (found == connections_.end()) return reply.reject("database " + url + " is not loaded");
            SqlConnection::Outcome outcome = found->second->run(text, values, command);
            if (select) reply.resolveText(std::move(outcome.rows));
            else reply.resolve({{"rowsAffected", outcome.rowsAffected}, {"lastInsertId", outcome.lastInsertId}});
        } catch (const std::exception& error) {
            reply.reject(error.what());
        }
    });
}

void SqlDatabases::closeWindow(const std::string& window) {
    queue_.async([this, window] {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->first.first == window) it = connections_.erase(it);
            else ++it;
        }
    });
}

} // namespace tolvek::app
