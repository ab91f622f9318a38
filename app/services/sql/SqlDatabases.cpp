#include "app/services/sql/SqlDatabases.h"

namespace tolvek::app {

namespace {
constexpr std::string_view urlPrefix = "sqlite:";
}

SqlDatabases::SqlDatabases() = default;

SqlDatabases::~SqlDatabases()
{
    queue_.sync([this] { connections_.clear(); });
}

void SqlDatabases::load(const std::string& window, const std::string& url, const CallReply& reply)
{
    queue_.async([this, window, url, reply] {
        try {
            if (url.compare(0, urlPrefix.size(), urlPrefix) != 0)
                return reply.reject("not a database URL: " + url);
            Key key{window, url};
            if (!connections_.count(key))
                connections_[key] = std::make_unique<SqlConnection>(url.substr(urlPrefix.size()));
            reply.resolve(url);
        } catch (const std::exception& error) {
            reply.reject(error.what());
        }
    });
}

void SqlDatabases::run(const std::string& window, const std::string& url, std::string text, nlohmann::json values,
                       const std::string& command, bool select, const CallReply& reply)
{
    queue_.async([this, window, url, text = std::move(text), values = std::move(values), command, select, reply] {
        try {
            auto found = connections_.find(Key{window, url});
            if (found == connections_.end())
                return reply.reject("database " + url + " is not loaded");
            SqlConnection::Outcome outcome = found->second->run(text, values, command);
            if (select)
                reply.resolveText(std::move(outcome.rows));
            else
                reply.resolve({{"rowsAffected", outcome.rowsAffected}, {"lastInsertId", outcome.lastInsertId}});
        } catch (const std::exception& error) {
            reply.reject(error.what());
        }
    });
}

void SqlDatabases::closeWindow(const std::string& window)
{
    queue_.async([this, window] {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->first.first == window)
                it = connections_.erase(it);
            else
                ++it;
        }
    });
}

} // namespace tolvek::app
