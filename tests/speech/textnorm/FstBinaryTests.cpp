/*
 * Compiles small transducers from text and checks that they survive every step from bytes to a
 * usable grammar. tool::compileText makes OpenFST bytes, parseFstBinary turns them into FstData,
 * and writeFstBinary goes back; expectSameMachine compares two parsed machines. The programs of
 * libfst-tools serve as an outside reference where they are installed. Damaged input must come
 * back as an error from the parser but stop the process in load_gz, which reads bundled grammars.
 */
#include "speech/textnorm/FstBinary.h"
#include "speech/textnorm/Grammar.h"
#include "tests/support/Subprocess.h"
#include "tools/textnorm-grammars/GrammarTool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace textnorm {
namespace {

// An arc line is source, target, input label, output label and weight, and a line of one or two
// numbers marks a final state. Labels are byte values (97 is "a") and 0 is epsilon. The third
// arc's weight 1.1 has no exact float, so two compilers must round it alike; the fourth arc leaves
// its weight out. States first appear in the order 0, 1, 2, 3, so numbering by first sight changes
// nothing.
const char* const kMachineText = "0 1 97 120 0.5\n"
                                 "0 2 98 0 -1000\n"
                                 "1 3 0 121 1.1\n"
                                 "2 3 99 99\n"
                                 "3 0.25\n"
                                 "1 100\n";

// Compares by position, so the same machine with its states or arcs in another order fails.
// Weights must be equal to the bit pattern's value, with no tolerance. An infinite final weight
// marks a state that is not final. The size checks are ASSERTs because the loops index both
// machines by the sizes of the first.
void expectSameMachine(const FstData& a, const FstData& b) {
    EXPECT_EQ(a.start, b.start);
    ASSERT_EQ(a.states.size(), b.states.size());
    for (std::size_t s = 0; s < a.states.size(); ++s) {
        SCOPED_TRACE("state " + std::to_string(s));
        EXPECT_EQ(std::isinf(a.states[s].final), std::isinf(b.states[s].final));
        if (!std::isinf(a.states[s].final)) {
            EXPECT_EQ(a.states[s].final, b.states[s].final);
        }
        ASSERT_EQ(a.states[s].arcs.size(), b.states[s].arcs.size());
        for (std::size_t k = 0; k < a.states[s].arcs.size(); ++k) {
            const auto& x = a.states[s].arcs[k];
            const auto& y = b.states[s].arcs[k];
            EXPECT_EQ(x.ilabel, y.ilabel);
            EXPECT_EQ(x.olabel, y.olabel);
            EXPECT_EQ(x.weight, y.weight);
            EXPECT_EQ(x.nextstate, y.nextstate);
        }
    }
}

// A program of libfst-tools found on PATH, or empty.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        // The first match in PATH order wins. An empty entry, as in "/usr/bin::/bin", is skipped,
        // so the working directory is not searched.
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// A file that can't be opened gives an empty vector, not an error; the caller notices when the
// parser refuses it.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    return {bytes.begin(), bytes.end()};
}

TEST(FstBinary, LibraryToolsAndOurToolWriteMachinesThatParseIdentically) {
    tolvek::testing::TempDir dir;
    const std::string text = dir.path() + "/m.txt", compiled = dir.path() + "/m.fst", converted = dir.path() + "/v.fst";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // fstcompile reads it.
    std::ofstream(text) << kMachineText;
    const std::string fstcompile = onPath("fstcompile"), fstconvert = onPath("fstconvert");
    if (fstcompile.empty() || fstconvert.empty()) GTEST_SKIP() << "libfst-tools is not installed";
    ASSERT_EQ(tolvek::testing::runProcess(fstcompile, {text, compiled}).exitCode, 0);
    ASSERT_EQ(tolvek::testing::runProcess(fstconvert, {"--fst_type=vector", compiled, converted}).exitCode, 0);

    const auto ours = tool::compileText(kMachineText);
    const auto parsedOurs = parseFstBinary(ours.data(), ours.size());
    ASSERT_TRUE(parsedOurs.ok()) << parsedOurs.error;
    for (const auto& path : {compiled, converted}) {
        SCOPED_TRACE(path);
        const auto bytes = readFile(path);
        const auto parsed = parseFstBinary(bytes.data(), bytes.size());
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        expectSameMachine(parsed.fst, parsedOurs.fst);
    }
    // The comparison above would also pass if the parser misread each file in the same way, so
    // these values are checked against the text: "1 100" and "0 2 98 0 -1000".
    ASSERT_EQ(parsedOurs.fst.states.size(), 4u);
    EXPECT_EQ(parsedOurs.fst.states[1].final, 100.0f);
    EXPECT_EQ(parsedOurs.fst.states[0].arcs[1].weight, -1000.0f);
}

