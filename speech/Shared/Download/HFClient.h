#pragma once

#include "platform/http/HttpRequest.h"
#include "platform/http/HttpResponse.h"
#include "platform/http/HttpSession.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// What every request to the model hub has in common: the shared session, the offline
// switch, the access token and the checks and header parsers hub responses need.
namespace HFClient {

// Created once, on first use, with the proxies of ModelRegistry::configureProxySettings().
const tolvek::http::Session& session();

// While on, every hub request of the package fails with DownloadError::networkDisabled.
bool offlineMode();
void setOfflineMode(bool on);

// HF_TOKEN, else HUGGING_FACE_HUB_TOKEN, else HUGGINGFACEHUB_API_TOKEN, read on every
// call; the first one that is set wins, even when it is empty. White space around the
// token is dropped.
std::optional<std::string> huggingFaceToken();

// Adds "Authorization: Bearer <token>" when a token exists and the request goes to the
// configured hub itself: the same scheme, host and port as ModelRegistry::baseURL(), over
// HTTPS (plain HTTP only for a loopback mirror). Other hosts (a paging link, a mirror
// named by a server) never receive the token.
void authorize(tolvek::http::Request& request);

// The first 512 bytes, trimmed and lower-cased, begin with "<!doctype html", "<html" or
// "<?xml".
bool looksLikeHTML(std::string_view body);

// Throws DownloadError::htmlErrorResponse when a body meant to be JSON is markup.
void validateJSONResponse(std::string_view body, const std::string& path);

// Seconds from "Retry-After": a decimal number (at least 0) or an HTTP date in any of its
// three forms (seconds until then, at least 0); nothing when absent or unreadable.
std::optional<double> retryAfter(const tolvek::http::Response& response);
std::optional<double> retryAfter(const tolvek::http::Response& response, std::time_t now);

// The target of the "Link" header's entry whose rel includes "next".
std::optional<std::string> nextPageURL(const tolvek::http::Response& response);

} // namespace HFClient

} // namespace kelvane
