/*
 * Turns the entries of a process folder into the facts that ResponsibleApp asks for. parentOf()
 * and executableName() read the process afresh at each call; lookups() wraps them in closures and
 * adds identity and display name by matching the executable name against the desktop entries. The
 * closures share the root and the entries through shared pointers, so both last as long as the
 * closures do.
 */
#include "engine/Capture/SystemProcessTable.h"

#include "engine/Capture/DesktopEntries.h"
#include "platform/text/Utf8.h"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace tolvek::engine::SystemProcessTable {

namespace {

std::string processFolder(const std::string& root, std::int32_t pid) { return root + "/" + std::to_string(pid); }

// "<pid> (<comm>) <state> <ppid> ...": the name may hold blanks and parentheses, so it
// ends at the last ")".
std::optional<std::string> statLine(std::int32_t pid, const std::string& root) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in(processFolder(root, pid) + "/stat", std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// The marker is cut before the last slash is sought: "/opt/x/player (deleted)" becomes "player".
std::optional<std::string> lastComponent(std::string path) {
    static const std::string replaced = " (deleted)"; // the binary was updated while running
    if (path.size() > replaced.size() && path.compare(path.size() - replaced.size(), replaced.size(), replaced) == 0) {
        path.resize(path.size() - replaced.size());
    }
    const auto slash = path.rfind('/');
    std::string name = text::sanitizeUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
    if (name.empty()) return std::nullopt;
    return name;
}

// Desktop entries read at most once per lookups object, on first use.
struct Identities {
    std::vector<std::string> folders;
    // Concurrent first callers wait for one scan. If the scan throws, the flag stays unset and the
    // next call tries again.
    std::once_flag scanned;
    DesktopEntries entries;

    const DesktopEntries& get() {
        std::call_once(scanned, [this] { entries = DesktopEntries::scan(folders); });
        return entries;
    }
};

} // namespace

std::optional<std::int32_t> parentOf(std::int32_t pid, const std::string& processRoot) {
    const std::optional<std::string> line = statLine(pid, processRoot);
    if (!line) return std::nullopt;
    // For "7 (a) b) S 1" the rest after the last parenthesis is " S 1", which gives state S and
    // parent 1; the first one would have cut the name short.
    const auto close = line->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line->substr(close + 1));
    std::string state;
    long long parent = 0;
    // Parsed as a wider type and checked against the range first, so the cast below cannot change
    // the value.
    if (!(fields >> state >> parent) || parent <= 0 || parent > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(parent);
}

std::optional<std::string> executableName(std::int32_t pid, const std::string& processRoot) {
    if (pid <= 0) return std::nullopt;
    std::string target(4096, '\0');
    const ssize_t length = ::readlink((processFolder(processRoot, pid) + "/exe").c_str(), target.data(), target.size());
    // readlink() writes no terminator, so the returned length alone tells where the name ends. An
    // error or an empty link falls through to the stat line.
    if (length > 0) {
        target.resize(static_cast<std::size_t>(length));
        return lastComponent(target);
    }
    const std::optional<std::string> line = statLine(pid, processRoot);
    if (!line) return std::nullopt;
    // The name runs from the first opening to the last closing parenthesis: "7 (a (b)) S 1" gives
    // "a (b)".
    const auto open = line->find('(');
    const auto close = line->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close <= open) return std::nullopt;
    return lastComponent(line->substr(open + 1, close - open - 1));
}

ResponsibleApp::Lookups lookups(std::string processRoot, std::vector<std::string> applicationFolders) {
    // std::function needs closures that can be copied and a once_flag cannot be, so they share one
    // Identities object.
    auto identities = std::make_shared<Identities>();
    identities->folders = std::move(applicationFolders);
    auto root = std::make_shared<const std::string>(std::move(processRoot));
    // Returns the executable name even when no entry matches, so that bundleId can fall back on it
    // without a second read.
    auto entryOf = [identities,
                    root](std::int32_t pid) -> std::pair<std::optional<std::string>, std::optional<DesktopEntries::Entry>> {
        std::optional<std::string> executable = executableName(pid, *root);
        if (!executable) return {std::nullopt, std::nullopt};
        return {executable, identities->get().forExecutable(*executable)};
    };
    ResponsibleApp::Lookups table;
    table.parentOf = [root](std::int32_t pid) { return parentOf(pid, *root); };
    table.executableName = [root](std::int32_t pid) { return executableName(pid, *root); };
    table.bundleId = [entryOf](std::int32_t pid) -> std::optional<std::string> {
        auto [executable, entry] = entryOf(pid);
        return entry ? std::optional<std::string>(entry->id) : executable;
    };
    // Unlike bundleId, this does not fall back on the executable name.
    table.appName = [entryOf](std::int32_t pid) -> std::optional<std::string> {
        auto [executable, entry] = entryOf(pid);
        if (!entry || entry->name.empty()) return std::nullopt;
        return entry->name;
    };
    table.executablesOf = [identities](const std::string& bundleId) { return identities->get().executablesOf(bundleId); };
    return table;
}

ResponsibleApp::Lookups lookups() { return lookups(defaultProcessRoot, DesktopEntries::standardFolders()); }

} // namespace tolvek::engine::SystemProcessTable
