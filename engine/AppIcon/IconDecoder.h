#pragma once

#include "engine/AppIcon/PngImage.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tolvek::engine {

// Icon files as desktops install them, told apart by their content rather than their name:
// PNG (libpng), SVG and gzip-compressed SVG (librsvg), XPM and Windows icon files
// (gdk-pixbuf's XPM and ICO loaders only, never a loader chosen by guessing). librsvg and
// gdk-pixbuf are loaded when the first such icon is decoded; without them those formats
// cannot be decoded.
namespace IconDecoder {

// A compressed vector image whose text is larger than this is refused.
inline constexpr std::size_t kMaxVectorTextBytes = 16u << 20;

// The image of the file. A vector image is drawn fitted into a transparent square of
// `vectorSide` pixels, keeping its aspect ratio; a raster image comes at its own size.
// None when the data is none of these formats, is damaged, is a raster image larger than
// `maxSide` pixels on either side (a PNG or XPM refused before its pixels are decoded), or
// is compressed text larger than kMaxVectorTextBytes.
std::optional<RgbaImage> decode(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide, std::uint32_t vectorSide);

} // namespace IconDecoder

} // namespace tolvek::engine
