/*
 * Assembles the AppContext from the embedded files and can do so on a thread with a larger stack.
 * The identifier in the configuration decides the user's folders, then the capability files and
 * access rules are read, each window's page is checked, and the checker is built last from the
 * rules and folders. Failures travel as exceptions up to the thread's entry function, which turns
 * them into text for the waiting caller.
 */
#include "app/AppContext.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tolvek::app {

using nlohmann::json;

namespace {

constexpr size_t contextStackBytes = 8 * 1024 * 1024;

json configFile(const AssetTable& files, const std::string& key) {
    // contains is asked first because resolve answers a missing key with fallbacks, down to
    // "/index.html", and the wrong file would then be parsed.
    std::optional<Asset> file = files.contains(key) ? files.resolve(key) : std::nullopt;
    if (!file) throw std::runtime_error("configuration file " + key + " is not embedded");
    // With exceptions switched off, bad JSON comes back as a discarded value, so the error can
    // name the file.
    json parsed = json::parse(file->body, nullptr, false);
    if (parsed.is_discarded()) throw std::runtime_error("configuration file " + key + " is not valid JSON");
    return parsed;
}

// Lives on the stack of createContextOnThread. The new thread writes it and the caller reads it
// only after the join, so it needs no lock.
struct ContextJob {
    const std::function<std::unique_ptr<AppContext>()>* create;
    std::unique_ptr<AppContext> context;
    std::string failure;
};

// An exception that left a thread's entry function would terminate the process, so all of them end
// here as text.
void* runContextJob(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = (*job->create)();
    } catch (const std::exception& error) {
        job->failure = error.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

} // namespace

std::unique_ptr<AppContext> AppContext::fromEmbedded() {
    AssetTable config(embeddedConfig());
    std::string identifier = configFile(config, "/app.json").at("identifier").get<std::string>();
    return fromEmbedded(ScopeBases::fromEnvironment(identifier));
}

std::unique_ptr<AppContext> AppContext::fromEmbedded(const ScopeBases& bases) {
    AssetTable configFiles(embeddedConfig());
    AppConfig config = AppConfig::parse(configFile(configFiles, "/app.json"));
    std::vector<json> capabilities;
    for (const std::string& identifier : config.capabilities)
        capabilities.push_back(configFile(configFiles, "/capabilities/" + identifier + ".json"));
    AccessRules rules = AccessRules::parse(configFile(configFiles, "/access.json"), capabilities);

    AssetTable pages(embeddedPages());
    for (const WindowConfig& window : config.windows) {
        // Pages are configured without the leading slash but embedded with it: "index.html" is
        // looked up as "/index.html".
        if (!pages.contains("/" + window.page))
            throw std::runtime_error("page " + window.page + " of window " + window.label + " is not embedded");
    }
    auto context = std::unique_ptr<AppContext>(new AppContext{std::move(config), pages, nullptr});
    context->checker = std::make_unique<CapabilityChecker>(std::move(rules), bases);
    return context;
}

std::unique_ptr<AppContext> createContextOnThread(const std::function<std::unique_ptr<AppContext>()>& create) {
    ContextJob job{&create, nullptr, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, contextStackBytes);
    pthread_t thread;
    // Tried only when the stack size was accepted. These functions return their error code instead
    // of setting errno, hence strerror(error).
    if (error == 0) error = pthread_create(&thread, &attributes, runContextJob, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) unrecoverable(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_setname_np(thread, "tolvek-context");
    error = pthread_join(thread, nullptr);
    if (error != 0) unrecoverable(std::string("failed to join the context-creation thread: ") + std::strerror(error));
    // Also taken when create returned null without throwing; the reason printed is then empty.
    if (!job.context) {
        // Line breaks become spaces so that the report stays on one line.
        for (char& c : job.failure) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        std::fprintf(stderr, "tolvek: the generated application context failed during creation: %s\n", job.failure.c_str());
        std::fflush(stderr);
        std::exit(101);
    }
    return std::move(job.context);
}

void unrecoverable(const std::string& message) {
    std::fprintf(stderr, "tolvek: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace tolvek::app