TEST(FstBinary, WriterAndParserRoundTrip) {
    const auto ours = tool::compileText(kMachineText);
    const auto parsed = parseFstBinary(ours.data(), ours.size());
    ASSERT_TRUE(parsed.ok());
    const auto again = writeFstBinary(parsed.fst);
    const auto reparsed = parseFstBinary(again.data(), again.size());
    ASSERT_TRUE(reparsed.ok()) << reparsed.error;
    expectSameMachine(parsed.fst, reparsed.fst);
}

// Writes the low byte first: 0x12345678 becomes 78 56 34 12. The bytes must already exist, as the
// vector isn't grown.
void putU32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = uint8_t(v >> (8 * i));
}
void putU64(std::vector<uint8_t>& b, std::size_t at, uint64_t v) {
    putU32(b, at, uint32_t(v));
    putU32(b, at + 4, uint32_t(v >> 32));
}

TEST(FstBinary, RefusesTruncatedMistypedAndOversizedInput) {
    // Two states and one arc from "a" to "b": a header of 66 bytes, 12 for each state and 16 for
    // the arc, 106 in all. The offsets in the cases below hold only for this machine.
    FstData f;
    f.start = 0;
    f.states.push_back({std::numeric_limits<float>::infinity(), {{97, 98, 0.5f, 1}}});
    f.states.push_back({0.0f, {}});
    const auto good = writeFstBinary(f);
    // Offsets: magic 0, "vector" 4..13, "standard" 14..25, version 26, flags 30,
    // properties 34, start 42, states 50, arcs 58, first state 66 (final, count at 70, arc at 78).
    ASSERT_TRUE(parseFstBinary(good.data(), good.size()).ok());

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
    };
    // The counts are chosen to fail in different ways. An arc count of 2 would need bytes 78 to
    // 109 of a file that ends at 105. A state count of 1 << 62, times 12 bytes a state, wraps to 0
    // in 64 bits, so a size check by plain multiplication would let it pass. Destination 2 is just
    // past the last state, 1.
    const Case cases[] = {
        {"empty", [](auto& b) { b.clear(); }},
        {"cut in the header", [](auto& b) { b.resize(40); }},
        {"cut inside a state", [](auto& b) { b.resize(72); }},
        {"cut inside an arc", [](auto& b) { b.resize(86); }},
        {"one byte short", [](auto& b) { b.pop_back(); }},
        {"trailing byte", [](auto& b) { b.push_back(0); }},
        {"wrong magic", [](auto& b) { putU32(b, 0, 0x12345678); }},
        {"machine type", [](auto& b) { b[8] = 'X'; }},
        {"arc type", [](auto& b) { b[18] = 'X'; }},
        {"type string longer than the data", [](auto& b) { putU32(b, 4, 0x7FFFFFFF); }},
        {"negative type length", [](auto& b) { putU32(b, 4, 0xFFFFFFFF); }},
        {"version 1", [](auto& b) { putU32(b, 26, 1); }},
        {"input symbol table", [](auto& b) { putU32(b, 30, 1); }},
        {"output symbol table", [](auto& b) { putU32(b, 30, 2); }},
        {"start beyond the states", [](auto& b) { putU64(b, 42, 2); }},
        {"start below -1", [](auto& b) { putU64(b, 42, uint64_t(-2)); }},
        {"state count beyond the data", [](auto& b) { putU64(b, 50, 1000); }},
        {"huge state count", [](auto& b) { putU64(b, 50, uint64_t(1) << 62); }},
        {"huge arc count", [](auto& b) { putU64(b, 70, ~uint64_t(0)); }},
        {"arc count beyond the data", [](auto& b) { putU64(b, 70, 2); }},
        {"destination out of range", [](auto& b) { putU32(b, 90, 2); }},
        {"negative destination", [](auto& b) { putU32(b, 90, 0xFFFFFFFF); }},
        {"negative label", [](auto& b) { putU32(b, 78, 0xFFFFFFFF); }},
        {"NaN weight", [](auto& b) { putU32(b, 86, 0x7FC00000); }},
    };
    for (const auto& c : cases) {
        // A fresh copy keeps each case to one defect; otherwise the damage would add up and hide
        // which check refused it.
        auto bytes = good;
        c.change(bytes);
        const auto r = parseFstBinary(bytes.data(), bytes.size());
        EXPECT_FALSE(r.ok()) << c.what;
    }
}

