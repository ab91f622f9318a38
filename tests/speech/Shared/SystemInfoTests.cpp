/*
 * Checks the one-line description of the host, its memory figures and the reporter that logs it
 * once. The summary is tested twice: on the real machine only its shape is matched, while files
 * written by the test give exact chip and system names. The reporter is tested with several
 * threads because its promise is about callers that start together.
 */
#include "speech/Shared/SystemInfo.h"
#include "speech/Shared/SystemInfoReporter.h"

#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

using namespace kelvane;

TEST(SystemInfo, SummaryOfThisHost) {
    const std::string line = SystemInfo::summary();
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(Linux \S+ \(.+\), arch=\S+, chip=.+, cores=\d+/\d+, mem=[0-9.]+ [KMGTPE]B, rosetta=false)")))
        << line;
}

TEST(SystemInfo, ChipFallsBackToProductNameThenUnknown) {
    tolvek::testing::TempDir dir;
    std::ofstream(dir.file("cpuinfo")) << "processor\t: 0\nmodel name\t: Test CPU 9000\n";
    // Has no "model name" line, so the chip has to come from the product file.
    std::ofstream(dir.file("cpuinfo-arm")) << "processor\t: 0\nCPU part\t: 0xd0c\n";
    std::ofstream(dir.file("product")) << "Board X1\n";
    std::ofstream(dir.file("os-release")) << "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    struct Case {
        std::string cpuInfo, product, chip;
    };
    const Case cases[] = {
        {dir.file("cpuinfo"), dir.file("product"), "chip=Test CPU 9000,"},
        {dir.file("cpuinfo-arm"), dir.file("product"), "chip=Board X1,"},
        {dir.file("none"), dir.file("none"), "chip=UnknownChip,"},
    };
    for (const auto& c : cases) {
        // The paths go in the order CPU info, product name, OS release. The expected chip texts
        // run from "chip=" to the comma, so a longer or cut name would not match.
        const std::string line = SystemInfo::summary({c.cpuInfo, c.product, dir.file("os-release")});
        EXPECT_NE(line.find(c.chip), std::string::npos) << line;
        EXPECT_NE(line.find(" (Debian GNU/Linux 12 (bookworm)), arch="), std::string::npos) << line;
    }
}

// Units step by 1024 and trailing zeros are dropped: 1572864 / 1048576 gives "1.5 MB", and
// 16780000000 / 1073741824 = 15.6276 is rounded to "15.63 GB". Zero has a wording of its own.
TEST(SystemInfo, ByteCounts) {
    EXPECT_EQ(SystemInfo::byteCountText(0), "Zero KB");
    EXPECT_EQ(SystemInfo::byteCountText(1), "1 byte");
    EXPECT_EQ(SystemInfo::byteCountText(512), "512 bytes");
    EXPECT_EQ(SystemInfo::byteCountText(4096), "4 KB");
    EXPECT_EQ(SystemInfo::byteCountText(1572864), "1.5 MB");
    EXPECT_EQ(SystemInfo::byteCountText(17179869184ull), "16 GB");
    EXPECT_EQ(SystemInfo::byteCountText(16780000000ull), "15.63 GB");
}

TEST(SystemInfo, ResidentMemory) {
    const auto current = SystemInfo::currentResidentMemoryBytes();
    // Read after the current figure on purpose: if memory grows between the two calls, the peak
    // covers it, whereas in the other order the current value could exceed an older peak.
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(current && peak);
    EXPECT_GT(*current, 0u);
    EXPECT_GE(*peak, *current);
}

TEST(SystemInfoReporter, LogsOnceWhenManyLoadersStartTogether) {
    SystemInfoReporter reporter;
    const AppLogger logger("Test");
    std::atomic<int> wrote{0};
    std::vector<std::thread> loaders;
    // Each thread adds 1 only if its own call did the logging, so the sum counts the log lines.
    // The counter is atomic because the threads add to it at the same time.
    for (int i = 0; i < 8; ++i) loaders.emplace_back([&] { wrote += reporter.logIfNeeded(logger) ? 1 : 0; });
    for (auto& t : loaders) t.join();
    EXPECT_EQ(wrote.load(), 1);
    EXPECT_TRUE(reporter.didLog());
}
