// The constants bundle and the voice files of a language pack, with every refusal of the
// safetensors reader in its order of checks.
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace testing::pockettts;
using PocketTtsConstantsLoader::LoadError;

// Builds the constants folder of a language pack in a temporary directory, adds, damages or
// removes one file, and compares what the loader returns or throws. Pack supplies the three files
// without which a bundle load throws; writeFile then overwrites or adds to them. failureOf turns a
// thrown LoadError into a plain Failure value, so the tables can state kind, message and both
// numbers beside the input that causes them. Voice files are put together as a JSON header plus a
// data block, and their floats come from voiceValue(layer, index), so a misplaced tensor shows up
// as a wrong number.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // loader can read the file at once. Binary mode keeps newline bytes inside float data as they
    // are.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Repeats the four in-memory bytes of one float, so sizes can be stated in values: floats(31) is
// 124 bytes. The result may be joined with other strings to make a file of an odd length.
std::string floats(std::size_t count, float value = 0.5f) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out.append(reinterpret_cast<const char*>(&value), 4);
    return out;
}

// The smallest pack that the loader accepts. Members are initialised in the order they are
// declared, so dir must stay ahead of root and constants, which are built from its path; it is
// also destroyed last, when the test is done with the files.
struct Pack {
    tolvek::testing::TempDir dir;
    fs::path root{dir.path()};
    fs::path constants{root / "constants_bin"};
    Pack() {
        writeFile(constants / "bos_emb.bin", floats(32));
        // Two rows of 1024 values pass, so the loader asks for whole rows and does not hold the
        // table to a fixed number of them.
        writeFile(constants / "text_embed_table.bin", floats(2 * 1024));
        // The first piece is U+2581, the mark SentencePiece puts in place of a space. There is no
        // joined piece for mark plus "a", so encoding "a" has to yield two ids, 0 for the mark and
        // 1 for the letter.
        writeFile(constants / "tokenizer.model", sentencePieceModel({{"\xE2\x96\x81", -1}, {"a", -1}}));
    }
};

// What a load throws, as (kind, message, expected, actual); nothing when it returns.
struct Failure {
    LoadError::Kind kind;
    std::string message;
    // Rows that leave these out still compare them: a missing file or a malformed header must
    // report 0 for both numbers.
    std::int64_t expected = 0, actual = 0;
    bool operator==(const Failure&) const = default;
};
// Lets the test framework print both sides of a failed comparison; the kind appears as its
// enumerator's number.
std::ostream& operator<<(std::ostream& out, const Failure& f) {
    return out << static_cast<int>(f.kind) << " '" << f.message << "' " << f.expected << " " << f.actual;
}

// Catches LoadError and nothing else, so an exception of another type leaves the test and is
// reported as a failure of its own. An empty result compares unequal to every Failure, so a load
// that wrongly succeeds fails its row too.
template <typename Load>
std::optional<Failure> failureOf(Load load) {
    try {
        load();
    } catch (const LoadError& error) {
        return Failure{error.kind(), error.message(), error.expected(), error.actual()};
    }
    return std::nullopt;
}

TEST(PocketTtsConstantsLoader, LoadsTheBundle) {
    Pack pack;
    // 129 bytes divide into 32 whole floats with one byte over. The value 0.25 differs from the
    // 0.5 that Pack wrote, so the comparison below also shows that this file was read.
    writeFile(pack.constants / "bos_emb.bin", floats(32, 0.25f) + "x"); // a stray byte is ignored
    writeFile(pack.constants / "bos_before_voice.bin", floats(1024, 2.0f));
    const PocketTtsConstantsBundle bundle = PocketTtsConstantsLoader::load(pack.root);
    EXPECT_EQ(bundle.bosEmbedding, std::vector<float>(32, 0.25f));
    EXPECT_EQ(bundle.textEmbedTable.size(), 2048u);
    EXPECT_EQ(bundle.tokenizer.encode("a"), (std::vector<int>{0, 1}));
    EXPECT_EQ(bundle.bosBeforeVoice, std::vector<float>(1024, 2.0f));
    // This file is optional: without it the same pack loads again and the field is empty, where a
    // missing bos_emb.bin, text_embed_table.bin or tokenizer.model makes the load throw.
    fs::remove(pack.constants / "bos_before_voice.bin");
    EXPECT_EQ(PocketTtsConstantsLoader::load(pack.root).bosBeforeVoice, std::nullopt);
}

