#include "speech/Shared/Download/ModelRegistry.h"

#include "platform/http/Url.h"
#include "speech/Shared/AppLogger.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kelvane::ModelRegistry {

namespace {

struct RegistryState {
    std::mutex mutex;
    std::optional<std::string> customBaseURL;
    std::map<std::string, std::string> overrides;
};

RegistryState& state() {
    static RegistryState registry;
    return registry;
}

const AppLogger& logger() {
    static const AppLogger log("ModelRegistry");
    return log;
}

std::string checked(std::string text) {
    if (!tolvek::http::parseUrl(text)) throw Error::invalidURL(text);
    return text;
}

std::optional<tolvek::http::ProxyEndpoint> proxyFrom(const char* variable, const char* schemeWord) {
    const char* raw = std::getenv(variable);
    if (!raw) return std::nullopt;
    const std::string value(raw);
    const auto parts = tolvek::http::parseUrl(value);
    if (!parts || !parts->port) {
        // A proxy URL can hold a password; the log line never does.
        logger().warning(std::string("Invalid ") + schemeWord + " proxy URL: " + tolvek::http::redactUserInfo(value));
        return std::nullopt;
    }
    std::string host = parts->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    logger().info(std::string("Configured ") + schemeWord + " proxy: " + host + ":" + std::to_string(*parts->port));
    return tolvek::http::ProxyEndpoint{parts->host, *parts->port};
}

} // namespace

Error Error::invalidURL(const std::string& text) { return Error("Invalid URL construction: " + text, text); }

std::string baseURL() {
    {
        std::lock_guard lock(state().mutex);
        if (state().customBaseURL) return *state().customBaseURL;
    }
    if (const char* value = std::getenv("REGISTRY_URL")) return value;
    if (const char* value = std::getenv("MODEL_REGISTRY_URL")) return value;
    return defaultBaseURL;
}

void setBaseURL(std::string url) {
    std::lock_guard lock(state().mutex);
    state().customBaseURL = std::move(url);
}

std::map<std::string, std::string> repoOverrides() {
    std::lock_guard lock(state().mutex);
    return state().overrides;
}

void setRepoOverrides(std::map<std::string, std::string> overrides) {
    std::lock_guard lock(state().mutex);
    state().overrides = std::move(overrides);
}

std::string mapRepoPath(const std::string& repo) {
    const auto overrides = repoOverrides();
    if (overrides.empty()) return repo;
    std::vector<const std::pair<const std::string, std::string>*> entries;
    for (const auto& entry : overrides) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
    for (const auto* entry : entries) {
        const std::string& key = entry->first;
        if (repo == key) return entry->second;
        if (repo.size() > key.size() && repo.compare(0, key.size(), key) == 0 && repo[key.size()] == '/') {
            return entry->second + repo.substr(key.size());
        }
    }
    return repo;
}

std::string resolveModel(const std::string& repo, const std::string& path) {
    return checked(baseURL() + "/" + mapRepoPath(repo) + "/resolve/main/" + path);
}

std::string apiModels(const std::string& repo, const std::string& path) {
    return checked(baseURL() + "/api/models/" + mapRepoPath(repo) + "/" + path);
}

std::string apiDatasets(const std::string& dataset, const std::string& path) {
    return checked(baseURL() + "/api/datasets/" + dataset + "/" + path);
}

std::string resolveDataset(const std::string& dataset, const std::string& path) {
    return checked(baseURL() + "/datasets/" + dataset + "/resolve/main/" + path);
}

std::string resolveDatasetBase(const std::string& dataset) { return baseURL() + "/datasets/" + dataset + "/resolve/main"; }

std::optional<tolvek::http::ProxySettings> configureProxySettings() {
    tolvek::http::ProxySettings settings;
    settings.https = proxyFrom("https_proxy", "HTTPS");
    settings.http = proxyFrom("http_proxy", "HTTP");
    if (settings.empty()) return std::nullopt;
    return settings;
}

void resetForTesting() {
    std::lock_guard lock(state().mutex);
    state().customBaseURL.reset();
    state().overrides.clear();
}

} // namespace kelvane::ModelRegistry
