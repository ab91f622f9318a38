#include "engine/AppIcon/IconDecoder.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace tolvek::engine::IconDecoder {

namespace {

bool startsWith(const std::uint8_t* data, std::size_t size, std::string_view prefix) {
    return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

bool isPng(const std::uint8_t* data, std::size_t size) { return startsWith(data, size, "\x89PNG\r\n\x1a\n"); }

// An X pixmap is C source that starts with this comment.
bool isXpm(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
    return startsWith(data + i, size - i, "/* XPM */");
}

struct GObjectRelease {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Pixels of a pixbuf (RGB or RGBA, 8 bits) as RGBA.
std::optional<RgbaImage> fromPixbuf(GdkPixbuf* pixbuf, std::uint32_t maxSide) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (width < 1 || height < 1 || static_cast<std::uint32_t>(width) > maxSide ||
        static_cast<std::uint32_t>(height) > maxSide || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || (channels != 3 && channels != 4)) {
        return std::nullopt;
    }
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
        for (int x = 0; x < width; ++x) {
            const guint8* p = row + x * channels;
            out[x * 4 + 0] = p[0];
            out[x * 4 + 1] = p[1];
            out[x * 4 + 2] = p[2];
            out[x * 4 + 3] = channels == 4 ? p[3] : 255;
        }
    }
    return image;
}

std::optional<RgbaImage> decodeXpm(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide) {
    GError* error = nullptr;
    std::unique_ptr<GdkPixbufLoader, GObjectRelease> loader(gdk_pixbuf_loader_new_with_type("xpm", &error));
    if (!loader) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const bool written = gdk_pixbuf_loader_write(loader.get(), data, size, &error);
    g_clear_error(&error);
    // Closed in every case: a loader must be closed before it goes.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
    g_clear_error(&error);
    if (!written || !closed) return std::nullopt;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()); // owned by the loader
    if (!pixbuf) return std::nullopt;
    return fromPixbuf(pixbuf, maxSide);
}

std::optional<RgbaImage> decodeSvg(const std::uint8_t* data, std::size_t size, std::uint32_t side) {
    GError* error = nullptr;
    // From memory, without a base file: the drawing cannot pull in other files.
    std::unique_ptr<RsvgHandle, GObjectRelease> handle(rsvg_handle_new_from_data(data, size, &error));
    g_clear_error(&error);
    if (!handle) return std::nullopt;
    const int length = static_cast<int>(side);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, length, length);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    cairo_t* context = cairo_create(surface);
    const RsvgRectangle viewport{0, 0, static_cast<double>(side), static_cast<double>(side)};
    const bool drawn = rsvg_handle_render_document(handle.get(), context, &viewport, &error);
    g_clear_error(&error);
    cairo_destroy(context);
    cairo_surface_flush(surface);
    std::optional<RgbaImage> image;
    if (drawn) {
        image = RgbaImage{side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4)};
        const unsigned char* pixels = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (std::uint32_t y = 0; y < side; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
            std::uint8_t* out = image->pixels.data() + static_cast<std::size_t>(y) * side * 4;
            for (std::uint32_t x = 0; x < side; ++x) {
                // Cairo keeps alpha-premultiplied colours in native 32-bit words.
                const std::uint32_t argb = row[x];
                const std::uint32_t alpha = argb >> 24;
                auto channel = [&](int shift) -> std::uint8_t {
                    if (alpha == 0) return 0;
                    const std::uint32_t value = (argb >> shift) & 0xFF;
                    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (value * 255 + alpha / 2) / alpha));
                };
                out[x * 4 + 0] = channel(16);
                out[x * 4 + 1] = channel(8);
                out[x * 4 + 2] = channel(0);
                out[x * 4 + 3] = static_cast<std::uint8_t>(alpha);
            }
        }
    }
    cairo_surface_destroy(surface);
    return image;
}

} // namespace

std::optional<RgbaImage> decode(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide,
                                std::uint32_t vectorSide) {
    if (size == 0) return std::nullopt;
    if (isPng(data, size)) return PngImage::decode(data, size, maxSide);
    if (isXpm(data, size)) return decodeXpm(data, size, maxSide);
    if (vectorSide == 0) return std::nullopt;
    return decodeSvg(data, size, vectorSide);
}

} // namespace tolvek::engine::IconDecoder
