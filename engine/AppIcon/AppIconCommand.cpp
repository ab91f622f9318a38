#include "engine/AppIcon/AppIconCommand.h"

#include "engine/AppIcon/IconDecoder.h"
#include "engine/AppIcon/IconRaster.h"
#include "engine/AppIcon/PngImage.h"
#include "engine/Commands.h"
#include "engine/FiniteCommand.h"
#include "engine/Protocol/AuxiliaryEvents.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Protocol/LineReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

namespace tolvek::engine {

namespace AppIconCommand {

namespace {

// Reads a regular file of at most `limit` bytes; none otherwise. Opened without blocking
// so that a named pipe placed where an icon should be cannot stall the command.
std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::uintmax_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info;
    std::optional<std::vector<std::uint8_t>> result;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) <= limit) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done == bytes.size()) result = std::move(bytes);
    }
    ::close(fd);
    return result;
}

} // namespace

Request parseRequest(const std::optional<std::string>& line) {
    if (!line) throw CommandError();
    nlohmann::json json = nlohmann::json::parse(*line, nullptr, false);
    if (!json.is_object()) throw CommandError();
    auto id = json.find("bundle_id");
    if (id == json.end() || !id->is_string() || id->get<std::string>().empty()) throw CommandError();
    return Request{id->get<std::string>()};
}

std::optional<std::vector<std::uint8_t>> installedBundleIcon(const std::string& bundleID, const IconLookup::Folders& folders) {
    auto entry = IconLookup::desktopEntry(bundleID, folders);
    if (!entry) return std::nullopt;
    // An installed application always has an icon: its own, else the theme's generic one,
    // else a generic one drawn here.
    std::optional<std::string> file;
    if (entry->icon) file = IconLookup::iconFile(*entry->icon, folders);
    if (!file) file = IconLookup::iconFile(IconLookup::genericApplicationIcon, folders);
    std::optional<RgbaImage> image;
    if (file) {
        auto bytes = readFile(*file, kMaxIconFileBytes);
        if (!bytes) throw RenderError();
        image = IconDecoder::decode(bytes->data(), bytes->size(), kMaxIconSide, IconRaster::kSide);
        if (!image) throw RenderError();
    } else {
        image = IconRaster::genericApplication();
    }
    auto fitted = IconRaster::fit(*image);
    if (!fitted) throw RenderError();
    auto png = PngImage::encode(*fitted);
    if (!png) throw RenderError();
    return png;
}

} // namespace AppIconCommand

void runAppIcon() {
    FiniteCommand::run(
        [] {
            // The request names one bundle: a first line past the limit is no request, and is
            // refused as soon as it passes it. Read to its end, a stream without line feeds
            // (a file of NUL bytes, a writer that never ends its line) grew memory until the
            // process was killed.
            protocol::LineReader reader(STDIN_FILENO, AppIconCommand::kMaxRequestBytes, [] { throw AppIconCommand::CommandError(); });
            AppIconCommand::Request request = AppIconCommand::parseRequest(reader.readLine());
            auto icon = AppIconCommand::installedBundleIcon(request.bundleID, IconLookup::Folders::fromEnvironment());
            protocol::EventEmitter::shared().emit(protocol::AppIconEvent(
                request.bundleID, icon ? protocol::AppIconEvent::Status::found : protocol::AppIconEvent::Status::missing, icon));
        },
        [](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const AppIconCommand::CommandError& e) {
                return protocol::ErrorEvent(e.what(), true);
            } catch (...) {
                return protocol::ErrorEvent(AppIconCommand::RenderError().what(), true);
            }
        });
}

} // namespace tolvek::engine
