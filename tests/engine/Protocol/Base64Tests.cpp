/*
 * Checks base64Encode against known outputs, covering each padding length, the alphabet and the
 * lack of wrapping.
 */
#include "engine/Protocol/Base64.h"

#include <gtest/gtest.h>

using tolvek::protocol::base64Encode;

TEST(Base64, EncodesTheRfc4648TestVectorsWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases)
        EXPECT_EQ(base64Encode(std::vector<std::uint8_t>(plain.begin(), plain.end())), encoded) << plain;
}

TEST(Base64, UsesTheStandardAlphabetWithoutLineBreaks) {
    std::vector<std::uint8_t> bytes(200, 0xFB); // long enough that a MIME encoder would wrap
    std::string encoded = base64Encode(bytes);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    // Three 0xFB bytes split into the 6-bit values 62, 63, 47, 59. The 200 bytes make 67 groups,
    // hence 268 characters.
    EXPECT_EQ(encoded.substr(0, 4), "+/v7");
    EXPECT_EQ(encoded.size(), 268u);
}
