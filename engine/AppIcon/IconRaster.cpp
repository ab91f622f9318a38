#include "engine/AppIcon/IconRaster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tolvek::engine::IconRaster {

namespace {

// The source pixels one target pixel covers along one axis, with the covered length.
struct Tap {
    std::uint32_t source = 0;
    double weight = 0; // in target pixels: the weights of one target pixel sum to its coverage
};

// Source pixel i spans [origin + i * scale, origin + (i + 1) * scale) in target space.
std::vector<std::vector<Tap>> taps(std::uint32_t sourceLength, double scale, double origin) {
    // A target pixel outside the image's span keeps an empty list, which fit turns into a
    // transparent pixel.
    std::vector<std::vector<Tap>> result(kSide);
    for (std::uint32_t t = 0; t < kSide; ++t) {
        double lo = std::max<double>(t, origin);
        double hi = std::min<double>(t + 1.0, origin + sourceLength * scale);
        if (hi <= lo) continue;
        // A 64-pixel length at scale 0.5 and origin 0: target 1 covers 1 to 2, so first is 2, last
        // is 3, and each weighs 0.5. When enlarging, first and last are often the same pixel.
        auto first = static_cast<std::int64_t>(std::floor((lo - origin) / scale));
        auto last = static_cast<std::int64_t>(std::ceil((hi - origin) / scale)) - 1;
        // Rounding in the division can land one pixel outside the source. The upper bound needs
        // sourceLength above 0, or the unsigned subtraction wraps; fit refuses empty images before
        // calling.
        first = std::clamp<std::int64_t>(first, 0, sourceLength - 1);
        last = std::clamp<std::int64_t>(last, 0, sourceLength - 1);
        for (std::int64_t s = first; s <= last; ++s) {
            double a = std::max(lo, origin + s * scale);
            double b = std::min(hi, origin + (s + 1) * scale);
            if (b > a) result[t].push_back({static_cast<std::uint32_t>(s), b - a});
        }
    }
    return result;
}

// Clamped before the cast, since 256 would otherwise wrap to 0.
std::uint8_t toByte(double value) { return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0))); }

} // namespace

std::optional<RgbaImage> fit(const RgbaImage& image) {
    // The passes index the buffer from width and height alone, so its size must match them
    // exactly. The cast keeps the product from overflowing 32 bits.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return std::nullopt;
    }
    // The smaller ratio lets the longer side fill the square: 64x48 gives 0.5, so 32x24 with
    // originY 4.
    const double scale = std::min(double(kSide) / image.width, double(kSide) / image.height);
    const double originX = (kSide - image.width * scale) * 0.5;
    const double originY = (kSide - image.height * scale) * 0.5;
    const auto columns = taps(image.width, scale, originX);
    const auto rows = taps(image.height, scale, originY);

    // Horizontal pass into premultiplied rows of kSide pixels, then the vertical pass.
    std::vector<std::array<double, 4>> horizontal(static_cast<std::size_t>(image.height) * kSide);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
        for (std::uint32_t x = 0; x < kSide; ++x) {
            std::array<double, 4> sum{};
            for (const Tap& tap : columns[x]) {
                const std::uint8_t* p = row + static_cast<std::size_t>(tap.source) * 4;
                double alpha = p[3] / 255.0;
                // Colours are summed on a 0 to 255 scale but alpha on 0 to 1, which is why the two
                // are converted differently at the end.
                for (int c = 0; c < 3; ++c) sum[c] += tap.weight * p[c] * alpha;
                sum[3] += tap.weight * alpha;
            }
            horizontal[static_cast<std::size_t>(y) * kSide + x] = sum;
        }
    }
    RgbaImage result;
    result.width = kSide;
    result.height = kSide;
    result.pixels.assign(kSide * kSide * 4, 0);
    for (std::uint32_t y = 0; y < kSide; ++y) {
        for (std::uint32_t x = 0; x < kSide; ++x) {
            std::array<double, 4> sum{};
            for (const Tap& tap : rows[y]) {
                const auto& h = horizontal[static_cast<std::size_t>(tap.source) * kSide + x];
                for (int c = 0; c < 4; ++c) sum[c] += tap.weight * h[c];
            }
            std::uint8_t* out = result.pixels.data() + (static_cast<std::size_t>(y) * kSide + x) * 4;
            out[3] = toByte(sum[3] * 255.0);
            // Alpha that rounds to 0 leaves the pixel all zero and keeps the division below from
            // meeting a zero sum.
            if (out[3] == 0) continue;
            // Both sums carry the same coverage, so it cancels out: half-covered opaque white has
            // 127.5 and 0.5, giving colour 255 with alpha 128.
            for (int c = 0; c < 3; ++c) out[c] = toByte(sum[c] / sum[3]);
        }
    }
    return result;
}

RgbaImage genericApplication() {
    // A window with a dark frame, a title bar and a light body, in a 2-pixel margin.
    RgbaImage image{kSide, kSide, std::vector<std::uint8_t>(static_cast<std::size_t>(kSide) * kSide * 4, 0)};
    // With kSide 32, hi is 29, so columns and rows 30 and 31 stay clear just as 0 and 1 do.
    constexpr std::uint32_t lo = 2, hi = kSide - 3, titleEnd = 8;
    for (std::uint32_t y = lo; y <= hi; ++y) {
        for (std::uint32_t x = lo; x <= hi; ++x) {
            const bool frame = x == lo || x == hi || y == lo || y == hi;
            const std::uint8_t grey = frame ? 0x4a : y <= titleEnd ? 0x8c : 0xe4;
            std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * kSide + x) * 4;
            p[0] = p[1] = p[2] = grey;
            p[3] = 255;
        }
    }
    return image;
}

} // namespace tolvek::engine::IconRaster
