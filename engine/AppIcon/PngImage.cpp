/*
 * Converts between PNG bytes and RgbaImage with libpng's simplified API. Reading takes two steps,
 * header then pixels, with the size check in between. Writing also takes two, first asking for the
 * length and then filling a buffer of that length.
 */
#include "engine/AppIcon/PngImage.h"

#include <png.h>

#include <cstring>

namespace tolvek::engine::PngImage {

std::optional<RgbaImage> decode(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return std::nullopt;
    if (image.width == 0 || image.height == 0 || image.width > maxSide || image.height > maxSide) {
        // The header read leaves libpng state allocated, and it must be released here because the
        // finishing call is not reached.
        png_image_free(&image);
        return std::nullopt;
    }
    // Set after the header read, which fills in the file's own format; the finishing call converts
    // to this one.
    image.format = PNG_FORMAT_RGBA;
    // A 16-bit file that states no gamma holds the same sRGB values as an 8-bit one (as
    // icon tools write them); libpng would otherwise read it as linear light and lighten
    // every colour.
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    RgbaImage result;
    result.width = image.width;
    result.height = image.height;
    result.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, matching the width * height * 4 layout of
    // pixels.
    if (!png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return result;
}

std::optional<std::vector<std::uint8_t>> encode(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return std::nullopt;
    }
    png_image description;
    std::memset(&description, 0, sizeof description);
    description.version = PNG_IMAGE_VERSION;
    description.width = image.width;
    description.height = image.height;
    description.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(description, size, 0, image.pixels.data(), 0, nullptr)) return std::nullopt;
    std::vector<std::uint8_t> bytes(size);
    if (!png_image_write_to_memory(&description, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
        return std::nullopt;
    }
    // The second call sets size to the bytes really written.
    bytes.resize(size);
    return bytes;
}

} // namespace tolvek::engine::PngImage
