/*
 * Checks that an AudioError built from an operation and an OSStatus puts both into its text, and
 * that description() and what() agree on it. The table runs through four-character codes, small
 * and negative numbers, and bytes at the edges of the printable range.
 */
#include "engine/Capture/AudioError.h"

#include <gtest/gtest.h>

using tolvek::engine::AudioError;

TEST(AudioError, DescriptionShowsTheStatusAsFourCharactersOnlyWhenAllArePrintable) {
    struct Case {
        const char* operation;
        std::int32_t status;
        const char* description;
    };
    // The code is the status taken as four bytes, highest first: 560227702 is 0x21646576, which
    // reads '!dev'. One byte outside 32 to 126 drops the whole code, so 0x6162631F does not show a
    // partial 'abc'.
    const Case cases[] = {
        {"start aggregate device", 560227702, "start aggregate device failed with OSStatus 560227702 ('!dev')"},
        {"read device list", -50, "read device list failed with OSStatus -50 (no fourcc)"},
        {"verify system tap exclusions", 1852797029, "verify system tap exclusions failed with OSStatus 1852797029 ('nope')"},
        {"read device UID", 0, "read device UID failed with OSStatus 0 (no fourcc)"},
        {"lock the recording scratch folder /tmp/x", -1,
         "lock the recording scratch folder /tmp/x failed with OSStatus -1 (no fourcc)"},
        // Space (32) and tilde (126) are the printable bounds; DEL (127) is not printable.
        {"read transport type", 0x75736220, "read transport type failed with OSStatus 1970496032 ('usb ')"},
        {"x", 0x7E7E7E7E, "x failed with OSStatus 2122219134 ('~~~~')"},
        {"x", 0x7F616263, "x failed with OSStatus 2137088611 (no fourcc)"},
        {"x", 0x6162631F, "x failed with OSStatus 1633837855 (no fourcc)"},
        {"x", static_cast<std::int32_t>(0xE2808B61u), "x failed with OSStatus -494892191 (no fourcc)"},
    };
    for (const Case& c : cases) {
        AudioError error(c.operation, c.status);
        EXPECT_EQ(error.description(), c.description);
        EXPECT_STREQ(error.what(), c.description);
        EXPECT_EQ(error.operation, c.operation);
        EXPECT_EQ(error.status, c.status);
    }
}
