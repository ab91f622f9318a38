#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/Repo.h"
#include "tests/speech/Shared/Download/HubTestSupport.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane::testing {

inline const std::string kokoroHubRepo = "Drevani/kokoro-82m-coreml";

// Stage bundles as plain files: enough for everything that only looks at the file layout
// and for the flexible-shape test, which reads "model.mil" alone.
enum class BundleKind { current, legacy };

// A model.mil whose metadata line, when present, sits in the middle of a line.
std::string milProgram(BundleKind kind);

// "<folder>/<name>/model.mil" and "coremldata.bin".
void writeBundle(const std::filesystem::path& folder, const std::string& name, BundleKind kind);

// Every required file of the repository (stage bundles, vocabulary, default voice, the
// g2pW bundle) in `folder`, the stage bundles of the given kind.
void writeRepositoryFolder(const std::filesystem::path& folder, Repo repo, BundleKind stages);

// The same files served by the fake hub under the repository's sub-path.
void serveRepository(tolvek::testing::FakeHub& hub, Repo repo, BundleKind stages);

// The names of the model's stage bundles.
std::vector<std::string> stageNames();

// The state of a stage bundle in `folder`: "current", "legacy" or
// "absent".
std::string bundleState(const std::filesystem::path& folder, const std::string& name);

// Every message of the package at every level while it lives.
class MessageCapture {
public:
    struct Line {
        AppLogger::Level level;
        std::string category;
        std::string message;
    };
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    std::vector<Line> lines() const;
    // Messages of the category, in order.
    std::vector<std::string> messages(const std::string& category) const;
    // Messages of the category that contain `text`.
    std::size_t count(const std::string& category, const std::string& text) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

} // namespace kelvane::testing
