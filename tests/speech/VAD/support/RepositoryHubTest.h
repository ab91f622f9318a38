#pragma once

#include "VadFixtures.h"
#include "tests/speech/Shared/Download/HubTestSupport.h"

#include <functional>
#include <string>

namespace kelvane::testing {

// The fake hub of HubTest serving a repository whose files `write` puts into a folder,
// and the user's data folder inside the scratch folder, so the package's models root
// (modelsRoot()) lies there too; with the checks shared by the repositories whose models
// the package keeps in one folder of that root.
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

    using Download = std::function<std::filesystem::path(bool force)>;

    // A forced download over a complete folder holding a stray file deletes the folder and
    // fetches the repository again.
    void expectForceFetchesAgain(const std::string& repoId, const Download& download,
                                 const std::function<bool(const std::filesystem::path&)>& modelsExist) {
        const std::filesystem::path folder = download(false);
        hubtest::writeFile(folder / "stale.txt", "left from before");
        hub.clearRequests();
        EXPECT_EQ(download(true), folder);
        EXPECT_GT(fileRequests(repoId), 0u);
        EXPECT_FALSE(std::filesystem::exists(folder / "stale.txt"));
        EXPECT_TRUE(modelsExist(folder));
    }

    // The repository's folder `own` (under the models root) is a link to the folder of
    // another repository holding `otherFile`: downloads with and without force are refused
    // before anything on disk changes or the hub is asked.
    void expectLinkToAnotherRepositoryRefused(const std::string& own, const std::filesystem::path& otherFile,
                                              const Download& download) {
        const std::filesystem::path other = modelsRoot() / *otherFile.begin();
        hubtest::writeFile(modelsRoot() / otherFile, "other repository");
        std::filesystem::create_directory_symlink(other, modelsRoot() / own);
        for (const bool force : {true, false}) EXPECT_THROW(download(force), std::filesystem::filesystem_error) << force;
        EXPECT_EQ(hubtest::readFile(modelsRoot() / otherFile), "other repository");
        EXPECT_TRUE(std::filesystem::is_symlink(modelsRoot() / own));
        EXPECT_EQ(hub.requests().size(), 0u);
    }

    hubtest::EnvironmentScope data{"XDG_DATA_HOME", (std::filesystem::path(scratch.path()) / "data").string()};
};

} // namespace kelvane::testing
