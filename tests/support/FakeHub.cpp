#include "tests/support/FakeHub.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tolvek::testing {

namespace {

constexpr std::int64_t patternPeriod = 1048573; // prime, so the pattern never lines up with buffers

// Built once on first use, which C++ makes thread-safe for a local static, so server threads and
// tests can share the block without a lock.
const std::string& patternBlock() {
    static const std::string block = [] {
        std::string bytes(static_cast<std::size_t>(patternPeriod), '\0');
        std::uint32_t x = 0x9e3779b9u;
        for (auto& byte : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<char>(x & 0xff);
        }
        return bytes;
    }();
    return block;
}

// Treats the block as repeating without end, so a file position maps to offset % patternPeriod and
// no generated file has to be stored. Offset 1048570 with length 10 copies 3 bytes from the
// block's end, then 7 from its start.
void copyPattern(std::int64_t offset, std::int64_t length, char* out) {
    const std::string& block = patternBlock();
    while (length > 0) {
        const std::int64_t at = offset % patternPeriod;
        const std::int64_t n = std::min(length, patternPeriod - at);
        std::memcpy(out, block.data() + at, static_cast<std::size_t>(n));
        out += n;
        offset += n;
        length -= n;
    }
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string hexHash(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// One served file. When content is present, size must equal its length; for a generated file, size
// alone says where the pattern ends.
struct HubFile {
    std::optional<std::string> content; // absent: generated
    std::int64_t size = 0;
    FakeHub::FileOptions options;
    std::string etag;

    void read(std::int64_t offset, std::int64_t length, char* out) const {
        if (content) {
            std::memcpy(out, content->data() + offset, static_cast<std::size_t>(length));
        } else {
            copyPattern(offset, length, out);
        }
    }
};

struct ListingOverride {
    std::string body;
    int status = 200;
    std::string link;
    std::string contentType;
};

constexpr const char* lastModifiedDate = "Wed, 21 Oct 2015 07:28:00 GMT";
constexpr const char* errorPage = "<!DOCTYPE html>\n<html><head><title>503</title></head>"
                                  "<body>The hub is busy. Try again later.</body></html>\n";

} // namespace

// Shared between the test's thread and the servers' threads. The mutex guards the maps, requests,
// pageSize and both in-flight counters. The ports are written before the listening threads start
// and only read afterwards; stopping is atomic so that a paused body can poll it without the lock.
struct FakeHub::State {
    mutable std::mutex mutex;
    std::map<std::string, std::map<std::string, HubFile>> repos; // repo id -> path -> file
    std::map<std::string, ListingOverride> listings;             // repo id + "\n" + folder
    std::map<std::string, std::deque<Fault>> faults;             // key -> queue
    std::vector<RecordedRequest> requests;
    std::size_t pageSize = 0;
    int inFlight = 0;
    int peakInFlight = 0;
    std::atomic<bool> stopping{false};

    httplib::Server hub;
    httplib::Server mirror;
    int hubPort = 0;
    int mirrorPort = 0;
    std::thread hubThread;
    std::thread mirrorThread;

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(hubPort); }

    void record(const char* listener, const httplib::Request& request) {
        RecordedRequest recorded;
        recorded.listener = listener;
        recorded.path = request.path;
        for (const auto& [name, value] : request.params) {
            if (!recorded.query.empty()) recorded.query += "&";
            recorded.query += name + "=" + value;
        }
        for (const auto& [name, value] : request.headers) recorded.headers[lower(name)] = value;
        std::lock_guard lock(mutex);
        requests.push_back(std::move(recorded));
    }

    // Removes the oldest fault of the key, so faults are used in the order they were pushed. It
    // locks the mutex itself, so a caller must not hold it: std::mutex is not recursive.
    std::optional<Fault> takeFault(const std::string& key) {
        std::lock_guard lock(mutex);
        auto it = faults.find(key);
        if (it == faults.end() || it->second.empty()) return std::nullopt;
        Fault fault = it->second.front();
        it->second.pop_front();
        return fault;
    }

    // Looks for an answer in a fixed order: a queued fault, then a setListing override, then the
    // files themselves. An override therefore works even for a repository that has no files.
    void serveListing(const httplib::Request& request, httplib::Response& response, const std::string& repoId,
                      const std::string& folder) {
        if (auto fault = takeFault("tree\n" + repoId + "\n" + folder)) {
            if (fault->kind == Fault::Kind::htmlPage || fault->kind == Fault::Kind::htmlBody) {
                response.status = 200;
                response.set_content(errorPage, "text/html; charset=UTF-8");
            } else {
                response.status = fault->status;
                if (!fault->retryAfter.empty()) response.set_header("Retry-After", fault->retryAfter);
                response.set_content(fault->body.empty() ? "{\"error\":\"scripted\"}" : fault->body, "application/json");
            }
            return;
        }
        std::unique_lock lock(mutex);
        if (auto it = listings.find(repoId + "\n" + folder); it != listings.end()) {
            response.status = it->second.status;
            if (!it->second.link.empty()) response.set_header("Link", it->second.link);
            response.set_content(it->second.body, it->second.contentType);
            return;
        }
        auto repo = repos.find(repoId);
        if (repo == repos.end()) {
            response.status = 404;
            response.set_content("{\"error\":\"Repository not found\"}", "application/json");
            return;
        }
        // The trailing slash keeps folder "a" from matching "ab/x"; the empty prefix of the root
        // matches each path.
        const std::string prefix = folder.empty() ? "" : folder + "/";
        // Keyed by full path, which sorts the listing and folds all files below one subfolder into
        // a single directory entry: for folder "a", "a/b/c.bin" and "a/b/d.bin" both end up as
        // "a/b".
        std::map<std::string, nlohmann::json> entries;
        for (const auto& [path, file] : repo->second) {
            if (path.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string rest = path.substr(prefix.size());
            const auto slash = rest.find('/');
            if (slash == std::string::npos) {
                nlohmann::json entry{{"type", "file"}, {"oid", hexHash(path)}, {"path", path}};
                const std::int64_t listed = file.options.listedSize.value_or(file.size);
                if (listed >= 0) entry["size"] = listed;
                entries[path] = entry;
            } else {
                const std::string directory = prefix + rest.substr(0, slash);
                entries[directory] = {{"type", "directory"}, {"oid", hexHash(directory)}, {"size", 0}, {"path", directory}};
            }
        }
        // Folders exist only through the files below them, so one without any is a 404. The root
        // of a known repository gives an empty array instead.
        if (entries.empty() && !folder.empty()) {
            response.status = 404;
            response.set_content("{\"error\":\"Entry not found\"}", "application/json");
            return;
        }
        std::vector<nlohmann::json> all;
        for (auto& [path, entry] : entries) all.push_back(std::move(entry));
        std::size_t start = 0;
        // The cursor is the index of the first entry to send. With 5 entries and a page size of 2
        // the pages start at 0, 2 and 4; the first two link to cursors 2 and 4, and the last has
        // no Link, which ends the paging.
        if (request.has_param("cursor")) start = std::stoul(request.get_param_value("cursor"));
        std::size_t end = all.size();
        if (pageSize > 0) end = std::min(all.size(), start + pageSize);
        nlohmann::json page = nlohmann::json::array();
        for (std::size_t i = start; i < end; ++i) page.push_back(all[i]);
        if (end < all.size()) {
            std::string next = baseUrl() + "/api/models/" + repoId + "/tree/main" + (folder.empty() ? "" : "/" + folder) +
                               "?cursor=" + std::to_string(end);
            response.set_header("Link", "<" + next + ">; rel=\"next\"");
        }
        lock.unlock();
        response.status = 200;
        response.set_content(page.dump(), "application/json");
    }

    void serveFile(const char* listener, const httplib::Request& request, httplib::Response& response, const std::string& repoId,
                   const std::string& path, bool allowFaults) {
        std::optional<Fault> fault;
        // Taken before the file is looked up, so a request answered with 404 uses up a fault as
        // well.
        if (allowFaults) fault = takeFault("file\n" + repoId + "\n" + path);
        HubFile file;
        {
            std::lock_guard lock(mutex);
            auto repo = repos.find(repoId);
            if (repo == repos.end() || !repo->second.count(path)) {
                response.status = 404;
                response.set_content("Entry not found", "text/plain");
                return;
            }
            // A copy, so the body can be sent without the lock and stays the same if a test
            // replaces or removes the file meanwhile.
            file = repo->second.at(path);
        }
        (void)listener;
        // The server library would apply the Range header to the body by itself; this hub
        // answers ranges on its own terms (If-Range, scripted wrong ranges), so it takes
        // the parsed ranges away. The request object is the server's own, not const data.
        const_cast<httplib::Request&>(request).ranges.clear();

        if (fault) {
            switch (fault->kind) {
            case Fault::Kind::status:
                response.status = fault->status;
                if (!fault->retryAfter.empty()) response.set_header("Retry-After", fault->retryAfter);
                response.set_content(fault->body, "text/plain");
                return;
            case Fault::Kind::htmlPage:
                response.status = 200;
                response.set_content(errorPage, "text/html; charset=UTF-8");
                return;
            case Fault::Kind::htmlBody:
                response.status = 200;
                response.set_header("ETag", file.etag);
                response.set_content(errorPage, "application/octet-stream");
                return;
            case Fault::Kind::redirectToMirror:
                response.set_redirect("http://127.0.0.1:" + std::to_string(mirrorPort) + "/mirror/" + repoId + "/" + path, 302);
                return;
            // dropAfter, trickle and wrongRangeStart go on to the normal answer and take effect
            // further down.
            default: break;
            }
        }

        std::int64_t start = 0;
        bool partial = false;
        const std::string range = request.get_header_value("Range");
        // Only the open-ended form is honoured: "bytes=100-" resumes at 100, while "bytes=0-99" is
        // ignored and gets the whole file with 200.
        if (range.rfind("bytes=", 0) == 0 && !range.empty() && range.back() == '-') {
            const std::string ifRange = request.get_header_value("If-Range");
            const std::string validator =
                file.options.validator == FileOptions::Validator::lastModified ? std::string(lastModifiedDate) : file.etag;
            // If-Range needs a strong validator, so with a weak ETag, or none, it does not match
            // here. The client then gets the whole file with 200 instead of a range that might
            // belong to other content.
            const bool strongMatch = file.options.validator == FileOptions::Validator::strongETag ||
                                     file.options.validator == FileOptions::Validator::lastModified;
            if (ifRange.empty() || (strongMatch && ifRange == validator)) {
                start = std::stoll(range.substr(6, range.size() - 7));
                partial = true;
            }
        }
        if (partial && start >= file.size) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(file.size));
            response.set_content("", "text/plain");
            return;
        }
        switch (file.options.validator) {
        case FileOptions::Validator::strongETag: response.set_header("ETag", file.etag); break;
        case FileOptions::Validator::weakETag:
            response.set_header("ETag", "W/" + file.etag);
            response.set_header("Last-Modified", lastModifiedDate);
            break;
        case FileOptions::Validator::lastModified: response.set_header("Last-Modified", lastModifiedDate); break;
        case FileOptions::Validator::none: break;
        }
        std::int64_t bodyStart = start;
        if (partial) {
            // With 1000 bytes and a request from 400, the normal answer is "bytes 400-999/1000"
            // with 600 bytes; the fault makes it "bytes 0-999/1000" with all 1000. Header and body
            // agree, so the client has to compare the start with what it asked for.
            if (fault && fault->kind == Fault::Kind::wrongRangeStart) bodyStart = 0;
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(bodyStart) + "-" + std::to_string(file.size - 1) + "/" +
                                                     std::to_string(file.size));
        } else {
            response.status = 200;
        }
        const std::int64_t length = file.size - bodyStart;
        if (length == 0) {
            response.set_content("", file.options.contentType);
            return;
        }
        // limit is where sending stops, length is what the headers announce. They differ only when
        // dropAfter asks for fewer bytes than the body has.
        std::int64_t limit = length;
        if (fault && fault->kind == Fault::Kind::dropAfter) limit = std::min(length, fault->bytes);
        const bool trickle = fault && fault->kind == Fault::Kind::trickle;
        // At least one byte per step, since an empty piece would never bring the body to its end.
        // Without trickle a piece is at most 1 MiB.
        const std::int64_t step = trickle ? std::max<std::int64_t>(1, fault->bytes) : 1 << 20;
        const double pause = trickle ? fault->stepSeconds : 0;
        {
            std::lock_guard lock(mutex);
            peakInFlight = std::max(peakInFlight, ++inFlight);
        }
        // release is called by the provider with the last piece and again by the library when it
        // is done with the response. The shared flag lets only the first call lower inFlight, even
        // across copies of the lambda.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto self = this;
        auto release = [self, finished](bool) {
            if (finished->exchange(true)) return;
            std::lock_guard lock(self->mutex);
            --self->inFlight;
        };
        response.set_content_provider(
            static_cast<std::size_t>(length), file.options.contentType,
            [self, file, bodyStart, limit, step, pause, release,
             buffer = std::make_shared<std::string>()](std::size_t offset, std::size_t wanted, httplib::DataSink& sink) {
                const auto at = static_cast<std::int64_t>(offset);
                // With dropAfter(100) on 1000 bytes the first call sends 100 bytes, and the next
                // one arrives with offset 100 and ends here. dropAfter(0) ends on the first call,
                // which leaves release to the library.
                if (at >= limit) return false; // drop the connection here
                const std::int64_t n = std::min({static_cast<std::int64_t>(wanted), limit - at, step});
                buffer->resize(static_cast<std::size_t>(n));
                file.read(bodyStart + at, n, buffer->data());
                const bool last = at + n >= limit;
                // The client may start its next request as soon as it has the last byte:
                // from then on this body no longer counts as being served.
                if (last) release(true);
                if (!sink.write(buffer->data(), buffer->size())) return false;
                if (last) return true;
                if (pause > 0) {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(pause);
                    while (std::chrono::steady_clock::now() < until) {
                        // The pause is cut into 5 ms sleeps so that a hub being destroyed, or a
                        // client that has gone, ends the body without waiting out a long step.
                        if (self->stopping.load() || !sink.is_writable()) return false;
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }
                return true;
            },
            release);
    }
};

