#include "tests/support/UserLocale.h"

#include "tests/support/BuildPaths.h"
#include "tests/support/Subprocess.h"

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tolvek::testing {

namespace {

// "de_DE.UTF-8" -> source "de_DE", character map "UTF-8".
std::pair<std::string, std::string> partsOf(const std::string& name) {
    const auto dot = name.find('.');
    if (dot == std::string::npos) throw std::invalid_argument("UserLocale: " + name + " names no character map");
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// Built into a folder of its own and renamed into place, so test programs running side by
// side never see half a locale.
std::string compiledLocales(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(binaryDir()) / "test-locales";
    if (fs::exists(root / name / "LC_CTYPE")) return root.string();
    fs::create_directories(root);
    const auto [source, charmap] = partsOf(name);
    const fs::path staging = root / (name + ".building-" + std::to_string(::getpid()));
    fs::remove_all(staging);
    const ProcessResult made =
        runProcess("/usr/bin/localedef", {"-i", source, "-f", charmap, staging.string()}, {.timeoutSeconds = 120});
    // localedef answers 1 for warnings about the sources and still writes the locale.
    if (!fs::exists(staging / "LC_CTYPE")) {
        fs::remove_all(staging);
        throw std::runtime_error("UserLocale: localedef could not make " + name + " (exit " + std::to_string(made.exitCode) +
                                 "; the Debian package `locales` holds its sources): " + made.err);
    }
    std::error_code error;
    fs::rename(staging, root / name, error);
    if (error) fs::remove_all(staging); // another program put it there first
    return root.string();
}

} // namespace

UserLocale::UserLocale(const std::string& name) {
    if (const char* path = std::getenv("LOCPATH")) previousLocPath_ = path;
    if (std::setlocale(LC_ALL, name.c_str())) return;
    ::setenv("LOCPATH", compiledLocales(name).c_str(), 1);
    if (!std::setlocale(LC_ALL, name.c_str())) {
        std::setlocale(LC_ALL, "C");
        throw std::runtime_error("UserLocale: the C library refuses the locale " + name + " even when built");
    }
}

UserLocale::~UserLocale() {
    std::setlocale(LC_ALL, "C");
    if (previousLocPath_) ::setenv("LOCPATH", previousLocPath_->c_str(), 1);
    else ::unsetenv("LOCPATH");
}

} // namespace tolvek::testing
