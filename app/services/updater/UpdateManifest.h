#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvek::app {

// The update feed's manifest, one JSON object:
//   {"version": "0.5.6", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the
//                   minisign signature file of the package>"}}}
struct Release {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;
};

// The release for `target` when the manifest's version is newer than `currentVersion`;
// nothing when it is not. Throws std::runtime_error for a malformed manifest or one that
// has no package for the target.
std::optional<Release> newerRelease(std::string_view manifest, const std::string& target, const std::string& currentVersion);

// The package's file name: the last part of its URL's path, with %XX escapes decoded.
std::string packageFileName(const std::string& url);

// The manifest itself is not signed, only the package and the trusted comment of its
// signature ("timestamp:<seconds>\tfile:<package file name>\tversion:<version>"). So the
// comment must name the release the manifest offers: its version and its file. Throws
// std::runtime_error saying what differs.
void requireSignedRelease(std::string_view trustedComment, const Release& release);

// Semantic versions ("1.2.3", "v1.2.3-beta.1"): < 0, 0 or > 0.
int compareVersions(const std::string& a, const std::string& b);

} // namespace tolvek::app
