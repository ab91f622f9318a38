#pragma once

#include "app/services/http/HttpClient.h"
#include "app/services/updater/Minisign.h"
#include "app/services/updater/UpdateManifest.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::app {

// A downloaded package whose signature has been checked against the configured key; only
// `Updater::download` makes one, so nothing unchecked can reach `install`.
class VerifiedPackage {
public:
    const std::string& bytes() const { return bytes_; }

private:
    friend class Updater;
    explicit VerifiedPackage(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string bytes_;
};

// Signed updates: the manifest from the update feed, the package for this system, its
// minisign signature checked against the configured public key before anything of it is
// unpacked (the signature's trusted comment must name the manifest's version and file, so
// an older signed package cannot pass for a newer release), and the installation folder
// replaced whole by one with the package's files. Redirects are followed over https only.
class Updater {
public:
    struct Config {
        std::vector<std::string> endpoints; // manifest URLs, tried in order
        std::string publicKey;              // base64 text of a minisign public-key file
        std::string currentVersion;
        std::string target;           // "linux-x86_64"
        std::string installDirectory; // the folder of the running executable
    };

    explicit Updater(Config config);

    // "linux-" followed by this machine's architecture.
    static std::string currentTarget();

    // The newer release, or nothing. Throws std::runtime_error.
    std::optional<Release> check(const std::atomic<bool>& cancelled) const;
    // Throws std::runtime_error when the release is not newer than the running version, the
    // download fails or the signature does not hold for this release.
    VerifiedPackage download(const Release& release, const HttpProgress& progress, const std::atomic<bool>& cancelled) const;
    void install(const VerifiedPackage& package) const;

private:
    Minisign::PublicKey key() const;

    Config config_;
};

} // namespace tolvek::app
