/*
 * Checks the vocabulary loader and encoder, the voice pack loader and slicer, and the fixed names
 * tied to variants and stages. The file-based tests create a scratch folder, write fixture or
 * hand-made files into it, load them and compare the result or the thrown error with exact values.
 * Many expected numbers come straight from the fixture writers: character ids follow their
 * position in the fixture list, and a voice pack value spells out its own row and column. Changing
 * those writers therefore means changing the numbers here. The last test needs no files and
 * compares constants only.
 */
#include "speech/TTS/KokoroAne/Assets/KokoroAneVocab.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/KokoroAneStage.h"
#include "speech/TTS/KokoroAne/KokoroAneVariant.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.h"
#include "speech/TTS/Shared/KokoroAneError.h"
#include "support/KokoroFixtures.h"
#include "support/KokoroTestSupport.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <sys/stat.h>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::fixtureVocabCharacters;

// The temporary stream is flushed and closed when the statement ends, so the file is complete
// before a loader opens it. The parent folder must already exist, since nothing here creates it.
void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

using testing::kokoroErrorOf;

TEST(KokoroAneVocab, KeepsOneCharacterMembersWithWholeNumberValues) {
    tolvek::testing::TempDir scratch;
    const fs::path root(scratch.path());
    testing::writeVocab(root);
    const auto vocab = KokoroAneVocab::load(root / "vocab.json");
    // 30 characters plus the decomposed é; the skipped members are absent.
    EXPECT_EQ(vocab.map.size(), fixtureVocabCharacters.size() + 1);
    ASSERT_NE(vocab.find("!"), nullptr);
    EXPECT_EQ(*vocab.find("!"), 4); // written 4.0
    // Each key breaks one rule: "ab" has two characters, "x" holds a string, "c" a fraction and
    // "q" a number too large for a 32-bit id. None of them may appear in the fixture list, or the
    // lookup would succeed for another reason.
    for (const char* skipped : {"ab", "x", "c", "q"}) EXPECT_EQ(vocab.find(skipped), nullptr) << skipped;
    ASSERT_NE(vocab.find("\u00e9"), nullptr); // composed form of the decomposed key
    EXPECT_EQ(*vocab.find("\u00e9"), 31);

    // The same rules without the fixture: "b" has a one-character key and still goes, because its
    // value is the string "7" and not a number.
    writeText(root / "small.json", R"({"a": 5, "ab": 6, "b": "7", "c": 8.5})");
    const auto small = KokoroAneVocab::load(root / "small.json");
    ASSERT_EQ(small.map.size(), 1u);
    EXPECT_EQ(*small.find("a"), 5);
}

