/*
 * Wraps the platform's file reader for callers that expect exceptions, turning its failure record
 * into a runtime_error whose text tells opening from reading problems.
 */
#include "speech/TTS/Supertonic3/Assets/Supertonic3FileReading.h"

#include "platform/io/FileInput.h"

#include <stdexcept>

namespace kelvane::Supertonic3FileReading {

std::string readWholeFile(const std::filesystem::path& file, std::uint64_t limit) {
    tolvek::io::FileReadFailure failure;
    std::optional<std::string> bytes = tolvek::io::readWholeFile(file, limit, &failure);
    if (bytes) return std::move(*bytes);
    if (failure.stage == tolvek::io::FileReadFailure::Stage::open) {
        // A folder fails at the open stage too, but gets its own wording instead of the system's
        // description.
        if (failure.reason == std::errc::is_a_directory) throw std::runtime_error("cannot read the file: it is a folder");
        throw std::runtime_error("cannot open the file: " + failure.description);
    }
    throw std::runtime_error("cannot read the file: " + failure.description);
}

} // namespace kelvane::Supertonic3FileReading