// Each row spoils one file of an otherwise valid pack, so the error can come from that file alone.
TEST(PocketTtsConstantsLoader, RefusesMissingAndMisSizedConstants) {
    using K = LoadError::Kind;
    struct Row {
        const char* name;
        std::string file;
        std::optional<std::string> bytes; // nothing: the file is removed
        Failure failure;
    };
    // Expected and actual count floats, not bytes: "abc" is 3 / 4 = 0 values, and 124 bytes are
    // 31. For the text table the expected number is the row width, since 1500 values make one row
    // of 1024 with 476 left over. The tokenizer row takes its text from a ParseError made on the
    // spot, so it follows the parser's wording.
    const Row rows[] = {
        {"bos_emb missing", "bos_emb.bin", std::nullopt, {K::fileNotFound, "bos_emb"}},
        {"bos_emb of 124 bytes", "bos_emb.bin", floats(31), {K::invalidSize, "bos_emb", 32, 31}},
        {"text table empty", "text_embed_table.bin", "", {K::invalidSize, "text_embed_table", 1024, 0}},
        {"text table of 3 bytes", "text_embed_table.bin", "abc", {K::invalidSize, "text_embed_table", 1024, 0}},
        {"text table not whole rows", "text_embed_table.bin", floats(1500), {K::invalidSize, "text_embed_table", 1024, 1500}},
        {"text table missing", "text_embed_table.bin", std::nullopt, {K::fileNotFound, "text_embed_table"}},
        {"tokenizer missing", "tokenizer.model", std::nullopt, {K::fileNotFound, "tokenizer.model"}},
        {"tokenizer malformed",
         "tokenizer.model",
         key(4, 3),
         {K::tokenizerLoadFailed, SentencePieceProto::ParseError(SentencePieceProto::ParseError::Kind::invalidData).what()}},
        {"bos_before_voice of 1023 values", "bos_before_voice.bin", floats(1023), {K::invalidSize, "bos_before_voice", 1024, 1023}},
    };
    for (const Row& row : rows) {
        Pack pack;
        // An empty string is still a value here and writes a file of zero bytes; the file is
        // removed when the optional holds nothing. The two cases give different kinds, invalidSize
        // and fileNotFound.
        if (row.bytes) writeFile(pack.constants / row.file, *row.bytes);
        else fs::remove(pack.constants / row.file);
        EXPECT_EQ(failureOf([&] { PocketTtsConstantsLoader::load(pack.root); }), row.failure) << row.name;
    }
}

TEST(PocketTtsConstantsLoader, ReadsAVoiceSnapshot) {
    Pack pack;
    // The file has the cleaned name while the load below asks for "my-voice", so the lookup must
    // clean the name first. Three layers, five positions and an offset of 4 are distinct numbers,
    // so a mix-up between them cannot pass.
    writeFile(pack.constants / "myvoice.safetensors", voiceFile(3, 5, 4));
    const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("my-voice", pack.root);
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 5);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto& layer = voice.cacheSnapshot->layers[static_cast<std::size_t>(i)];
        EXPECT_EQ(layer.offset, 4);
        ASSERT_EQ(layer.cache.size(), 2u * 5 * 1024);
        // Each half of a layer is 5 × 1024 = 5120 floats. The indices are the first two, the last
        // of the first half and the last of all, which catches a shifted start, a short read and a
        // wrong boundary.
        for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{5119}, std::size_t{10239}})
            EXPECT_EQ(layer.cache[k], voiceValue(i, k)) << i << " " << k;
    }
}

