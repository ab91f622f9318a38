/*
 * Opens SQLite files for windows and runs their SQL; the maps are touched only in tasks on queue_,
 * so they need no lock. load opens the connection that run later finds by window and URL, and a
 * run without one is rejected. While a full check reads a file on checker_, perform still answers
 * reads but parks calls that would write in checking_. finishCheck then comes back through queue_
 * and either performs the parked calls or rejects them.
 */
#include "app/services/sql/SqlDatabases.h"

#include "app/capabilities/Refusals.h"

namespace tolvek::app {

namespace {
constexpr std::string_view urlPrefix = "sqlite:";
}

SqlDatabases::SqlDatabases() = default;

SqlDatabases::~SqlDatabases() {
    cancelled_ = true;
    // A check about to start has started (or seen the cancel) before it is waited for.
    queue_.sync([] {});
    if (checker_.joinable()) checker_.join();
    // With checker_ joined, nothing more is posted from there; this sync also lets a finishCheck
    // already queued run first, which returns at once because cancelled_ is set.
    queue_.sync([this] {
        connections_.clear();
        checking_.clear();
    });
}

// Replaces the whole set. Only load consults it, so connections already open are not affected.
void SqlDatabases::allow(std::set<std::string> files) {
    queue_.async([this, files = std::move(files)] { allowed_ = files; });
}

void SqlDatabases::onRefused(std::function<void(const std::string& file, const std::string& refusal)> notify) {
    queue_.async([this, notify = std::move(notify)] { onRefused_ = notify; });
}

void SqlDatabases::checkBeforeOpening(const std::string& file, std::function<std::string()> quick, FullCheck full) {
    queue_.async([this, file, quick = std::move(quick), full = std::move(full)] {
        std::string refusal = quick();
        if (!refusal.empty()) {
            refused_[file] = refusal;
            return;
        }
        if (!full || checker_.joinable() || cancelled_) return;
        // The entry alone, even with no calls in it, is what makes perform hold back writes to
        // this file.
        checking_[file];
        checker_ = std::thread([this, file, full] {
            std::string found = full(cancelled_);
            if (!cancelled_) queue_.async([this, file, found] { finishCheck(file, found); });
        });
    });
}

void SqlDatabases::finishCheck(const std::string& file, const std::string& refusal) {
    if (cancelled_) return;
    auto found = checking_.find(file);
    if (found == checking_.end()) return;
    std::deque<Call> waiting = std::move(found->second);
    // Must go before the calls are performed: perform would still see the check as pending and
    // park each write again.
    checking_.erase(found);
    if (refusal.empty()) {
        for (Call& call : waiting) perform(std::move(call));
        return;
    }
    refused_[file] = refusal;
    for (auto it = connections_.begin(); it != connections_.end();) {
        // Keys come only from load, which has checked the prefix, so the offset is within the URL:
        // "sqlite:/a/b.db" is compared from position 7, as "/a/b.db".
        if (it->first.second.compare(urlPrefix.size(), std::string::npos, file) == 0) it = connections_.erase(it);
        else ++it;
    }
    for (Call& call : waiting) call.reply.reject(refusal);
    if (onRefused_) onRefused_(file, refusal);
}

void SqlDatabases::load(const std::string& window, const std::string& url, const CallReply& reply) {
    queue_.async([this, window, url, reply] {
        try {
            if (url.compare(0, urlPrefix.size(), urlPrefix) != 0) return reply.reject("not a database URL: " + url);
            std::string file = url.substr(urlPrefix.size());
            if (!allowed_.count(file)) return reply.reject(Refusals::forbiddenPath(file));
            if (auto refused = refused_.find(file); refused != refused_.end()) return reply.reject(refused->second);
            Key key{window, url};
            // The right side is evaluated first, so a constructor that throws leaves no null entry
            // to pass for an open connection.
            if (!connections_.count(key)) connections_[key] = std::make_unique<SqlConnection>(file);
            reply.resolve(url);
        } catch (const std::exception& error) {
            reply.reject(error.what());
        }
    });
}

void SqlDatabases::run(const std::string& window, const std::string& url, std::string text, nlohmann::json values,
                       const std::string& command, bool select, const CallReply& reply) {
    queue_.async([this, call = Call{window, url, std::move(text), std::move(values), command, select, reply}]() mutable {
        perform(std::move(call));
    });
}

void SqlDatabases::perform(Call call) {
    try {
        std::string file = call.url.compare(0, urlPrefix.size(), urlPrefix) == 0 ? call.url.substr(urlPrefix.size()) : "";
        if (auto refused = refused_.find(file); refused != refused_.end()) return call.reply.reject(refused->second);
        auto found = connections_.find(Key{call.window, call.url});
        if (found == connections_.end()) return call.reply.reject("database " + call.url + " is not loaded");
        // Reads are answered meanwhile, also those sent after a write that waits: a page
        // reads what it wrote only once the write has been answered, and a read that is
        // not waiting for it may see the file as it was before.
        auto checking = checking_.find(file);
        SqlConnection::Outcome outcome;
        try {
            outcome = found->second->run(call.text, call.values, call.command, checking == checking_.end());
        } catch (const SqlConnection::WriteHeld&) {
            // WriteHeld comes only when writes are held, so checking is a valid entry here. The
            // call is parked whole and later runs again from its first statement.
            return checking->second.push_back(std::move(call));
        }
        if (call.select) call.reply.resolveText(std::move(outcome.rows));
        else call.reply.resolve({{"rowsAffected", outcome.rowsAffected}, {"lastInsertId", outcome.lastInsertId}});
    } catch (const std::exception& error) {
        call.reply.reject(error.what());
    }
}

// Calls of this window still parked by a check are rejected when their turn comes, since perform
// no longer finds their connection.
void SqlDatabases::closeWindow(const std::string& window) {
    queue_.async([this, window] {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->first.first == window) it = connections_.erase(it);
            else ++it;
        }
    });
}

} // namespace tolvek::app
