#include "engine/Watch/ProcessIdentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace tolvek::engine::ProcessIdentity {

namespace {

constexpr std::size_t kMaxProcFile = 64 * 1024;

std::string processFolder(const std::string& root, std::int32_t pid) { return root + "/" + std::to_string(pid); }

std::optional<std::string> linkTarget(const std::string& path) {
    std::string target(4096, '\0');
    ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    static const std::string replaced = " (deleted)"; // updated while running: still ours
    if (target.size() > replaced.size() && target.compare(target.size() - replaced.size(), replaced.size(), replaced) == 0) {
        target.resize(target.size() - replaced.size());
    }
    return target;
}

std::optional<std::string> smallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kMaxProcFile, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

bool isApplicationId(const std::string& id) {
    return !id.empty() && id.find("..") == std::string::npos &&
           std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

// "\x2d" and friends as systemd escapes them in unit names.
std::string unescapeUnit(const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            result += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            result += text[i];
        }
    }
    return result;
}

// A process in a sandbox sees another root folder than ours; only then does its info
// file speak for it (a stray info file in our own root would name every process).
bool hasOwnRoot(const std::string& root, std::int32_t pid) {
    struct stat theirs {
    }, ours{};
    if (::stat((processFolder(root, pid) + "/root").c_str(), &theirs) != 0) return false;
    if (::stat((root + "/self/root").c_str(), &ours) != 0) return false;
    return theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino;
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

} // namespace

OwnPrograms OwnPrograms::current() {
    OwnPrograms own;
    own.engine = linkTarget("/proc/self/exe").value_or("");
    if (own.engine.empty()) return own;
    std::string folder = own.engine.substr(0, own.engine.rfind('/'));
    for (const std::string& candidate : {folder + "/../tolvek", folder + "/tolvek"}) {
        std::string path = realPath(candidate);
        if (!path.empty()) own.shell.push_back(path);
    }
    return own;
}

std::optional<std::string> scopeApplicationId(const std::string& cgroupText) {
    std::istringstream lines(cgroupText);
    std::string line;
    while (std::getline(lines, line)) {
        // The unified hierarchy's line; the innermost application unit wins.
        if (line.rfind("0::", 0) != 0) continue;
        std::istringstream parts(line.substr(3));
        std::string part;
        std::optional<std::string> found;
        while (std::getline(parts, part, '/')) {
            if (part.rfind("app-", 0) != 0) continue;
            std::string unit = part.substr(4);
            if (unit.size() > 6 && unit.compare(unit.size() - 6, 6, ".scope") == 0) {
                unit.resize(unit.size() - 6);
                auto dash = unit.rfind('-'); // "-<random>" ends a scope's name
                if (dash == std::string::npos) continue;
                unit.resize(dash);
            } else if (unit.size() > 8 && unit.compare(unit.size() - 8, 8, ".service") == 0) {
                unit.resize(unit.size() - 8);
                auto at = unit.find('@'); // "@<random>" ends an instance's name
                if (at != std::string::npos) unit.resize(at);
            } else {
                continue;
            }
            // "<launcher>-<id>": dashes inside the id are escaped, so the first one
            // separates the launcher.
            auto dash = unit.find('-');
            std::string id = unescapeUnit(dash == std::string::npos ? unit : unit.substr(dash + 1));
            if (isApplicationId(id)) found = id;
        }
        if (found) return found;
    }
    return std::nullopt;
}

std::optional<std::string> flatpakApplicationId(const std::string& infoText) {
    std::istringstream lines(infoText);
    std::string line;
    bool inApplication = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inApplication = line == "[Application]";
            continue;
        }
        if (inApplication && line.rfind("name=", 0) == 0) {
            std::string id = line.substr(5);
            if (isApplicationId(id)) return id;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

ResponsibleApp::Lookups lookups(ResponsibleApp::Lookups base, std::string processRoot, OwnPrograms own) {
    auto root = std::make_shared<const std::string>(std::move(processRoot));
    auto programs = std::make_shared<const OwnPrograms>(std::move(own));
    auto table = std::make_shared<const ResponsibleApp::Lookups>(base);
    ResponsibleApp::Lookups lookups = base;
    lookups.bundleId = [root, programs, table](std::int32_t pid) -> std::optional<std::string> {
        if (pid <= 0) return std::nullopt;
        const std::string folder = processFolder(*root, pid);
        if (auto exe = linkTarget(folder + "/exe")) {
            if (!programs->engine.empty() && *exe == programs->engine) return "dev.tolvek.core";
            if (std::find(programs->shell.begin(), programs->shell.end(), *exe) != programs->shell.end()) {
                return "dev.tolvek.app";
            }
        }
        if (hasOwnRoot(*root, pid)) {
            if (auto info = smallFile(folder + "/root/.flatpak-info")) {
                if (auto id = flatpakApplicationId(*info)) return id;
            }
        }
        std::optional<std::string> entry = table->bundleId ? table->bundleId(pid) : std::nullopt;
        std::optional<std::string> executable = table->executableName ? table->executableName(pid) : std::nullopt;
        // The base names a process by its executable when no desktop entry starts it;
        // a scope's application id says more than that.
        if (entry && entry != executable) return entry;
        if (auto cgroup = smallFile(folder + "/cgroup")) {
            if (auto id = scopeApplicationId(*cgroup)) return id;
        }
        return entry;
    };
    return lookups;
}

} // namespace tolvek::engine::ProcessIdentity
