/*
 * Writes short byte strings to a file, opens it with openRegularFile and compares what
 * audioFileType makes of the descriptor with the expected type. The cases pair each accepted
 * layout with near misses, such as the right container with another form type.
 */
#include "platform/io/RegularFile.h"
#include "platform/media/AudioFileType.h"
#include "tests/platform/media/OutsideFlacFiles.h"

#include <gtest/gtest.h>

using namespace tolvek::media;
using tolvek::testing::id3Tag;

// The one check every command makes of what a file holds, by its first bytes alone.
TEST(AudioFileType, TellsFlacWithOrWithoutATagAndWavFromEverythingElse) {
    tolvek::testing::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        AudioFileType type;
    };
    // Strings with zero bytes inside are built with an explicit length, since a plain literal
    // would end at the first zero. In the footer case the size bytes give 5, so the marker starts
    // at 10 + 5 + 10 = 25: header, body, footer. ID3v2 sizes use seven bits per byte, so the 0x80
    // in the "no size" case is invalid.
    const Case cases[] = {
        {"FLAC", "fLaC" + std::string(100, '\x01'), AudioFileType::flac},
        {"FLAC after an ID3v2 tag", id3Tag(300) + "fLaC" + std::string(100, '\x01'), AudioFileType::flac},
        {"FLAC after an ID3v2 tag with a footer",
         std::string("ID3\x04\x00\x10\x00\x00\x00\x05", 10) + "abcde" + "3DI" + std::string(7, '\0') + "fLaC", AudioFileType::flac},
        {"FLAC after two ID3v2 tags", id3Tag(300) + id3Tag(20) + "fLaC", AudioFileType::flac},
        {"an ID3v2 tag before anything else", id3Tag(300) + "RIFF", AudioFileType::other},
        {"an ID3v2 tag whose size is no size", std::string("ID3\x04\x00\x00\x80\x00\x00\x00", 10) + "fLaC", AudioFileType::other},
        {"WAV", "RIFF" + std::string(4, '\0') + "WAVEfmt ", AudioFileType::wav},
        {"WAV past 4 GiB (RF64)", "RF64" + std::string(4, '\xFF') + "WAVEds64", AudioFileType::wav},
        {"WAV past 4 GiB (BW64)", "BW64" + std::string(4, '\xFF') + "WAVEds64", AudioFileType::wav},
        {"another RIFF file", "RIFF" + std::string(4, '\0') + "AVI LIST", AudioFileType::other},
        {"another RF64 file", "RF64" + std::string(4, '\xFF') + "AVI ds64", AudioFileType::other},
        {"a marker cut short", "fLa", AudioFileType::other},
        {"an empty file", "", AudioFileType::other},
        {"text", "meeting notes", AudioFileType::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses one name, and writeBytes truncates it first; otherwise the empty case
        // would still hold "fLa" from the case before.
        tolvek::testing::writeBytes(dir.file("file"), c.bytes);
        std::string reason;
        tolvek::io::FileDescriptor file(tolvek::io::openRegularFile(dir.file("file"), reason));
        ASSERT_TRUE(file) << reason;
        EXPECT_EQ(audioFileType(file.get()), c.type);
    }
}
