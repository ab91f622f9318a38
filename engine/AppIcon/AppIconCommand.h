#pragma once

#include "engine/AppIcon/IconLookup.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvek::engine {

// The `app-icon` command: one request line {"bundle_id": ...} in, one `app_icon` event out.
namespace AppIconCommand {

struct Request {
    std::string bundleID;
};

// A request line that is no JSON object with a non-empty "bundle_id" string.
class CommandError : public std::runtime_error {
public:
    CommandError() : std::runtime_error("Invalid app icon request") {}
};

// The icon could be found but not read or drawn.
class RenderError : public std::runtime_error {
public:
    RenderError() : std::runtime_error("Could not read app icon") {}
};

// The longest request line taken, line end not counted.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;

// Icon files larger than this are refused before decoding.
inline constexpr std::uintmax_t kMaxIconFileBytes = 8u << 20;
// Raster icons wider or taller than this many pixels are refused (PNG before decoding).
inline constexpr std::uint32_t kMaxIconSide = 2048;

// Throws CommandError. Keys other than "bundle_id" are ignored.
Request parseRequest(const std::optional<std::string>& line);

// The PNG of the application's icon drawn 32 x 32; none when no application with that
// id is installed. An installed application whose own icon cannot be found gets the
// theme's generic application icon (or a generic one drawn here). Throws RenderError when
// the icon file cannot be read, is too large or is no valid PNG, SVG or XPM.
std::optional<std::vector<std::uint8_t>> installedBundleIcon(const std::string& bundleID, const IconLookup::Folders& folders);

} // namespace AppIconCommand

} // namespace tolvek::engine