namespace {

FakeHub::Fault faultOf(FakeHub::Fault::Kind kind) {
    FakeHub::Fault fault;
    fault.kind = kind;
    return fault;
}

} // namespace

FakeHub::Fault FakeHub::Fault::statusCode(int status, std::string retryAfter, std::string body) {
    Fault fault = faultOf(Kind::status);
    fault.status = status;
    fault.retryAfter = std::move(retryAfter);
    fault.body = std::move(body);
    return fault;
}

FakeHub::Fault FakeHub::Fault::htmlPage() { return faultOf(Kind::htmlPage); }

FakeHub::Fault FakeHub::Fault::htmlBody() { return faultOf(Kind::htmlBody); }

// The bytes count from the start of the body sent, not of the file: for a range from 400,
// dropAfter(100) stops at file offset 500.
FakeHub::Fault FakeHub::Fault::dropAfter(std::int64_t bytes) {
    Fault fault = faultOf(Kind::dropAfter);
    fault.bytes = bytes;
    return fault;
}

FakeHub::Fault FakeHub::Fault::trickle(std::int64_t bytes, double stepSeconds) {
    Fault fault = faultOf(Kind::trickle);
    fault.bytes = bytes;
    fault.stepSeconds = stepSeconds;
    return fault;
}

FakeHub::Fault FakeHub::Fault::redirectToMirror() { return faultOf(Kind::redirectToMirror); }

