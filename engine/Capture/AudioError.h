#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace tolvek::engine {

// A failed call of the audio layer: what was being done, in lower-case words ("read device
// UID"), and the status it answered. The description is the text users see in `error`
// events: "<operation> failed with OSStatus <status> ('<code>')", or "(no fourcc)" when
// the status is not four printable characters. While no sound system can be used, its
// reason follows: "... ('stop'): cannot connect to the sound server at ...".
struct AudioError : std::exception {
    std::string operation;
    std::int32_t status = 0;

    AudioError(std::string operation, std::int32_t status);

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // "'!dev'" for 560227702, "no fourcc" for -50.
    static std::string statusCode(std::int32_t status);

private:
    std::string description_;
};

} // namespace tolvek::engine
