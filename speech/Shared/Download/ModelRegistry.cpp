#include "speech/Shared/Download/ModelRegistry.h"

#include "platform/http/Url.h"
#include "speech/Shared/AppLogger.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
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

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Values often come from files or command output: a trailing line break or stray spaces
// are not part of the address.
std::string_view trimmedSpace(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    return text;
}

// A proxy value that did not parse may hold a password with characters that would end an
// authority ("/", "?", "#"), so everything before its last "@" counts as user info.
std::string redactedProxyValue(std::string_view text) {
    const auto at = text.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    const auto scheme = text.find("://");
    const std::size_t start = scheme != std::string_view::npos && scheme < at ? scheme + 3 : 0;
    return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

// The schemes that change how the proxy is spoken to. Any other scheme (http, https, or a
// slip of the pen) means a plain HTTP proxy, as it always has.
bool isSocksScheme(const std::string& scheme) {
    return scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
}

std::optional<tolvek::http::ProxyEndpoint> proxyFrom(const char* variable, const char* schemeWord) {
    const char* raw = std::getenv(variable);
    if (!raw) return std::nullopt;
    const std::string value(trimmedSpace(raw));
    // "proxy:3128", as curl, wget and the Python clients take it: an HTTP proxy. Read as a
    // URL it would be the scheme "proxy" with no host, and downloads would go direct.
    const std::string text = value.find("://") == std::string::npos && !value.empty() ? "http://" + value : value;
    const auto parts = tolvek::http::parseUrl(text);
    if (!parts || !parts->port) {
        // A proxy URL can hold a password; the log line never does.
        logger().warning(std::string("Invalid ") + schemeWord + " proxy URL: " + redactedProxyValue(value));
        return std::nullopt;
    }
    std::string host = parts->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    logger().info(std::string("Configured ") + schemeWord + " proxy: " + host + ":" + std::to_string(*parts->port));
    tolvek::http::ProxyEndpoint endpoint{parts->host, *parts->port};
    if (isSocksScheme(parts->scheme)) endpoint.scheme = parts->scheme;
    // Without these a proxy that asks for a password answers 407 to every request.
    endpoint.user = parts->user;
    endpoint.password = parts->password;
    return endpoint;
}

} // namespace

// The text can hold a mirror address written with a user name and password; the message
// (which goes to logs and to the user) never does.
Error Error::invalidURL(const std::string& text) {
    return Error("Invalid URL construction: " + tolvek::http::redactUserInfo(text), text);
}

std::string baseURL() {
    {
        std::lock_guard lock(state().mutex);
        if (state().customBaseURL) return *state().customBaseURL;
    }
    for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL"}) {
        const char* raw = std::getenv(name);
        if (!raw) continue;
        // As shells and service files hand it over: stray white space is no part of the
        // address, and an empty value is no address at all.
        std::string_view value = trimmedSpace(raw);
        if (value.empty()) continue;
        // "https://mirror.example/hf/" names the same place as without the "/"; kept, it
        // would double the "/" before every endpoint path, which servers that do not merge
        // slashes answer with 404.
        while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
        return std::string(value);
    }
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