// A voice file as the safetensors library writes it: compact JSON with "__metadata__" first,
// the tensors in the order of their data, sorted by element type before name (so every
// 8-byte offset lies before the caches, and layer 10 before layer 2), the header padded with
// blanks to a multiple of 8. Some writers escape "/" in names as "\/" or "\u002f".
std::string writerVoiceFile(int layers, int seqLen, std::int64_t offset, const std::string& slash) {
    std::vector<std::string> names;
    for (int i = 0; i < layers; ++i) names.push_back(std::to_string(i));
    // Sorts as text, not by number: with 11 layers the order is 0, 1, 10, 2 and so on to 9. Both
    // loops below follow this order.
    std::sort(names.begin(), names.end());
    std::string header = R"({"__metadata__":{"format":"pt"})", data;
    for (const std::string& i : names) {
        const std::size_t at = data.size();
        // Writes the integer low byte first, as the format stores it, so 7 becomes 07 and seven
        // zero bytes. The cast to unsigned keeps the shifts free of sign extension.
        for (int b = 0; b < 8; ++b) data.push_back(static_cast<char>(static_cast<std::uint64_t>(offset) >> (8 * b)));
        header += R"(,"transformer.layers.)" + i + ".self_attn" + slash + R"(offset":{"dtype":"I64","shape":[1],"data_offsets":[)" +
                  std::to_string(at) + "," + std::to_string(data.size()) + "]}";
    }
    // Runs after the loop over the offsets, so with 11 layers the first cache starts at byte 88.
    // Each range is the data size before and after the append, counted from the start of the data
    // block; with no positions nothing is appended and the two are equal.
    for (const std::string& i : names) {
        const std::size_t at = data.size();
        for (std::size_t k = 0; k < 2 * static_cast<std::size_t>(seqLen) * 1024; ++k) {
            // The value depends on the layer number in the name and not on the place in the file,
            // so a reader that files layers in the order it meets them gets wrong floats.
            const float value = voiceValue(std::stoi(i), k);
            data.append(reinterpret_cast<const char*>(&value), 4);
        }
        header += R"(,"transformer.layers.)" + i + ".self_attn" + slash + R"(cache":{"dtype":"F32","shape":[2,1,)" +
                  std::to_string(seqLen) + R"(,16,64],"data_offsets":[)" + std::to_string(at) + "," + std::to_string(data.size()) +
                  "]}";
    }
    header += "}";
    // The outer remainder keeps an aligned header unchanged: 13 characters get 8 - 5 = 3 blanks,
    // while 16 would give 8, which becomes 0.
    header.append((8 - header.size() % 8) % 8, ' ');
    return safetensors(header, data);
}

TEST(PocketTtsConstantsLoader, ReadsVoiceFilesAsTheSafetensorsWriterLaysThemOut) {
    Pack pack;
    // The last two spellings reach the file as backslash escapes. JSON decodes both to "/", so
    // tensor names have to be matched after decoding and not in the raw header text.
    for (const std::string slash : {"/", "\\/", "\\u002f"}) {
        SCOPED_TRACE(slash);
        const std::string file = writerVoiceFile(11, 2, 7, slash);
        // Checks the generated file itself. Taking away the 8-byte length, 11 caches of 16384
        // bytes and 11 offsets of 8 leaves the header, which must be a multiple of 8 for the
        // padding case to be tested at all.
        ASSERT_EQ((file.size() - 8 - 2 * 11 * 2 * 1024 * 4 - 11 * 8) % 8, 0u);
        writeFile(pack.constants / "alba.safetensors", file);
        const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("alba", pack.root);
        ASSERT_TRUE(voice.cacheSnapshot);
        EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 2);
        ASSERT_EQ(voice.cacheSnapshot->layers.size(), 11u);
        for (int i = 0; i < 11; ++i) {
            // Layers come back in numeric order. Taken in file order, index 2 would hold layer 10.
            const auto& layer = voice.cacheSnapshot->layers[static_cast<std::size_t>(i)];
            EXPECT_EQ(layer.offset, 7);
            ASSERT_EQ(layer.cache.size(), 2u * 2 * 1024);
            for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{4095}})
                EXPECT_EQ(layer.cache[k], voiceValue(i, k)) << i << " " << k;
        }
    }
    // A voice of no positions: every cache tensor is empty, its two offsets equal.
    writeFile(pack.constants / "empty.safetensors", writerVoiceFile(2, 0, 0, "/"));
    const PocketTtsVoiceData empty = PocketTtsConstantsLoader::loadVoice("empty", pack.root);
    ASSERT_TRUE(empty.cacheSnapshot);
    EXPECT_EQ(empty.cacheSnapshot->cacheSeqLen, 0);
    ASSERT_EQ(empty.cacheSnapshot->layers.size(), 2u);
    EXPECT_TRUE(empty.cacheSnapshot->layers[1].cache.empty());
}