std::vector<uint8_t> gzipped(const std::vector<uint8_t>& bytes) { return tool::gzipNamed(bytes, "x.fst"); }

TEST(LoadGz, LoadsAValidBundledGrammar) {
    const auto gz = gzipped(tool::compileText("0 1 97 98\n1\n"));
    auto g = load_gz(gz.data(), gz.size());
    ASSERT_TRUE(g);
    EXPECT_EQ(engine::apply(*g, "a"), "b");
}

// EXPECT_DEATH runs the call in a child process and matches the text against its stderr, so a
// reworded message in load_gz fails here.
TEST(LoadGzDeathTest, StopsOnABrokenBundle) {
    const std::vector<uint8_t> notGzip{1, 2, 3, 4, 5};
    EXPECT_DEATH(load_gz(notGzip.data(), notGzip.size()), "bundled grammar is valid gzip");
    // A gzip file ends in a checksum and a length of four bytes each. Cutting six leaves the
    // compressed data whole, so only a reader that insists on the full trailer notices.
    auto cut = gzipped(tool::passThroughGrammar());
    cut.resize(cut.size() - 6);
    EXPECT_DEATH(load_gz(cut.data(), cut.size()), "bundled grammar is valid gzip");
    const std::string text = "not a machine";
    const auto gzText = gzipped({text.begin(), text.end()});
    EXPECT_DEATH(load_gz(gzText.data(), gzText.size()), "bundled grammar is valid OpenFST binary");
}

// checkGrammar returns an empty string for a grammar it accepts. The accepted loop reads "a" and
// writes nothing, so each turn uses up input and must end; a cycle with input label 0 could turn
// forever.
TEST(GrammarTool, RefusesAnInputEpsilonCycleAndAcceptsOutputOnlyLoops) {
    // 1 -> 2 -> 1 on input epsilon (writing bytes does not help).
    EXPECT_NE(tool::checkGrammar(tool::compileText("0 1 97 97\n1 2 0 120\n2 1 0 121\n2\n")), "");
    EXPECT_NE(tool::checkGrammar(tool::compileText("0 0 0 0\n0\n")), "");
    // A loop that reads a byte each time is fine, as is an epsilon chain.
    EXPECT_EQ(tool::checkGrammar(tool::compileText("0 0 97 0\n0 1 0 120\n1 2 0 0\n2\n")), "");
    EXPECT_EQ(tool::checkGrammar(tool::passThroughGrammar()), "");
}

TEST(GrammarTool, GzipHeaderCarriesTheFileName) {
    const auto gz = tool::gzipNamed(tool::passThroughGrammar(), "en_classify.fst");
    ASSERT_GT(gz.size(), 10u);
    EXPECT_EQ(gz[3] & 0x08, 0x08); // FNAME
    // With only the name flag set, the name follows the ten fixed header bytes and ends in a zero
    // byte, which is where this string stops.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(gz.data() + 10)), "en_classify.fst");
    const auto back = gunzip(gz.data(), gz.size());
    ASSERT_TRUE(back);
    const auto plain = tool::passThroughGrammar();
    EXPECT_EQ(*back, std::string(plain.begin(), plain.end()));
}

} // namespace
} // namespace textnorm
