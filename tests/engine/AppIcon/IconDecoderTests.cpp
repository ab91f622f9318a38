#include "engine/AppIcon/IconDecoder.h"
#include "engine/AppIcon/IconRaster.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace tolvek::engine;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;

void append32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void chunk(Bytes& out, const char* type, const Bytes& body) {
    append32(out, static_cast<std::uint32_t>(body.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    append32(out, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// A PNG file written byte by byte, as other tools write them: `sample(x, y)` gives the bytes
// of one pixel (whole bytes, so bit depths of 8 and 16), `extra` holds the chunks between
// the header and the pixels (PLTE, tRNS). Interlaced files store the seven Adam7 passes.
Bytes handMadePng(std::uint32_t width, std::uint32_t height, std::uint8_t colourType, std::uint8_t depth, bool interlaced,
                  const std::function<Bytes(std::uint32_t, std::uint32_t)>& sample, const Bytes& extra = {}) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    append32(header, width);
    append32(header, height);
    header.insert(header.end(), {depth, colourType, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});
    chunk(out, "IHDR", header);
    out.insert(out.end(), extra.begin(), extra.end());
    struct Pass {
        std::uint32_t x0, y0, dx, dy;
    };
    const std::vector<Pass> passes = interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                                                : std::vector<Pass>{{0, 0, 1, 1}};
    Bytes raw;
    for (const Pass& pass : passes) {
        for (std::uint32_t y = pass.y0; y < height; y += pass.dy) {
            if (pass.x0 >= width) break;
            raw.push_back(0); // filter: none
            for (std::uint32_t x = pass.x0; x < width; x += pass.dx) {
                Bytes pixel = sample(x, y);
                raw.insert(raw.end(), pixel.begin(), pixel.end());
            }
        }
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes compressed(size);
    EXPECT_EQ(compress(compressed.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
    compressed.resize(size);
    chunk(out, "IDAT", compressed);
    chunk(out, "IEND", {});
    return out;
}

Pixel pixelAt(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Both bytes of a 16-bit sample the same: the 8-bit value it stands for.
Bytes wide(std::initializer_list<std::uint8_t> samples) {
    Bytes out;
    for (std::uint8_t s : samples) out.insert(out.end(), {s, s});
    return out;
}

} // namespace

TEST(IconDecoder, ReadsEveryPngColourTypeAndDepthWithTheSameColours) {
    // 8 x 8 images, the left half one colour and the right half another, drawn 32 x 32: the
    // centres of both halves must come out as the file's colours (sRGB, alpha not multiplied
    // in), whatever the colour type, bit depth or interlacing.
    Bytes palette;
    chunk(palette, "PLTE", {255, 0, 0, 0, 0, 255});
    Bytes paletteAlpha = palette;
    chunk(paletteAlpha, "tRNS", {0x80});
    struct Case {
        const char* name;
        std::uint8_t colourType;
        std::uint8_t depth;
        bool interlaced;
        Bytes left, right; // the bytes of one pixel
        Pixel wantedLeft, wantedRight;
        Bytes extra = {};
    };
    const Case cases[] = {
        {"RGBA 8",
         6,
         8,
         false,
         {0x80, 0x40, 0xc0, 0xff},
         {0x10, 0x20, 0x30, 0x80},
         {0x80, 0x40, 0xc0, 0xff},
         {0x10, 0x20, 0x30, 0x80}},
        {"RGBA 16",
         6,
         16,
         false,
         wide({0x80, 0x40, 0xc0, 0xff}),
         wide({0x10, 0x20, 0x30, 0x80}),
         {0x80, 0x40, 0xc0, 0xff},
         {0x10, 0x20, 0x30, 0x80}},
        {"RGB 8", 2, 8, false, {0x80, 0x40, 0xc0}, {0, 0, 0xff}, {0x80, 0x40, 0xc0, 0xff}, {0, 0, 0xff, 0xff}},
        {"RGB 16", 2, 16, false, wide({0x80, 0x40, 0xc0}), wide({0, 0, 0xff}), {0x80, 0x40, 0xc0, 0xff}, {0, 0, 0xff, 0xff}},
        {"grey 8", 0, 8, false, {0x80}, {0x20}, {0x80, 0x80, 0x80, 0xff}, {0x20, 0x20, 0x20, 0xff}},
        {"grey 16", 0, 16, false, wide({0x80}), wide({0x20}), {0x80, 0x80, 0x80, 0xff}, {0x20, 0x20, 0x20, 0xff}},
        {"grey and alpha 8", 4, 8, false, {0x80, 0x80}, {0xff, 0x40}, {0x80, 0x80, 0x80, 0x80}, {0xff, 0xff, 0xff, 0x40}},
        {"grey and alpha 16",
         4,
         16,
         false,
         wide({0x80, 0x80}),
         wide({0xff, 0x40}),
         {0x80, 0x80, 0x80, 0x80},
         {0xff, 0xff, 0xff, 0x40}},
        {"palette", 3, 8, false, {0}, {1}, {255, 0, 0, 255}, {0, 0, 255, 255}, palette},
        {"palette with a transparent entry", 3, 8, false, {0}, {1}, {255, 0, 0, 0x80}, {0, 0, 255, 255}, paletteAlpha},
        {"RGBA 8 interlaced",
         6,
         8,
         true,
         {0x80, 0x40, 0xc0, 0xff},
         {0x10, 0x20, 0x30, 0x80},
         {0x80, 0x40, 0xc0, 0xff},
         {0x10, 0x20, 0x30, 0x80}},
        {"RGBA 16 interlaced",
         6,
         16,
         true,
         wide({0x80, 0x40, 0xc0, 0xff}),
         wide({0x10, 0x20, 0x30, 0x80}),
         {0x80, 0x40, 0xc0, 0xff},
         {0x10, 0x20, 0x30, 0x80}},
        {"palette interlaced", 3, 8, true, {0}, {1}, {255, 0, 0, 0x80}, {0, 0, 255, 255}, paletteAlpha},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = handMadePng(
            8, 8, c.colourType, c.depth, c.interlaced, [&](std::uint32_t x, std::uint32_t) { return x < 4 ? c.left : c.right; },
            c.extra);
        auto image = IconDecoder::decode(png.data(), png.size(), 64, 32);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 8u);
        auto fitted = IconRaster::fit(*image);
        ASSERT_TRUE(fitted);
        for (std::uint32_t y : {0u, 13u, 31u}) {
            EXPECT_EQ(pixelAt(*fitted, 4, y), c.wantedLeft) << y;
            EXPECT_EQ(pixelAt(*fitted, 27, y), c.wantedRight) << y;
        }
    }
}

TEST(IconDecoder, InterlacedPixelsLandWhereTheyBelong) {
    // A different colour in every pixel of a 9 x 7 image: each Adam7 pass must put its
    // pixels back in their own place.
    auto colour = [](std::uint32_t x, std::uint32_t y) {
        return Bytes{static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 30), 7};
    };
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced);
        const Bytes png = handMadePng(9, 7, 2, 8, interlaced, colour);
        auto image = IconDecoder::decode(png.data(), png.size(), 64, 32);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->height, 7u);
        for (std::uint32_t y = 0; y < 7; ++y) {
            for (std::uint32_t x = 0; x < 9; ++x) {
                const Bytes c = colour(x, y);
                EXPECT_EQ(pixelAt(*image, x, y), (Pixel{c[0], c[1], c[2], 255})) << x << "," << y;
            }
        }
    }
}

TEST(IconDecoder, SizesDeclaredBeyondTheLimitAreRefusedUnread) {
    // Headers that ask for 16384 x 16384 pixels (a gigabyte of RGBA) over a few bytes of data.
    Bytes hugePng{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    append32(header, 16384);
    append32(header, 16384);
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk(hugePng, "IHDR", header);
    chunk(hugePng, "IDAT", {0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
    chunk(hugePng, "IEND", {});
    const std::string hugeXpm = "/* XPM */\nstatic char *icon[] = {\n\"16384 16384 1 1\",\n\"a c #FF0000\",\n\"aaaa\"};\n";
    const std::string tallXpm = "/* XPM */\nstatic char *icon[] = {\n\"1 4000000000 1 1\",\n\"a c #FF0000\",\n\"a\"};\n";
    for (const Bytes& data : {hugePng, Bytes(hugeXpm.begin(), hugeXpm.end()), Bytes(tallXpm.begin(), tallXpm.end())}) {
        EXPECT_FALSE(IconDecoder::decode(data.data(), data.size(), 2048, 32));
    }
    // The same declared sizes within the limit are read.
    const std::string smallXpm = "/* XPM */\nstatic char *icon[] = {\n\"2 1 1 1\",\n\"a c #FF0000\",\n\"aa\"};\n";
    auto small = IconDecoder::decode(reinterpret_cast<const std::uint8_t*>(smallXpm.data()), smallXpm.size(), 2048, 32);
    ASSERT_TRUE(small);
    EXPECT_EQ(pixelAt(*small, 1, 0), (Pixel{255, 0, 0, 255}));
}

namespace {

Bytes gzipped(const std::string& text) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&stream, static_cast<uLong>(text.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

} // namespace

TEST(IconDecoder, CompressedVectorIconsInflateWithinABound) {
    const std::string red =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="32"><rect width="64" height="32" fill="#f00"/></svg>)";
    // A plain one, in a file of its own name or not: drawn 32 x 16 in the middle.
    const Bytes small = gzipped(red);
    auto image = IconDecoder::decode(small.data(), small.size(), 2048, 32);
    ASSERT_TRUE(image);
    EXPECT_EQ(pixelAt(*image, 16, 16), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(pixelAt(*image, 16, 4), (Pixel{0, 0, 0, 0}));

    struct Case {
        const char* name;
        Bytes data;
    };
    // Text past the bound: an icon file of a few tens of kilobytes holding more text than
    // any icon (librsvg inflating gigabytes of it aborts the process).
    std::string padded = R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><text>)";
    padded.append(IconDecoder::kMaxVectorTextBytes, 'a');
    padded += "</text></svg>";
    Bytes cut = small;
    cut.resize(cut.size() / 2);
    const Case cases[] = {
        {"more text than the bound", gzipped(padded)},
        {"cut short", cut},
        {"compressed twice", gzipped(std::string(small.begin(), small.end()))},
        {"a gzip header and nothing else", {0x1f, 0x8b}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(IconDecoder::decode(c.data.data(), c.data.size(), 2048, 32));
    }
}

namespace {

void append16le(Bytes& out, std::uint32_t value) {
    out.insert(out.end(), {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
}
void append32le(Bytes& out, std::uint32_t value) {
    append16le(out, value & 0xffff);
    append16le(out, value >> 16);
}

// A Windows icon file holding one image: `image` is either a PNG file or a 32-bit bitmap
// (its header, then blue-green-red-alpha rows from the bottom up, then the 1-bit mask).
Bytes icoFile(std::uint8_t side, const Bytes& image) {
    Bytes out;
    append16le(out, 0);
    append16le(out, 1);
    append16le(out, 1);
    out.insert(out.end(), {side, side, 0, 0});
    append16le(out, 1);
    append16le(out, 32);
    append32le(out, static_cast<std::uint32_t>(image.size()));
    append32le(out, 22);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

// A side x side 32-bit bitmap for an icon file, the left half `left` and the right half
// `right` (red, green, blue, alpha).
Bytes icoBitmap(std::uint32_t side, Pixel left, Pixel right) {
    Bytes out;
    append32le(out, 40);
    append32le(out, side);
    append32le(out, side * 2); // the colour rows and the mask rows
    append16le(out, 1);
    append16le(out, 32);
    for (int i = 0; i < 6; ++i) append32le(out, 0);
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            const Pixel& p = x < side / 2 ? left : right;
            out.insert(out.end(), {p[2], p[1], p[0], p[3]});
        }
    }
    const std::uint32_t maskRow = ((side + 31) / 32) * 4;
    out.insert(out.end(), static_cast<std::size_t>(maskRow) * side, 0);
    return out;
}

} // namespace

TEST(IconDecoder, ReadsWindowsIconFiles) {
    constexpr Pixel kRed{255, 0, 0, 255};
    constexpr Pixel kHalfBlue{0, 0, 255, 0x80};
    const Bytes png = handMadePng(8, 8, 6, 8, false, [](std::uint32_t x, std::uint32_t) {
        return x < 4 ? Bytes{255, 0, 0, 255} : Bytes{0, 0, 255, 0x80};
    });
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"a bitmap", icoFile(8, icoBitmap(8, kRed, kHalfBlue))},
        {"a PNG inside", icoFile(8, png)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = IconDecoder::decode(c.data.data(), c.data.size(), 2048, 32);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 8u);
        EXPECT_EQ(pixelAt(*image, 1, 1), kRed);
        EXPECT_EQ(pixelAt(*image, 6, 6), kHalfBlue);
    }
    // Cut short in the header, in the pixels or inside a PNG image, or naming no image: no
    // image rather than part of one.
    auto cut = [](Bytes data, std::size_t size) {
        data.resize(size);
        return data;
    };
    const Bytes bitmap = icoFile(8, icoBitmap(8, kRed, kHalfBlue));
    const Bytes withPng = icoFile(8, png);
    const Case damaged[] = {
        {"header cut short", cut(bitmap, 30)},
        {"pixels cut short", cut(bitmap, bitmap.size() - 100)},
        {"PNG image cut short", cut(withPng, withPng.size() - 20)},
        {"no image", {0, 0, 1, 0, 1, 0, 'x'}},
    };
    for (const Case& c : damaged) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(IconDecoder::decode(c.data.data(), c.data.size(), 2048, 32));
    }
}
