/*
 * Fetches the update manifest, downloads the package it offers and hands it to the installer.
 * `check` yields a Release, `download` turns that into a VerifiedPackage once signature, version
 * and file name agree, and `install` accepts nothing else. Apart from the configuration no state
 * is kept between the calls.
 */
#include "app/services/updater/Updater.h"

#include "app/services/updater/TarGzPackage.h"

#include <sys/utsname.h>

#include <stdexcept>

namespace tolvek::app {

namespace {
// Update hosts commonly hand the files over to a download host.
constexpr long redirectLimit = 5;
} // namespace

Updater::Updater(Config config) : config_(std::move(config)) {}

std::string Updater::currentTarget() {
    struct utsname system {};
    ::uname(&system);
    return std::string("linux-") + system.machine;
}

Minisign::PublicKey Updater::key() const {
    if (config_.publicKey.empty()) throw std::runtime_error("updates are not configured: there is no update key");
    return Minisign::parsePublicKey(config_.publicKey);
}

std::optional<Release> Updater::check(const std::atomic<bool>& cancelled) const {
    // Called only for its exception: without a key no feed is asked, as no package could be
    // verified later.
    key();
    if (config_.endpoints.empty()) throw std::runtime_error("updates are not configured: there is no update feed");
    std::string lastError;
    for (const std::string& endpoint : config_.endpoints) {
        try {
            HttpRequest request;
            request.url = endpoint;
            request.maxRedirects = redirectLimit;
            request.redirectsOverHttpsOnly = true;
            request.connectTimeoutMs = 30000;
            HttpResponse response = performHttp(request, cancelled);
            if (response.status < 200 || response.status > 299)
                throw std::runtime_error("the update feed answered with status " + std::to_string(response.status));
            // The first feed with a usable manifest decides, even when it has nothing newer. A bad
            // status or a malformed manifest throws and moves on to the next feed.
            return newerRelease(response.body, config_.target, config_.currentVersion);
        } catch (const std::exception& error) {
            lastError = error.what();
        }
    }
    // Reached only when every feed has failed; the list is not empty, so this is the last one's
    // error.
    throw std::runtime_error(lastError);
}

VerifiedPackage Updater::download(const Release& release, const HttpProgress& progress, const std::atomic<bool>& cancelled) const {
    Minisign::PublicKey publicKey = key();
    // Tested again here because the release comes from the caller; an older one is refused before
    // anything is fetched.
    if (compareVersions(release.version, config_.currentVersion) <= 0)
        throw std::runtime_error("the update's version " + release.version + " is not newer than the running " +
                                 config_.currentVersion);
    HttpRequest request;
    request.url = release.url;
    request.maxRedirects = redirectLimit;
    request.redirectsOverHttpsOnly = true;
    request.connectTimeoutMs = 30000;
    HttpProgress keeping = progress;
    // The signature covers the whole package, so the body must be kept as well as reported.
    keeping.keepBody = true;
    HttpResponse response = performHttp(request, cancelled, keeping);
    if (response.status < 200 || response.status > 299)
        throw std::runtime_error("the update download answered with status " + std::to_string(response.status));
    // Both checks come before the VerifiedPackage is made: first the signature over the bytes,
    // then its trusted comment against the release.
    requireSignedRelease(Minisign::verify(publicKey, response.body, release.signature), release);
    return VerifiedPackage(std::move(response.body));
}

// The archive is read to its end before the folder is touched, so a damaged one changes nothing.
void Updater::install(const VerifiedPackage& package) const { installPackage(readTarGz(package.bytes()), config_.installDirectory); }

} // namespace tolvek::app
