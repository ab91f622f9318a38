/*
 * Lets tests look at emitted events and at folders as plain values. CapturedEvents hands its
 * emitter to the code being tested, then reads the file behind it as lines or parsed JSON, as
 * often as needed. snapshot and entryCount reduce a folder to something a test can compare before
 * and after a step.
 */
#pragma once

#include "engine/Process/ProcessProgress.h"
#include "engine/Protocol/EventEmitter.h"
#include "tests/speech/Shared/Download/HubTestSupport.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine::storetest {

namespace fs = std::filesystem;
namespace protocol = tolvek::protocol;
using nlohmann::json;

// An event emitter writing into an anonymous temporary file, read back as JSON events.
class CapturedEvents {
public:
    CapturedEvents() : file_(std::tmpfile()), emitter_(fileno(file_)) {}
    ~CapturedEvents() { std::fclose(file_); }
    CapturedEvents(const CapturedEvents&) = delete;
    CapturedEvents& operator=(const CapturedEvents&) = delete;

    protocol::EventEmitter& emitter() { return emitter_; }
    std::shared_ptr<ProcessProgress> makeProgress() { return std::make_shared<ProcessProgress>(emitter_); }

    std::vector<std::string> lines() const {
        std::string text;
        char buffer[65536];
        off_t offset = 0;
        ssize_t n;
        // pread keeps its own offset and leaves the descriptor's position alone, so events can be
        // read between two emits.
        while ((n = ::pread(fileno(file_), buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        std::vector<std::string> result;
        std::size_t start = 0;
        // Text counts as a line once its line feed is there; an unfinished tail is left out.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            result.push_back(text.substr(start, end - start));
        }
        return result;
    }
    std::vector<json> events() const {
        std::vector<json> result;
        for (const auto& line : lines()) result.push_back(json::parse(line));
        return result;
    }

private:
    // Must stay declared before emitter_, which is built from this file's descriptor.
    std::FILE* file_;
    protocol::EventEmitter emitter_;
};

using kelvane::hubtest::EnvironmentScope;
using kelvane::hubtest::readFile;
using kelvane::hubtest::writeFile;

// Every regular file beneath `folder` by relative path, with its content; links as
// "-> target".
inline std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // A missing folder gives an empty map, the same as an empty one.
    if (!fs::exists(fs::symlink_status(folder))) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto relative = fs::relative(entry.path(), folder).string();
        // Links are tested first because is_regular_file follows them and would record the
        // target's content. Directories leave no entry of their own.
        if (entry.is_symlink()) {
            files[relative] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            files[relative] = readFile(entry.path());
        }
    }
    return files;
}

// Counts direct children without descending. A folder that cannot be opened gives 0, and an error
// on the way ends the count early instead of throwing.
inline std::size_t entryCount(const fs::path& folder) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
    return count;
}

} // namespace tolvek::engine::storetest
