#pragma once

#include "VadFixtures.h"
#include "tests/speech/Shared/Download/HubTestSupport.h"

#include <functional>
#include <string>

namespace kelvane::testing {

// The fake hub of HubTest serving a repository whose files `write` puts into a folder,
// and the user's data folder inside the scratch folder, so the package's models root
// (modelsRoot()) lies there too.
class RepositoryHubTest : public hubtest::HubTest {
protected:
    // Serves every file `write` makes below a folder, at `prefix` + its relative path.
    void serveRepository(const std::string& repoId, const std::function<void(const std::filesystem::path&)>& write,
                         const std::string& prefix = {}) {
        tolvek::testing::TempDir dir;
        write(std::filesystem::path(dir.path()));
        for (const auto& [path, content] : filesBelow(std::filesystem::path(dir.path()))) hub.addFile(repoId, prefix + path, content);
    }
    std::filesystem::path modelsRoot() const { return root() / "data" / "Kelvane" / "Models"; }
    // Requests for files of the repository (listings left out).
    std::size_t fileRequests(const std::string& repoId) const { return hub.countRequests("/" + repoId + "/resolve/"); }

    hubtest::EnvironmentScope data{"XDG_DATA_HOME", (std::filesystem::path(scratch.path()) / "data").string()};
};

} // namespace kelvane::testing
