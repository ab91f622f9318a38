#include "speech/Shared/AudioWAV.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) { return static_cast<std::int16_t>(b[at] | b[at + 1] << 8); }

} // namespace

TEST(AudioWAV, HeaderBytes) {
    const auto bytes = kelvane::AudioWAV::data({}, 24000, false);
    const std::vector<std::uint8_t> expected = {'R',  'I',  'F', 'F', 36,  0,   0,   0,   'W', 'A', 'V',  'E',  'f', 'm',
                                                't',  ' ',  16,  0,   0,   0,   1,   0,   1,   0,   0xC0, 0x5D, 0,   0, // 24000
                                                0x80, 0xBB, 0,   0, // 48000 bytes a second
                                                2,    0,    16,  0,   'd', 'a', 't', 'a', 0,   0,   0,    0};
    EXPECT_EQ(bytes, expected);

    const std::vector<float> three = {0, 0.5f, -1};
    const auto withData = kelvane::AudioWAV::data(three, 16000, false);
    ASSERT_EQ(withData.size(), 50u);
    EXPECT_EQ(u32(withData, 4), 42u);
    EXPECT_EQ(u32(withData, 40), 6u);
}

TEST(AudioWAV, SampleEncoding) {
    struct Case {
        std::vector<float> in;
        bool normalize;
        std::vector<std::int16_t> out;
    };
    const Case cases[] = {
        {{0.5f, 1.0f, 1.5f, -1.5f, -1.0f}, false, {16383, 32767, 32767, -32767, -32767}},
        {{NAN, 0.25f}, false, {32767, 8191}},               // NaN counts as full scale
        {{0.25f, -0.125f, 0.0f}, true, {32767, -16383, 0}}, // loudest becomes full scale
        {{0.0f, 0.0f}, true, {0, 0}},
    };
    for (const auto& c : cases) {
        const auto bytes = kelvane::AudioWAV::data(c.in, 16000, c.normalize);
        ASSERT_EQ(bytes.size(), 44 + 2 * c.out.size());
        for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(s16(bytes, 44 + 2 * i), c.out[i]) << i;
    }
}