// Shows only when the request's range is honoured; a request without one gets the normal answer
// and still uses up the fault.
FakeHub::Fault FakeHub::Fault::wrongRangeStart() { return faultOf(Kind::wrongRangeStart); }

std::optional<std::string> FakeHub::RecordedRequest::header(const std::string& lowerCaseName) const {
    auto it = headers.find(lowerCaseName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// The handlers capture a raw State pointer because the servers that hold them are members of
// State: a shared_ptr there would form a cycle that keeps State alive for ever. Both servers bind
// before their threads start, so the ports are known before a handler puts one in a URL.
FakeHub::FakeHub() : state_(std::make_shared<State>()) {
    State* state = state_.get();
    state->hub.Get(".*", [state](const httplib::Request& request, httplib::Response& response) {
        state->record("hub", request);
        const std::string& path = request.path;
        static const std::string apiPrefix = "/api/models/";
        if (path.rfind(apiPrefix, 0) == 0) {
            // /api/models/<owner>/<name>/tree/main[/<folder>]
            const std::string rest = path.substr(apiPrefix.size());
            const auto tree = rest.find("/tree/main");
            if (tree == std::string::npos) {
                response.status = 404;
                return;
            }
            const std::string repoId = rest.substr(0, tree);
            std::string folder = rest.substr(tree + std::strlen("/tree/main"));
            if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
            state->serveListing(request, response, repoId, folder);
            return;
        }
        // /<owner>/<name>/resolve/main/<path>
        const auto resolve = path.find("/resolve/main/");
        // For "/o/n/resolve/main/a/b.bin" resolve is 4, so the id is the 3 characters "o/n" and
        // the path is "a/b.bin". A match at 0 is refused because it leaves no id.
        if (resolve == std::string::npos || resolve == 0) {
            response.status = 404;
            return;
        }
        const std::string repoId = path.substr(1, resolve - 1);
        const std::string filePath = path.substr(resolve + std::strlen("/resolve/main/"));
        state->serveFile("hub", request, response, repoId, filePath, true);
    });
    state->mirror.Get(".*", [state](const httplib::Request& request, httplib::Response& response) {
        state->record("mirror", request);
        // /mirror/<owner>/<name>/<path>
        const std::string& path = request.path;
        const std::string prefix = "/mirror/";
        if (path.rfind(prefix, 0) != 0) {
            response.status = 404;
            return;
        }
        const std::string rest = path.substr(prefix.size());
        const auto ownerEnd = rest.find('/');
        // A missing first slash is passed on as npos, so one check covers both cases.
        // "o/n/a/b.bin" splits at index 3 into "o/n" and "a/b.bin".
        const auto nameEnd = ownerEnd == std::string::npos ? ownerEnd : rest.find('/', ownerEnd + 1);
        if (nameEnd == std::string::npos) {
            response.status = 404;
            return;
        }
        state->serveFile("mirror", request, response, rest.substr(0, nameEnd), rest.substr(nameEnd + 1), false);
    });
    state->hubPort = state->hub.bind_to_any_port("127.0.0.1");
    state->mirrorPort = state->mirror.bind_to_any_port("127.0.0.1");
    // Thrown before either thread is started, so there is nothing to join.
    if (state->hubPort <= 0 || state->mirrorPort <= 0) throw std::runtime_error("FakeHub: cannot bind to 127.0.0.1");
    state->hubThread = std::thread([state] { state->hub.listen_after_bind(); });
    state->mirrorThread = std::thread([state] { state->mirror.listen_after_bind(); });
    // stop() is a no-op until a server runs, so a hub destroyed right away would leave its
    // thread in accept() for ever: wait until both serve.
    while (!state->hub.is_running() || !state->mirror.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// stopping is set first so that trickling bodies leave their pause; stop() then makes the listen
// calls return, and the joins wait for them. The handlers use a raw State pointer, so state_ may
// be released only after that.
FakeHub::~FakeHub() {
    state_->stopping.store(true);
    state_->hub.stop();
    state_->mirror.stop();
    if (state_->hubThread.joinable()) state_->hubThread.join();
    if (state_->mirrorThread.joinable()) state_->mirrorThread.join();
}

std::string FakeHub::baseUrl() const { return state_->baseUrl(); }

std::string FakeHub::mirrorUrl() const { return "http://127.0.0.1:" + std::to_string(state_->mirrorPort); }

// size and etag are taken from content before it is moved away. Changed content gets another ETag,
// so an If-Range with the old one no longer matches and a resume turns into a full download.
void FakeHub::addFile(const std::string& repoId, const std::string& path, std::string content, FileOptions options) {
    HubFile file;
    file.size = static_cast<std::int64_t>(content.size());
    file.etag = "\"" + hexHash(content) + "\"";
    file.content = std::move(content);
    file.options = std::move(options);
    std::lock_guard lock(state_->mutex);
    state_->repos[repoId][path] = std::move(file);
}

// The ETag depends on the size alone. Two generated files of equal size share it, and their bytes
// are equal too, as each starts at offset 0 of the pattern.
void FakeHub::addGeneratedFile(const std::string& repoId, const std::string& path, std::int64_t size, FileOptions options) {
    HubFile file;
    file.size = size;
    file.etag = "\"gen-" + std::to_string(size) + "\"";
    file.options = std::move(options);
    std::lock_guard lock(state_->mutex);
    state_->repos[repoId][path] = std::move(file);
}

// The repository's entry stays when its last file goes, so its root is then listed as an empty
// array and not as a 404.
void FakeHub::removeFile(const std::string& repoId, const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->repos[repoId].erase(path);
}

std::string FakeHub::generatedContent(std::int64_t offset, std::int64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    copyPattern(offset, length, bytes.data());
    return bytes;
}

void FakeHub::setPageSize(std::size_t entries) {
    std::lock_guard lock(state_->mutex);
    state_->pageSize = entries;
}

// Stays in force for that folder until another call replaces it, unlike a fault, which is used
// once. The page size has no effect on it.
void FakeHub::setListing(const std::string& repoId, const std::string& folder, std::string body, int status, std::string link,
                         std::string contentType) {
    std::lock_guard lock(state_->mutex);
    state_->listings[repoId + "\n" + folder] = {std::move(body), status, std::move(link), std::move(contentType)};
}

// The "file" prefix keeps this queue apart from a listing fault's for the same name. The key must
// be spelled as in serveFile, or the fault is not found.
void FakeHub::pushFault(const std::string& repoId, const std::string& path, Fault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults["file\n" + repoId + "\n" + path].push_back(std::move(fault));
}

void FakeHub::pushListingFault(const std::string& repoId, const std::string& folder, Fault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults["tree\n" + repoId + "\n" + folder].push_back(std::move(fault));
}

std::vector<FakeHub::RecordedRequest> FakeHub::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// substr cuts a path to the prefix's length and leaves a shorter one as it is, which then cannot
// match. Requests to both listeners count.
std::size_t FakeHub::countRequests(std::string_view pathPrefix) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->requests.begin(), state_->requests.end(), [&](const RecordedRequest& r) {
        return std::string_view(r.path).substr(0, pathPrefix.size()) == pathPrefix;
    }));
}

// Empties only the log; queued faults and the peak count stay.
void FakeHub::clearRequests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

int FakeHub::peakConcurrentDownloads() const {
    std::lock_guard lock(state_->mutex);
    return state_->peakInFlight;
}

} // namespace tolvek::testing