// Names keep letters, numbers (by Unicode property) and "_", so no name leaves the folder.
TEST(PocketTtsConstantsLoader, CleansVoiceNames) {
    struct Row {
        const char* name;
        const char* cleaned;
    };
    // Cleaning drops characters and keeps the rest in place. C3 A9 is an accented letter and D9 A3
    // an Arabic-Indic digit, so multi-byte characters must be judged whole. An extension is not
    // cut off: it just loses its dot.
    const Row rows[] = {{"my-voice", "myvoice"},
                        {"alba", "alba"},
                        {"../x", "x"},
                        {"a/b\\c", "abc"},
                        {"h\xC3\xA9llo_2!", "h\xC3\xA9llo_2"},
                        {"\xD9\xA3x", "\xD9\xA3x"},
                        {"a b.safetensors", "absafetensors"}};
    for (const Row& row : rows) EXPECT_EQ(PocketTtsConstantsLoader::sanitizedVoiceName(row.name), row.cleaned) << row.name;
    Pack pack;
    // Nothing is left of this name after cleaning, so it is refused as typed. The next case has a
    // usable rest, and its message names the cleaned file that was looked for.
    EXPECT_EQ(failureOf([&] { PocketTtsConstantsLoader::loadVoice("!-!", pack.root); }),
              (Failure{LoadError::Kind::fileNotFound, "invalid voice name: !-!"}));
    EXPECT_EQ(failureOf([&] { PocketTtsConstantsLoader::loadVoice("../my-voice", pack.root); }),
              (Failure{LoadError::Kind::fileNotFound, "myvoice.safetensors"}));
}

