#pragma once

#include "app/bridge/CallReply.h"
#include "app/services/updater/Updater.h"
#include "platform/dispatch/SerialQueue.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tolvek::app {

// The updater service: a check hands out a handle for the release it found; the page
// downloads it (progress as events), installs it and closes the handle. Network and disk
// work run on a thread of their own.
class Updates {
public:
    using Notify = std::function<void(const std::string& window, const std::string& event, const nlohmann::json&)>;

    Updates(Updater::Config config, Notify notify);
    ~Updates();

    // Answers null or {rid, version, currentVersion, body (the notes), date}.
    void check(const std::string& window, const CallReply& reply);
    // Sends {event: "Started", data: {contentLength}}, {event: "Progress", data:
    // {chunkLength}} and {event: "Finished"} to the window, then answers null.
    void download(const std::string& window, uint64_t rid, const std::string& event, const CallReply& reply);
    void install(const std::string& window, uint64_t rid, const CallReply& reply);
    void close(const std::string& window, uint64_t rid);

private:
    struct Handle {
        std::string window;
        Release release;
        std::optional<VerifiedPackage> package;
    };
    std::shared_ptr<Handle> find(const std::string& window, uint64_t rid);

    Updater updater_;
    std::string currentVersion_;
    Notify notify_;
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, std::shared_ptr<Handle>> handles_;
    dispatch::SerialQueue queue_{"tolvek-updater"};
};

} // namespace tolvek::app
