#pragma once

#include "platform/http/HttpSession.h"
#include "speech/Shared/AppLogger.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace kelvane {

// Fetches one named resource (a lexicon, a vocabulary) from a URL into a fixed local path,
// once. No retry, no token, no offline check: the small counterpart of the repository
// download, for callers that build the URL themselves.
class AssetDownloader {
public:
    AssetDownloader() = delete;

    // (body, destination): puts fetched bytes in place.
    using DataWriter = std::function<void(const std::string& data, const std::filesystem::path& destination)>;
    // (temporary file, destination): puts a fetched file in place.
    using FileMover = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    struct TransferMode {
        enum class Kind { data, file };
        Kind kind = Kind::data;
        DataWriter writer;
        FileMover mover;

        // The body is fetched into memory and handed to the writer.
        static TransferMode data(DataWriter writer);
        // The body is streamed into a temporary file and handed to the mover.
        static TransferMode file(FileMover mover);
    };

    struct Descriptor {
        std::string description; // for logs and errors
        std::string remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists = true; // an existing destination is kept, nothing is fetched
        TransferMode transferMode;
    };

    class Error : public std::runtime_error {
    public:
        // Status outside 200...299 (-1 when there was no HTTP response).
        static Error invalidResponse(const std::string& description, int statusCode);
        const std::string& description() const { return description_; }
        int statusCode() const { return statusCode_; }

    private:
        Error(std::string message, std::string description, int statusCode)
            : std::runtime_error(std::move(message)), description_(std::move(description)), statusCode_(statusCode) {}
        std::string description_;
        int statusCode_;
    };

    // Writes to a temporary file beside the destination, then renames it into place.
    static const DataWriter& defaultDataWriter();
    // Renames the temporary file over the destination (copying beside it first when it
    // lies on another file system), replacing a folder in the way.
    static const FileMover& defaultFileMover();

    // Returns the destination once the file is there.
    static std::filesystem::path ensure(const Descriptor& descriptor, const tolvek::http::Session& session, const AppLogger& logger);
    static std::string fetchData(const std::string& url, const std::string& description, const tolvek::http::Session& session,
                                 const AppLogger& logger);
};

} // namespace kelvane
