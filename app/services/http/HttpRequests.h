#pragma once

#include "app/bridge/CallReply.h"
#include "app/services/http/HttpClient.h"
#include "platform/dispatch/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace tolvek::app {

// Requests the pages make through the shell, by id: made (`create`), sent (`send`: the
// status and headers come back), their body read once (`readBody`), or cancelled at any
// point. Redirects are never followed. Transfers run one after another on a thread of
// their own.
class HttpRequests {
public:
    HttpRequests();
    ~HttpRequests();

    uint64_t create(const std::string& window, HttpRequest request);
    // Answers {status, statusText, url, headers: [[name, value], ...], rid}.
    void send(const std::string& window, uint64_t rid, const CallReply& reply);
    // Answers the body as a list of byte values and forgets the request.
    nlohmann::json readBody(const std::string& window, uint64_t rid);
    void cancel(const std::string& window, uint64_t rid);

private:
    struct Entry {
        std::string window;
        HttpRequest request;
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        std::optional<std::string> body;
    };
    std::shared_ptr<Entry> find(const std::string& window, uint64_t rid);

    std::mutex mutex_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, std::shared_ptr<Entry>> entries_;
    dispatch::SerialQueue queue_{"tolvek-http"};
};

} // namespace tolvek::app
