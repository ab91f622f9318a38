#pragma once

#include "platform/http/HttpSession.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvane {

// Where the model hub is and how its URLs look. A deployment can point the package at a
// mirror without code changes: a base address from the caller or the environment
// (REGISTRY_URL, then MODEL_REGISTRY_URL), and a table that renames repositories.
//
// The custom base and the overrides are process-wide: set them before downloads start.
namespace ModelRegistry {

// The public hub.
inline constexpr const char* defaultBaseURL = "https://huggingface.co";

class Error : public std::runtime_error {
public:
    // The joined text did not form a URL.
    static Error invalidURL(const std::string& text);
    const std::string& text() const { return text_; }

private:
    Error(std::string description, std::string text) : std::runtime_error(std::move(description)), text_(std::move(text)) {}
    std::string text_;
};

// The custom value when one was set, else REGISTRY_URL, else MODEL_REGISTRY_URL, else the
// public hub. The environment is read on every call; a value is taken without surrounding
// white space or trailing "/", and one that is empty counts as unset.
std::string baseURL();
void setBaseURL(std::string url);

std::map<std::string, std::string> repoOverrides();
void setRepoOverrides(std::map<std::string, std::string> overrides);

// The repository id after the overrides: an exact key, or the longest key followed by "/"
// (a sub-folder key wins over its repository's key).
std::string mapRepoPath(const std::string& repo);

// "<base>/<mapped repo>/resolve/main/<path>". The parts are joined as they are; callers
// percent-encode the path. Throws Error when the text is no URL.
std::string resolveModel(const std::string& repo, const std::string& path);
// "<base>/api/models/<mapped repo>/<path>".
std::string apiModels(const std::string& repo, const std::string& path);
// "<base>/api/datasets/<dataset>/<path>" (no overrides).
std::string apiDatasets(const std::string& dataset, const std::string& path);
// "<base>/datasets/<dataset>/resolve/main/<path>" (no overrides).
std::string resolveDataset(const std::string& dataset, const std::string& path);
// "<base>/datasets/<dataset>/resolve/main"; never throws.
std::string resolveDatasetBase(const std::string& dataset);

// Proxies from the lower-case https_proxy and http_proxy variables (host and explicit port
// required; "host:port" without a scheme is an HTTP proxy; a socks4, socks4a, socks5 or
// socks5h scheme is kept; user name and password go to the proxy); nothing when neither
// gives one. Unusable values are logged (with any user name and password blanked out) and
// skipped.
std::optional<tolvek::http::ProxySettings> configureProxySettings();

// Forgets the custom base and the overrides, so tests can each start from the process's
// first state.
void resetForTesting();

} // namespace ModelRegistry

} // namespace kelvane