TEST(KokoroAneVocab, RefusesMissingFilesAndOtherTopLevels) {
    tolvek::testing::TempDir scratch;
    const fs::path root(scratch.path());
    EXPECT_EQ(kokoroErrorOf([&] { KokoroAneVocab::load(root / "vocab.json"); }).kind(), KokoroAneError::Kind::vocabMissing);

    writeText(root / "array.json", "[1, 2]");
    const auto error = kokoroErrorOf([&] { KokoroAneVocab::load(root / "array.json"); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::vocabParseFailed);
    EXPECT_NE(std::string(error.what()).find("expected top-level JSON object"), std::string::npos);

    // Malformed JSON surfaces as the parser's own exception, unlike the wrong top-level type
    // above, which arrives as a KokoroAneError.
    writeText(root / "broken.json", "{\"a\": ");
    EXPECT_THROW(KokoroAneVocab::load(root / "broken.json"), nlohmann::json::parse_error);

    // A nested map is not unwrapped. "vocab" is just a key of more than one character, so it is
    // skipped and the load succeeds with an empty map.
    writeText(root / "wrapped.json", R"({"vocab": {"a": 1}})");
    EXPECT_TRUE(KokoroAneVocab::load(root / "wrapped.json").map.empty());
}

TEST(KokoroAneVocab, EncodesWithBoundaryIdsAndDropsUnknownCharacters) {
    tolvek::testing::TempDir scratch;
    const fs::path root(scratch.path());
    testing::writeVocab(root);
    const auto vocab = KokoroAneVocab::load(root / "vocab.json");
    struct Case {
        std::string phonemes;
        std::vector<std::int32_t> ids;
    };
    // Ids are list positions plus one, so space is 1, "!" is 4, "h" is 6 and "ə" is 7, with a 0
    // added at both ends. The last case spells é once as two scalars and once as one, and both
    // must give 31.
    const std::vector<Case> cases = {
        {"", {0, 0}},
        {"zzz", {0, 0}}, // none known
        {"hə", {0, 6, 7, 0}},
        {"h zə!", {0, 6, 1, 7, 4, 0}}, // z dropped
        {"e\u0301\u00e9", {0, 31, 31, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(vocab.encode(c.phonemes), c.ids) << c.phonemes;

    // The limit applies to the phonemes before the two boundary ids are added: 510 + 2 = 512.
    const std::string longest(510, 'h');
    EXPECT_EQ(vocab.encode(longest).size(), 512u);
    // None of these 511 characters is in the vocabulary, so encoding would leave only the
    // boundaries. The error shows that length is judged before unknown characters are dropped.
    const auto error = kokoroErrorOf([&] { vocab.encode(std::string(511, 'z')); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::phonemeSequenceTooLong);
    EXPECT_EQ(error.what(), KokoroAneError::phonemeSequenceTooLong(511).errorDescription());
    // Characters, not bytes: 510 two-byte characters fit.
    std::string wide;
    for (int i = 0; i < 510; ++i) wide += "ə";
    EXPECT_EQ(vocab.encode(wide).size(), 512u);
}

TEST(KokoroAneVoicePack, LoadsExactlyOneFileSizeAndSlicesByLength) {
    tolvek::testing::TempDir scratch;
    const fs::path root(scratch.path());
    const fs::path good = root / "good.bin";
    testing::writeVoicePack(good);
    // 510 rows of 256 floats at 4 bytes each: 510 * 256 * 4 = 522240.
    EXPECT_EQ(fs::file_size(good), 522240u);
    const auto pack = KokoroAneVoicePack::load(good);

    struct Case {
        long long count;
        int row;
    };
    // The row is count - 1, held within 0 to 509: a count of 2 reads row 1, zero and negative
    // counts read row 0, and 100000 reads the last row.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{-7, 0}, Case{510, 509}, Case{100000, 509}}) {
        const auto style = pack.slice(c.count);
        ASSERT_EQ(style.styleS.size(), 128u);
        ASSERT_EQ(style.styleTimbre.size(), 128u);
        // A fixture value is row + column / 1000, so the fractions show where each half starts and
        // ends: .000 to .127 is the timbre half, columns 0 to 127, and .128 to .255 is styleS,
        // columns 128 to 255.
        EXPECT_FLOAT_EQ(style.styleTimbre.front(), static_cast<float>(c.row)) << c.count;
        EXPECT_FLOAT_EQ(style.styleTimbre.back(), static_cast<float>(c.row) + 0.127f) << c.count;
        EXPECT_FLOAT_EQ(style.styleS.front(), static_cast<float>(c.row) + 0.128f) << c.count;
        EXPECT_FLOAT_EQ(style.styleS.back(), static_cast<float>(c.row) + 0.255f) << c.count;
    }

    const auto sized = [&](std::size_t bytes) {
        const fs::path file = root / ("size" + std::to_string(bytes) + ".bin");
        std::ofstream(file, std::ios::binary) << std::string(bytes, '\0');
        return file;
    };
    struct Bad {
        std::size_t bytes;
        std::string message;
    };
    // 522241 leaves a remainder of 1 when divided by 4, so it fails on alignment. 522236 and 0
    // divide evenly and fail on the element count instead, which keeps the two messages apart.
    for (const auto& bad :
         {Bad{522241, "file size 522241 is not a multiple of sizeof(Float)=4"},
          Bad{522236, "expected 130560 fp32 elements, got 130559"}, Bad{0, "expected 130560 fp32 elements, got 0"}}) {
        const auto error = kokoroErrorOf([&] { KokoroAneVoicePack::load(sized(bad.bytes)); });
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::invalidVoicePack);
        EXPECT_EQ(error.errorDescription(), KokoroAneError::invalidVoicePack(bad.message).errorDescription());
    }
    EXPECT_EQ(kokoroErrorOf([&] { KokoroAneVoicePack::load(root / "absent.bin"); }).kind(), KokoroAneError::Kind::voicePackMissing);
}

TEST(KokoroAneVoicePack, RefusesAWrongSizeBeforeReadingAByte) {
    tolvek::testing::TempDir scratch;
    const fs::path root(scratch.path());
    // Sparse files of a terabyte: they take no disk, but reading one whole would take a
    // terabyte of memory before its size was ever looked at.
    struct Case {
        std::uintmax_t bytes;
        std::string message;
    };
    // 2^40 bytes make 2^38 = 274877906944 floats, the count in the first message. Two extra bytes
    // break the multiple of four and select the other message.
    const std::uintmax_t terabyte = std::uintmax_t{1} << 40;
    for (const auto& c : {Case{terabyte, "expected 130560 fp32 elements, got 274877906944"},
                          Case{terabyte + 2, "file size 1099511627778 is not a multiple of sizeof(Float)=4"}}) {
        const fs::path file = root / "huge.bin";
        // Truncating first resets the file left by the previous case, and resize_file then extends
        // it without writing any data.
        std::ofstream(file, std::ios::binary | std::ios::trunc).close();
        fs::resize_file(file, c.bytes);
        const auto error = kokoroErrorOf([&] { KokoroAneVoicePack::load(file); });
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::invalidVoicePack);
        EXPECT_EQ(error.errorDescription(), KokoroAneError::invalidVoicePack(c.message).errorDescription());
    }

    // A FIFO under a voice's name is refused at once, without waiting for a writer.
    const fs::path fifo = root / "af_fifo.bin";
    // Opening a FIFO for reading normally blocks until some process opens it for writing. A loader
    // that opened it that way would hang this test rather than fail it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(KokoroAneVoicePack::load(fifo), fs::filesystem_error);
}

TEST(KokoroAneVariantAndStage, MapToTheirRepositoriesVoicesAndBundles) {
    struct Case {
        KokoroAneVariant variant;
        const char* raw;
        const char* folder;
        const char* voice;
        const char* voicePath;
    };
    // English keeps its voice file at the top of the folder, while the other two use a voices
    // subfolder. The default voice must also be listed among the required files under that same
    // relative path.
    for (const auto& c :
         {Case{KokoroAneVariant::english, "english", "kokoro-82m-coreml/ANE", "af_heart", "af_heart.bin"},
          Case{KokoroAneVariant::mandarin, "mandarin", "kokoro-82m-coreml/ANE-zh", "zf_001", "voices/zf_001.bin"},
          Case{KokoroAneVariant::japanese, "japanese", "kokoro-82m-coreml/ANE-ja", "jf_alpha", "voices/jf_alpha.bin"}}) {
        EXPECT_EQ(c.variant.rawValue(), c.raw);
        EXPECT_EQ(KokoroAneVariant::fromRawValue(c.raw), c.variant);
        EXPECT_EQ(c.variant.repo().folderName(), c.folder);
        EXPECT_EQ(c.variant.defaultVoice(), c.voice);
        EXPECT_EQ(c.variant.voicePackRelativePath(c.voice), c.voicePath);
        EXPECT_EQ(c.variant.requiredModels().count("vocab.json"), 1u);
        EXPECT_EQ(c.variant.requiredModels().count(c.voicePath), 1u);
    }
    // Raw values match by exact case, so a capital letter yields no variant.
    EXPECT_FALSE(KokoroAneVariant::fromRawValue("English"));

    std::vector<std::string> bundles;
    // Comparing one joined list pins the order of allCases as well as each stage's bundle name.
    for (KokoroAneStage stage : KokoroAneStage::allCases()) bundles.push_back(stage.rawValue() + "=" + stage.bundleName());
    EXPECT_EQ(bundles, (std::vector<std::string>{"albert=KokoroAlbert.mlmodelc", "postAlbert=KokoroPostAlbert.mlmodelc",
                                                 "alignment=KokoroAlignment.mlmodelc", "prosody=KokoroProsody.mlmodelc",
                                                 "noise=KokoroNoise_v2.mlmodelc", "vocoder=KokoroVocoder.mlmodelc",
                                                 "tail=KokoroTail.mlmodelc"}));
    // The two extra tokens are the boundary ids that encode puts around the phonemes.
    EXPECT_EQ(KokoroAneConstants::maxInputTokens, KokoroAneConstants::maxPhonemeLength + 2);
}

} // namespace
} // namespace kelvane
