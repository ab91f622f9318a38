/*
 * Keeps requests in a table by id, each tied to the window that made it. Sending queues the
 * transfer and leaves the body in the table entry for a later read, which removes it. The mutex
 * guards the table and the stored bodies but is not held during a transfer; cancellation reaches a
 * running one through the entry's atomic flag.
 */
#include "app/services/http/HttpRequests.h"

#include <stdexcept>

namespace tolvek::app {

HttpRequests::HttpRequests() = default;

// Raises the flags so that pending transfers end early. queue_ is the last member and so is
// destroyed first, while the mutex and table its jobs use still exist.
HttpRequests::~HttpRequests() {
    std::lock_guard lock(mutex_);
    for (auto& [rid, entry] : entries_) entry->cancelled->store(true);
}

uint64_t HttpRequests::create(const std::string& window, HttpRequest request) {
    request.maxRedirects = 0;
    auto entry = std::make_shared<Entry>();
    entry->window = window;
    entry->request = std::move(request);
    std::lock_guard lock(mutex_);
    uint64_t rid = nextId_++;
    entries_[rid] = std::move(entry);
    return rid;
}

// Another window's id gives the same error as an unknown one. The shared pointer keeps the entry
// usable even after it leaves the table.
std::shared_ptr<HttpRequests::Entry> HttpRequests::find(const std::string& window, uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second->window != window) throw std::runtime_error("no request " + std::to_string(rid));
    return it->second;
}

void HttpRequests::send(const std::string& window, uint64_t rid, const CallReply& reply) {
    std::shared_ptr<Entry> entry = find(window, rid);
    queue_.async([this, entry, rid, reply] {
        try {
            HttpResponse response = performHttp(entry->request, *entry->cancelled);
            nlohmann::json headers = nlohmann::json::array();
            // Each pair becomes a two-element array, so repeated names and their order survive.
            for (const auto& [name, value] : response.headers) headers.push_back({name, value});
            {
                // The body is stored before the reply, so a page that reads it on receiving the
                // answer finds it.
                std::lock_guard lock(mutex_);
                entry->body = std::move(response.body);
            }
            reply.resolve({{"status", response.status},
                           {"statusText", response.statusText},
                           {"url", response.url},
                           {"headers", headers},
                           {"rid", rid}});
        } catch (const std::exception& error) {
            std::lock_guard lock(mutex_);
            entries_.erase(rid);
            reply.reject(error.what());
        }
    });
}

nlohmann::json HttpRequests::readBody(const std::string& window, uint64_t rid) {
    std::shared_ptr<Entry> entry = find(window, rid);
    std::lock_guard lock(mutex_);
    // An empty body is still a response and gives an empty list; only an unset one is an error.
    if (!entry->body) throw std::runtime_error("request " + std::to_string(rid) + " has no response yet");
    nlohmann::json bytes = nlohmann::json::array();
    // Unsigned, so that byte 0xE9 becomes 233 and not a negative number.
    for (unsigned char byte : *entry->body) bytes.push_back(byte);
    entries_.erase(rid);
    return bytes;
}

void HttpRequests::cancel(const std::string& window, uint64_t rid) {
    std::shared_ptr<Entry> entry = find(window, rid);
    entry->cancelled->store(true);
    std::lock_guard lock(mutex_);
    entries_.erase(rid);
}

} // namespace tolvek::app
