/*
 * Serves the page's update calls by running the Updater's work on a queue and answering through
 * the reply. `check` stores a handle under a new id; `download` puts the verified package into it,
 * `install` needs that package, and `close` drops the handle. The mutex guards the handle map, the
 * id counter and each handle's package, and is not held during network or disk work.
 */
#include "app/services/updater/Updates.h"

#include <stdexcept>

namespace tolvek::app {

namespace {
// Progress goes to the page in steps of this many bytes, not once per network read.
constexpr size_t progressStep = 256 * 1024;
} // namespace

Updates::Updates(Updater::Config config, Notify notify)
    : updater_(config), currentVersion_(config.currentVersion), notify_(std::move(notify)) {}

// Queued work captures `this` and passes this flag to the network calls. `queue_` is the last
// member and so is destroyed first, while the members its work uses still exist.
Updates::~Updates() { cancelled_ = true; }

// A handle belongs to the window that asked for it: another window gets the same error as for an
// unknown id. The shared pointer keeps the handle alive for its user even if it is closed
// meanwhile.
std::shared_ptr<Updates::Handle> Updates::find(const std::string& window, uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(rid);
    if (it == handles_.end() || it->second->window != window) throw std::runtime_error("no update " + std::to_string(rid));
    return it->second;
}

void Updates::check(const std::string& window, const CallReply& reply) {
    queue_.async([this, window, reply] {
        try {
            std::optional<Release> release = updater_.check(cancelled_);
            if (!release) return reply.resolve(nullptr);
            auto handle = std::make_shared<Handle>(Handle{window, *release, std::nullopt});
            uint64_t rid = 0;
            {
                std::lock_guard lock(mutex_);
                rid = nextId_++;
                handles_[rid] = handle;
            }
            reply.resolve({{"rid", rid},
                           {"version", release->version},
                           {"currentVersion", currentVersion_},
                           {"body", release->notes},
                           {"date", release->date}});
        } catch (const std::exception& error) {
            reply.reject(error.what());
        }
    });
}

void Updates::download(const std::string& window, uint64_t rid, const std::string& event, const CallReply& reply) {
    // Looked up on the caller's thread, so an unknown id throws from this call instead of
    // rejecting the reply.
    std::shared_ptr<Handle> handle = find(window, rid);
    queue_.async([this, handle, window, event, reply] {
        try {
            size_t unreported = 0;
            HttpProgress progress;
            progress.started = [&](int64_t length) {
                notify_(
                    window, event,
                    {{"event", "Started"}, {"data", {{"contentLength", length >= 0 ? nlohmann::json(length) : nlohmann::json()}}}});
            };
            progress.received = [&](const char*, size_t size) {
                // With reads of 100 KiB the third brings the count to 300 KiB, which is sent as
                // one step, and counting starts again at 0.
                unreported += size;
                if (unreported >= progressStep) {
                    notify_(window, event, {{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});
                    unreported = 0;
                }
            };
            VerifiedPackage package = updater_.download(handle->release, progress, cancelled_);
            // The rest below one step is sent too, so the chunk lengths add up to all the bytes
            // received.
            if (unreported > 0) notify_(window, event, {{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});
            {
                // Stored before "Finished" and the answer go out, so a page that installs on
                // either finds the package.
                std::lock_guard lock(mutex_);
                handle->package = std::move(package);
            }
            notify_(window, event, {{"event", "Finished"}});
            reply.resolve(nullptr);
        } catch (const std::exception& error) {
            reply.reject(error.what());
        }
    });
}

void Updates::install(const std::string& window, uint64_t rid, const CallReply& reply) {
    std::shared_ptr<Handle> handle = find(window, rid);
    queue_.async([this, handle, reply] {
        try {
            // Copied under the lock and installed outside it, so other calls need not wait for the
            // disk. The handle keeps its package, and a failed install can be tried again without
            // a new download.
            std::optional<VerifiedPackage> package;
            {
                std::lock_guard lock(mutex_);
                package = handle->package;
            }
            if (!package) throw std::runtime_error("the update has not been downloaded");
            updater_.install(*package);
            reply.resolve(nullptr);
        } catch (const std::exception& error) {
            reply.reject(error.what());
        }
    });
}

void Updates::close(const std::string& window, uint64_t rid) {
    // Checks that the window owns the handle. It must come before the lock, because `find` takes
    // the same mutex, which is not recursive.
    find(window, rid);
    std::lock_guard lock(mutex_);
    handles_.erase(rid);
}

} // namespace tolvek::app