TEST(PocketTtsConstantsLoader, RefusesMalformedVoiceFiles) {
    using K = LoadError::Kind;
    const std::string v = "v.safetensors: ";
    auto entry = [](const std::string& name, const std::string& body) { return "\"" + name + "\": {" + body + "}"; };
    // Writes one cache entry for the header. The byte range is given apart from the shape, so a
    // row can make the two disagree.
    auto cache = [&](int i, const std::string& shape, std::size_t begin, std::size_t end, const std::string& dtype = "F32") {
        return entry("transformer.layers." + std::to_string(i) + ".self_attn/cache",
                     "\"dtype\": \"" + dtype + "\", \"shape\": " + shape + ", \"data_offsets\": [" + std::to_string(begin) + ", " +
                         std::to_string(end) + "]");
    };
    auto offset = [&](int i, std::size_t begin, std::size_t end, const std::string& dtype = "I64", const std::string& shape = "[1]") {
        return entry("transformer.layers." + std::to_string(i) + ".self_attn/offset",
                     "\"dtype\": \"" + dtype + "\", \"shape\": " + shape + ", \"data_offsets\": [" + std::to_string(begin) + ", " +
                         std::to_string(end) + "]");
    };
    const std::string layerData = floats(2 * 1024) + std::string(8, '\0'); // L = 1: 8192 cache bytes, then the offset
    // Builds a complete file with the given layer numbers, each owning 8200 bytes. The second one
    // starts at 8200, with its cache up to 16392 and its offset up to 16400, so a gap in the
    // numbers is the sole irregularity.
    auto layers = [&](const std::vector<int>& indices) {
        std::string header = "{", data;
        for (int i : indices) {
            const std::size_t at = data.size();
            header += (header.size() > 1 ? ", " : "") + cache(i, "[2, 1, 1, 16, 64]", at, at + 8192) + ", " +
                      offset(i, at + 8192, at + 8200);
            data += layerData;
        }
        return safetensors(header + "}", data);
    };
    // An unfinished header that ends in a comma; the rows add an offset entry and the closing
    // brace.
    const std::string oneLayer = "{" + cache(0, "[2, 1, 1, 16, 64]", 0, 8192) + ", ";
    // Read low byte first, these eight bytes are 2^63, one above the largest signed 64-bit
    // integer. With the two braces the file has 10 bytes, the actual value in its row.
    const std::string bigLength = std::string(7, '\0') + "\x80" + "{}";
    const std::string small = safetensors("{}", "").substr(0, 5);
    struct Row {
        const char* name;
        std::string file;
        Failure failure;
    };
    // Kept in a variable because its length enters the expected numbers: the file is 8 + header +
    // 4 bytes long, while the tensor claims to end at 8 + header + 1000.
    const std::string overflowHeader = "{" + entry("t", R"("dtype": "F32", "shape": [1], "data_offsets": [0, 1000])") + "}";
    // For a header or tensor that runs past the end, expected is the file's size and actual the
    // end it asks for: the header overflow row has 10 bytes and a length of 0x64 = 100. For the
    // gap, 2 is the index wanted and 3 the one found. The "no layers" row also shows that
    // "__metadata__" and an entry that is a bare number are passed over.
    const Row rows[] = {
        {"too small", small, {K::invalidSize, v + "too small", 8, 5}},
        {"header length above Int.max",
         bigLength,
         {K::invalidSize, v + "header length 9223372036854775808 exceeds Int.max", INT64_MAX, 10}},
        {"header overflow", std::string("\x64\0\0\0\0\0\0\0", 8) + "{}", {K::invalidSize, v + "header overflow", 10, 100}},
        {"JSON parse", safetensors("{", ""), {K::malformed, ""}},
        {"not an object", safetensors("[1]", ""), {K::malformed, v + "header is not a JSON object"}},
        {"entry without offsets",
         safetensors("{" + entry("t", R"("dtype": "F32", "shape": [1])") + "}", ""),
         {K::malformed, v + "malformed entry 't'"}},
        {"dtype not a string",
         safetensors("{" + entry("t", R"("dtype": 1, "shape": [1], "data_offsets": [0, 4])") + "}", floats(1)),
         {K::malformed, v + "malformed entry 't'"}},
        {"three offsets",
         safetensors("{" + entry("t", R"("dtype": "F32", "shape": [1], "data_offsets": [0, 4, 8])") + "}", floats(2)),
         {K::malformed, v + "malformed entry 't'"}},
        {"bad shape",
         safetensors("{" + entry("t", R"("dtype": "F32", "shape": ["x"], "data_offsets": [0, 4])") + "}", floats(1)),
         {K::malformed, v + "bad shape for 't'"}},
        {"bad offsets",
         safetensors("{" + entry("t", R"("dtype": "F32", "shape": [1], "data_offsets": ["a", 4])") + "}", floats(1)),
         {K::malformed, v + "bad offsets for 't'"}},
        {"negative span",
         safetensors("{" + entry("t", R"("dtype": "F32", "shape": [1], "data_offsets": [10, 4])") + "}", floats(4)),
         {K::invalidSize, v + "negative span for 't'", 10, 4}},
        {"negative begin",
         safetensors("{" + entry("t", R"("dtype": "F32", "shape": [1], "data_offsets": [-8, 4])") + "}", floats(1)),
         {K::invalidSize, v + "negative offset for 't'", 0, -8}},
        {"beyond the file",
         safetensors(overflowHeader, floats(1)),
         {K::invalidSize, v + "tensor 't' overflows file", static_cast<std::int64_t>(8 + overflowHeader.size() + 4),
          static_cast<std::int64_t>(8 + overflowHeader.size() + 1000)}},
        {"end at the largest integer",
         safetensors("{" + entry("t", R"("dtype": "F32", "shape": [1], "data_offsets": [0, 9223372036854775807])") + "}", floats(1)),
         {K::invalidSize, v + "tensor 't' overflows file", 0, INT64_MAX}},
        {"no layers",
         safetensors(R"({"__metadata__": {"a": "b"}, "other": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}, "x": 3})",
                     floats(1)),
         {K::invalidSize, v + "no transformer.layers.*.self_attn/cache entries", 1, 0}},
        {"indices differ",
         safetensors(oneLayer + offset(1, 8192, 8200) + "}", layerData),
         {K::malformed, v + "cache/offset layer indices differ (caches: [0], offsets: [1])"}},
        {"gap in the layers", layers({0, 1, 3}), {K::invalidSize, v + "layer indices not contiguous (gap at 2)", 2, 3}},
        {"unexpected cache shape",
         safetensors("{" + cache(0, "[2, 1, 1, 16]", 0, 8192) + ", " + offset(0, 8192, 8200) + "}", layerData),
         {K::malformed, v + "unexpected cache shape [2, 1, 1, 16]"}},
        {"cache dtype",
         safetensors("{" + cache(0, "[2, 1, 1, 16, 64]", 0, 8192, "F16") + ", " + offset(0, 8192, 8200) + "}", layerData),
         {K::malformed, v + "layer 0 cache dtype F16 (want F32)"}},
        {"offset dtype",
         safetensors(oneLayer + offset(0, 8192, 8200, "I32") + "}", layerData),
         {K::malformed, v + "layer 0 offset shape/dtype unexpected ([1], I32)"}},
        {"offset shape",
         safetensors(oneLayer + offset(0, 8192, 8200, "I64", "[2]") + "}", layerData),
         {K::malformed, v + "layer 0 offset shape/dtype unexpected ([2], I64)"}},
        {"offset shorter than 8 bytes",
         safetensors(oneLayer + offset(0, 8196, 8200) + "}", layerData),
         {K::invalidSize, v + "layer 0 offset holds 4 bytes", 8, 4}},
    };
    for (const Row& row : rows) {
        Pack pack;
        writeFile(pack.constants / "v.safetensors", row.file);
        auto failure = failureOf([&] { PocketTtsConstantsLoader::loadVoice("v", pack.root); });
        // The code below dereferences the optional, so a load that returned has to end the test
        // here.
        ASSERT_TRUE(failure) << row.name;
        // The end of this message is the parser's own text, so the row leaves its message empty
        // and the fixed beginning is compared instead.
        if (std::string(row.name) == "JSON parse") {
            EXPECT_EQ(failure->kind, K::malformed);
            EXPECT_EQ(failure->message.rfind(v + "header JSON parse failed: ", 0), 0u) << failure->message;
            continue;
        }
        // The end in the file is the 8 length bytes plus the header plus the stated offset, which
        // is more than 64 signed bits hold. The error must carry the largest integer and not a
        // wrapped sum. The file size in expected is left unchecked.
        if (std::string(row.name) == "end at the largest integer") {
            EXPECT_EQ(failure->kind, K::invalidSize) << row.name;
            EXPECT_EQ(failure->message, row.failure.message);
            EXPECT_EQ(failure->actual, INT64_MAX);
            continue;
        }
        EXPECT_EQ(*failure, row.failure) << row.name;
    }
    // Layer 0 sets the sequence length; a later layer must match it.
    Pack pack;
    // Layer 1 claims two positions, 2 × 2 × 1024 × 4 = 16384 bytes, and shares bytes with layer 0.
    // The file holds 8200 + 8192 = 16392 data bytes, so both caches fit and the shapes are what
    // gets refused.
    const std::string mismatch = "{" + cache(0, "[2, 1, 1, 16, 64]", 0, 8192) + ", " + offset(0, 8192, 8200) + ", " +
                                 cache(1, "[2, 1, 2, 16, 64]", 0, 16384) + ", " + offset(1, 8192, 8200) + "}";
    writeFile(pack.constants / "v.safetensors", safetensors(mismatch, layerData + floats(2048)));
    EXPECT_EQ(failureOf([&] { PocketTtsConstantsLoader::loadVoice("v", pack.root); }),
              (Failure{K::malformed, v + "cache shape mismatch at layer 1 ([2, 1, 2, 16, 64] vs [2, 1, 1, 16, 64])"}));
}

} // namespace
} // namespace kelvane
