#pragma once

#include "engine/AppIcon/PngImage.h"

#include <cstdint>
#include <optional>

namespace tolvek::engine {

namespace IconRaster {

inline constexpr std::uint32_t kSide = 32; // pixels

// The image fitted into a transparent kSide x kSide square, keeping its aspect ratio and
// centred. Each target pixel is the area-weighted mean of the source pixels it covers,
// taken on premultiplied colours, so transparent pixels do not darken edges and a
// fractional border comes out partly transparent. None for an empty image.
std::optional<RgbaImage> fit(const RgbaImage& image);

// A plain application window drawn in greys, kSide x kSide: the icon of an application
// when neither it nor the icon theme has one.
RgbaImage genericApplication();

} // namespace IconRaster

} // namespace tolvek::engine
