#pragma once

#include "engine/Protocol/AuxiliaryEvents.h"

#include <exception>
#include <string>

namespace tolvek::engine {

// The `inspect` command: length, format and levels of one audio file (FLAC or WAV).
namespace Inspect {

// Why a file could not be measured; what() is the text of the `error` event.
class Failure : public std::exception {
public:
    // "cannot allocate a read buffer for <path>: <cause>"
    static Failure unreadable(const std::string& path, const std::string& cause);
    // "inspect failed during <stage>: <detail>"
    static Failure stage(const std::string& stage, const std::string& detail);

    const char* what() const noexcept override { return message_.c_str(); }

private:
    explicit Failure(std::string message) : message_(std::move(message)) {}
    std::string message_;
};

// Decodes the whole file once. The frame count is what decoding found, not what the
// header declares: a recording whose writer never finished its header (0 samples
// declared) still shows its length. Levels cover every sample of every channel.
protocol::InspectResult run(const std::string& path);

// The path as an absolute path: a relative one is taken from the working directory.
std::string absolutePath(const std::string& path);

} // namespace Inspect

} // namespace tolvek::engine
