#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvek::engine {

// An 8-bit RGBA image, rows top to bottom, colours not multiplied by alpha.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 4

    bool operator==(const RgbaImage&) const = default;
};

// PNG reading and writing through libpng.
namespace PngImage {

// Decodes PNG data of any colour type into RGBA. None when the data is no PNG, is
// damaged, or is larger than `maxSide` pixels on either side (refused before the pixels
// are decoded).
std::optional<RgbaImage> decode(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide);

// An RGBA PNG file of the image; none when libpng refuses it.
std::optional<std::vector<std::uint8_t>> encode(const RgbaImage& image);

} // namespace PngImage

} // namespace tolvek::engine
