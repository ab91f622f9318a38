#include "engine/AppIcon/IconDecoder.h"

#include <cairo.h>
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::engine::IconDecoder {

namespace {

bool startsWith(const std::uint8_t* data, std::size_t size, std::string_view prefix) {
    return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

bool isPng(const std::uint8_t* data, std::size_t size) { return startsWith(data, size, "\x89PNG\r\n\x1a\n"); }

// A Windows icon file: reserved 0, type 1 (icon, not cursor), at least one image.
bool isIco(const std::uint8_t* data, std::size_t size) {
    return size >= 6 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0 && (data[4] != 0 || data[5] != 0);
}

bool isGzip(const std::uint8_t* data, std::size_t size) { return size >= 2 && data[0] == 0x1f && data[1] == 0x8b; }

// The text of a gzip-compressed file, read here so that its size is bounded: librsvg would
// inflate all of it into memory, and a few megabytes can hold gigabytes of text (past 2 GiB
// it aborts the process). None when the data is damaged or inflates to more than `limit`.
std::optional<std::vector<std::uint8_t>> gunzip(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::vector<std::uint8_t> text;
    std::uint8_t buffer[1 << 15];
    stream.next_in = const_cast<std::uint8_t*>(data);
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) break;
        const std::size_t produced = sizeof buffer - stream.avail_out;
        if (text.size() + produced > limit) {
            status = Z_MEM_ERROR;
            break;
        }
        text.insert(text.end(), buffer, buffer + produced);
        if (status == Z_OK && produced == 0 && stream.avail_in == 0) status = Z_BUF_ERROR; // cut short
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return text;
}

// The width and height an X pixmap declares in its first string ("<width> <height> <colours>
// <characters per pixel>"); none when they cannot be read.
std::optional<std::pair<unsigned long, unsigned long>> xpmSize(const std::uint8_t* data, std::size_t size) {
    const auto* begin = reinterpret_cast<const char*>(data);
    const char* quote = static_cast<const char*>(std::memchr(begin, '"', size));
    if (!quote) return std::nullopt;
    const std::string values(quote + 1, begin + std::min<std::size_t>(size, static_cast<std::size_t>(quote - begin) + 64));
    unsigned long width = 0, height = 0;
    if (std::sscanf(values.c_str(), "%lu %lu", &width, &height) != 2) return std::nullopt;
    return std::make_pair(width, height);
}

// An X pixmap is C source that starts with this comment.
bool isXpm(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
    return startsWith(data + i, size - i, "/* XPM */");
}

// The drawing libraries are loaded when an icon needs them, not with every engine command:
// they bring some thirty shared libraries (fonts, X, Pango) that no other command uses.
template <class Function>
bool bind(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// One of the libraries, bound once, the first time it is asked for; nothing when it or one
// of its functions cannot be found.
template <class Library>
const Library* loaded() {
    static const std::optional<Library> library = []() -> std::optional<Library> {
        void* handle = dlopen(Library::kFileName, RTLD_NOW | RTLD_LOCAL);
        Library bound;
        if (!handle || !bound.bindFrom(handle)) return std::nullopt;
        return bound;
    }();
    return library ? &*library : nullptr;
}

struct GLib {
    decltype(&g_object_unref) objectUnref = nullptr;
    decltype(&g_clear_error) clearError = nullptr;

    bool bindFrom(void* library) { return bind(library, "g_object_unref", objectUnref) && bind(library, "g_clear_error", clearError); }
};

struct PixbufLibrary : GLib {
    static constexpr const char* kFileName = "libgdk_pixbuf-2.0.so.0";
    decltype(&gdk_pixbuf_loader_new_with_type) loaderNewWithType = nullptr;
    decltype(&gdk_pixbuf_loader_write) loaderWrite = nullptr;
    decltype(&gdk_pixbuf_loader_close) loaderClose = nullptr;
    decltype(&gdk_pixbuf_loader_get_pixbuf) loaderGetPixbuf = nullptr;
    decltype(&gdk_pixbuf_get_width) width = nullptr;
    decltype(&gdk_pixbuf_get_height) height = nullptr;
    decltype(&gdk_pixbuf_get_n_channels) channels = nullptr;
    decltype(&gdk_pixbuf_get_bits_per_sample) bitsPerSample = nullptr;
    decltype(&gdk_pixbuf_get_colorspace) colorspace = nullptr;
    decltype(&gdk_pixbuf_get_rowstride) rowstride = nullptr;
    decltype(&gdk_pixbuf_read_pixels) readPixels = nullptr;

    bool bindFrom(void* library) {
        return GLib::bindFrom(library) && bind(library, "gdk_pixbuf_loader_new_with_type", loaderNewWithType) &&
               bind(library, "gdk_pixbuf_loader_write", loaderWrite) && bind(library, "gdk_pixbuf_loader_close", loaderClose) &&
               bind(library, "gdk_pixbuf_loader_get_pixbuf", loaderGetPixbuf) && bind(library, "gdk_pixbuf_get_width", width) &&
               bind(library, "gdk_pixbuf_get_height", height) && bind(library, "gdk_pixbuf_get_n_channels", channels) &&
               bind(library, "gdk_pixbuf_get_bits_per_sample", bitsPerSample) &&
               bind(library, "gdk_pixbuf_get_colorspace", colorspace) && bind(library, "gdk_pixbuf_get_rowstride", rowstride) &&
               bind(library, "gdk_pixbuf_read_pixels", readPixels);
    }
};

// librsvg brings cairo and GLib along; its handle finds their functions too.
struct SvgLibrary : GLib {
    static constexpr const char* kFileName = "librsvg-2.so.2";
    decltype(&rsvg_handle_new_from_data) handleNewFromData = nullptr;
    decltype(&rsvg_handle_render_document) renderDocument = nullptr;
    decltype(&cairo_image_surface_create) surfaceCreate = nullptr;
    decltype(&cairo_surface_status) surfaceStatus = nullptr;
    decltype(&cairo_surface_flush) surfaceFlush = nullptr;
    decltype(&cairo_surface_destroy) surfaceDestroy = nullptr;
    decltype(&cairo_image_surface_get_data) surfaceData = nullptr;
    decltype(&cairo_image_surface_get_stride) surfaceStride = nullptr;
    decltype(&cairo_create) contextCreate = nullptr;
    decltype(&cairo_destroy) contextDestroy = nullptr;

    bool bindFrom(void* library) {
        return GLib::bindFrom(library) && bind(library, "rsvg_handle_new_from_data", handleNewFromData) &&
               bind(library, "rsvg_handle_render_document", renderDocument) &&
               bind(library, "cairo_image_surface_create", surfaceCreate) && bind(library, "cairo_surface_status", surfaceStatus) &&
               bind(library, "cairo_surface_flush", surfaceFlush) && bind(library, "cairo_surface_destroy", surfaceDestroy) &&
               bind(library, "cairo_image_surface_get_data", surfaceData) &&
               bind(library, "cairo_image_surface_get_stride", surfaceStride) && bind(library, "cairo_create", contextCreate) &&
               bind(library, "cairo_destroy", contextDestroy);
    }
};

// Releases a GObject through the loaded library.
struct ObjectRelease {
    const GLib* glib;
    void operator()(gpointer object) const { glib->objectUnref(object); }
};

// Pixels of a pixbuf (RGB or RGBA, 8 bits) as RGBA.
std::optional<RgbaImage> fromPixbuf(const PixbufLibrary& gdk, GdkPixbuf* pixbuf, std::uint32_t maxSide) {
    const int width = gdk.width(pixbuf);
    const int height = gdk.height(pixbuf);
    const int channels = gdk.channels(pixbuf);
    if (width < 1 || height < 1 || static_cast<std::uint32_t>(width) > maxSide || static_cast<std::uint32_t>(height) > maxSide ||
        gdk.bitsPerSample(pixbuf) != 8 || gdk.colorspace(pixbuf) != GDK_COLORSPACE_RGB || (channels != 3 && channels != 4)) {
        return std::nullopt;
    }
    const int stride = gdk.rowstride(pixbuf);
    const guint8* pixels = gdk.readPixels(pixbuf);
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

// An image through one of gdk-pixbuf's loaders, named rather than guessed ("xpm", "ico").
std::optional<RgbaImage> decodeWithPixbuf(const char* type, const std::uint8_t* data, std::size_t size, std::uint32_t maxSide) {
    const PixbufLibrary* gdk = loaded<PixbufLibrary>();
    if (!gdk) return std::nullopt;
    GError* error = nullptr;
    std::unique_ptr<GdkPixbufLoader, ObjectRelease> loader(gdk->loaderNewWithType(type, &error), ObjectRelease{gdk});
    gdk->clearError(&error);
    if (!loader) return std::nullopt;
    const bool written = gdk->loaderWrite(loader.get(), data, size, &error);
    gdk->clearError(&error);
    // Closed in every case: a loader must be closed before it goes.
    const bool closed = gdk->loaderClose(loader.get(), &error);
    gdk->clearError(&error);
    if (!written || !closed) return std::nullopt;
    GdkPixbuf* pixbuf = gdk->loaderGetPixbuf(loader.get()); // owned by the loader
    if (!pixbuf) return std::nullopt;
    return fromPixbuf(*gdk, pixbuf, maxSide);
}

std::optional<RgbaImage> decodeSvg(const std::uint8_t* data, std::size_t size, std::uint32_t side) {
    const SvgLibrary* svg = loaded<SvgLibrary>();
    if (!svg) return std::nullopt;
    GError* error = nullptr;
    // From memory, without a base file: the drawing cannot pull in other files.
    std::unique_ptr<RsvgHandle, ObjectRelease> handle(svg->handleNewFromData(data, size, &error), ObjectRelease{svg});
    svg->clearError(&error);
    if (!handle) return std::nullopt;
    const int length = static_cast<int>(side);
    cairo_surface_t* surface = svg->surfaceCreate(CAIRO_FORMAT_ARGB32, length, length);
    if (svg->surfaceStatus(surface) != CAIRO_STATUS_SUCCESS) {
        svg->surfaceDestroy(surface);
        return std::nullopt;
    }
    cairo_t* context = svg->contextCreate(surface);
    const RsvgRectangle viewport{0, 0, static_cast<double>(side), static_cast<double>(side)};
    const bool drawn = svg->renderDocument(handle.get(), context, &viewport, &error);
    svg->clearError(&error);
    svg->contextDestroy(context);
    svg->surfaceFlush(surface);
    std::optional<RgbaImage> image;
    if (drawn) {
        image = RgbaImage{side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4)};
        const unsigned char* pixels = svg->surfaceData(surface);
        const int stride = svg->surfaceStride(surface);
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
    svg->surfaceDestroy(surface);
    return image;
}

// A Windows icon file: the largest of its images, at most 256 x 256 pixels. gdk-pixbuf's
// loader reads the bitmap images and keeps the largest of them, but not the PNG images that
// newer files hold for their largest size; those are read here.
std::optional<RgbaImage> decodeIco(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide) {
    auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
               static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
    };
    const std::size_t count = data[4] | static_cast<std::size_t>(data[5]) << 8;
    std::uint32_t largest = 0;
    std::optional<std::pair<std::uint32_t, std::pair<std::size_t, std::size_t>>> png; // side, offset and length
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        // A file cut short is refused: gdk-pixbuf would give the part it could read.
        if (entry + 16 > size) return std::nullopt;
        const std::uint32_t side = std::max(data[entry] ? data[entry] : 256u, data[entry + 1] ? data[entry + 1] : 256u);
        largest = std::max(largest, side);
        const std::size_t length = le32(entry + 8);
        const std::size_t offset = le32(entry + 12);
        if (offset > size || length > size - offset) return std::nullopt;
        if (!isPng(data + offset, length)) continue;
        if (!png || side > png->first) png = {{side, {offset, length}}};
    }
    auto fromPng = [&] { return PngImage::decode(data + png->second.first, png->second.second, maxSide); };
    if (png && png->first >= largest) return fromPng();
    auto image = decodeWithPixbuf("ico", data, size, maxSide);
    if (!image && png) return fromPng();
    return image;
}

} // namespace

std::optional<RgbaImage> decode(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide, std::uint32_t vectorSide) {
    if (size == 0) return std::nullopt;
    if (isPng(data, size)) return PngImage::decode(data, size, maxSide);
    if (isXpm(data, size)) {
        // The loader sets aside the whole pixel buffer its header asks for before it reads
        // a single row: a header is checked here first.
        auto declared = xpmSize(data, size);
        if (!declared || declared->first > maxSide || declared->second > maxSide) return std::nullopt;
        return decodeWithPixbuf("xpm", data, size, maxSide);
    }
    if (isIco(data, size)) return decodeIco(data, size, maxSide);
    if (vectorSide == 0) return std::nullopt;
    if (isGzip(data, size)) {
        auto text = gunzip(data, size, kMaxVectorTextBytes);
        if (!text || text->empty() || isGzip(text->data(), text->size())) return std::nullopt;
        return decodeSvg(text->data(), text->size(), vectorSide);
    }
    return decodeSvg(data, size, vectorSide);
}

} // namespace tolvek::engine::IconDecoder
