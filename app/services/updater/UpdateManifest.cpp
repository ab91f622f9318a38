/*
 * Decides whether an update manifest offers something newer than the running version, and whether
 * a signature's trusted comment belongs to that offer. `newerRelease` parses the JSON, orders the
 * two versions through `compareVersions`, and only then looks up the package for the target.
 * `requireSignedRelease` comes later, once the signature has been verified, and holds the comment
 * against the manifest's version and the name `packageFileName` takes from the URL. The functions
 * share no state, and a refusal is thrown as std::runtime_error.
 */
#include "app/services/updater/UpdateManifest.h"

#include "app/services/SplitText.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tolvek::app {

namespace {

struct Version {
    std::vector<unsigned long> numbers;
    std::string prerelease;
};

// "v1.2.3-beta.1+build.7" becomes the numbers 1, 2, 3 and the tag "beta.1". The part from '+' on
// goes first, because it may hold a '-' of its own that would be taken for the start of a tag.
Version parseVersion(std::string text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.erase(0, 1);
    text = text.substr(0, text.find('+'));
    Version version;
    size_t dash = text.find('-');
    if (dash != std::string::npos) {
        version.prerelease = text.substr(dash + 1);
        text.resize(dash);
    }
    for (std::string_view part : splitText(text, '.')) {
        // At most nine digits: 999999999 fits even a 32-bit unsigned long, so std::stoul below
        // cannot overflow.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos || part.size() > 9)
            throw std::runtime_error("not a version: " + text);
        version.numbers.push_back(std::stoul(std::string(part)));
    }
    return version;
}

bool allDigits(std::string_view text) { return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos; }

// Pre-release tags by their dot-separated identifiers, as semantic versioning orders them:
// numbers by value ("beta.2" < "beta.10") and below words, words by their characters, and
// a tag that is the start of another below it ("rc" < "rc.1").
int comparePrereleases(const std::string& a, const std::string& b) {
    std::vector<std::string_view> left = splitText(a, '.');
    std::vector<std::string_view> right = splitText(b, '.');
    for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
        bool leftNumber = allDigits(left[i]);
        bool rightNumber = allDigits(right[i]);
        if (leftNumber != rightNumber) return leftNumber ? -1 : 1;
        if (leftNumber) {
            // Leading zeros are dropped but the last digit is kept: "007" becomes "7" and "000"
            // becomes "0". After that the longer number is the larger one ("10" over "9"), and
            // equal lengths compare as text, so a number of any length is ordered without
            // converting it.
            std::string_view x = left[i].substr(std::min(left[i].find_first_not_of('0'), left[i].size() - 1));
            std::string_view y = right[i].substr(std::min(right[i].find_first_not_of('0'), right[i].size() - 1));
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (left[i] != right[i]) {
            return left[i] < right[i] ? -1 : 1;
        }
    }
    if (left.size() == right.size()) return 0;
    return left.size() < right.size() ? -1 : 1;
}

} // namespace

std::string packageFileName(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t scheme = path.find("://");
    if (path.find('/', scheme == std::string::npos ? 0 : scheme + 3) == std::string::npos) return "";
    std::string name = path.substr(path.rfind('/') + 1);
    // Decoded only after the split, so an escaped slash does not count as a separator. GLib
    // answers null for a malformed escape, and the name is then used as it stands.
    gchar* decoded = g_uri_unescape_string(name.c_str(), nullptr);
    if (!decoded) return name;
    std::string result = decoded;
    g_free(decoded);
    return result;
}

void requireSignedRelease(std::string_view trustedComment, const Release& release) {
    std::string version, file;
    for (std::string_view field : splitText(trustedComment, '\t')) {
        // Only the first colon separates key from value, so a value may hold more of them. Fields
        // without a colon and unknown keys are passed over.
        size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = field.substr(0, colon);
        if (key == "version") version = field.substr(colon + 1);
        else if (key == "file") file = field.substr(colon + 1);
    }
    if (version.empty() || file.empty()) throw std::runtime_error("the update's signature does not name its version and file");
    // Compared as text, not by `compareVersions`: "v1.2.3" and "1.2.3" rank the same but do not
    // match here.
    if (version != release.version)
        throw std::runtime_error("the update's signature is for version " + version + ", not " + release.version);
    std::string offered = packageFileName(release.url);
    if (file != offered) throw std::runtime_error("the update's signature is for the file " + file + ", not " + offered);
}

int compareVersions(const std::string& a, const std::string& b) {
    Version left = parseVersion(a);
    Version right = parseVersion(b);
    size_t count = std::max(left.numbers.size(), right.numbers.size());
    for (size_t i = 0; i < count; ++i) {
        // Missing numbers count as 0, so "1.2" equals "1.2.0".
        unsigned long x = i < left.numbers.size() ? left.numbers[i] : 0;
        unsigned long y = i < right.numbers.size() ? right.numbers[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    if (left.prerelease == right.prerelease) return 0;
    // With equal numbers the version without a tag is the newer one: 1.0.0 comes after 1.0.0-rc.1.
    if (left.prerelease.empty()) return 1;
    if (right.prerelease.empty()) return -1;
    return comparePrereleases(left.prerelease, right.prerelease);
}

std::optional<Release> newerRelease(std::string_view manifest, const std::string& target, const std::string& currentVersion) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // fails the next check.
    nlohmann::json parsed = nlohmann::json::parse(manifest, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("version") || !parsed["version"].is_string())
        throw std::runtime_error("the update manifest is malformed");
    Release release;
    release.version = parsed["version"].get<std::string>();
    // Before the platforms are looked at, so a manifest that is not newer is no error even when it
    // lacks this target.
    if (compareVersions(release.version, currentVersion) <= 0) return std::nullopt;
    // A field that is missing or not a string reads as empty. Notes and date may stay so; URL and
    // signature are checked below.
    auto text = [](const nlohmann::json& object, const char* key) {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    release.notes = text(parsed, "notes");
    release.date = text(parsed, "pub_date");
    const nlohmann::json platforms = parsed.value("platforms", nlohmann::json::object());
    if (!platforms.is_object() || !platforms.contains(target) || !platforms[target].is_object())
        throw std::runtime_error("the update manifest has no package for " + target);
    release.url = text(platforms[target], "url");
    release.signature = text(platforms[target], "signature");
    if (release.url.empty() || release.signature.empty())
        throw std::runtime_error("the update manifest's package for " + target + " has no URL or signature");
    return release;
}

} // namespace tolvek::app
