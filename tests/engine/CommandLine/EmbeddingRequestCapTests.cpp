#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <signal.h>

using tolvek::testing::RunOptions;
using tolvek::testing::TempDir;

TEST(EngineCommandLine, OversizedEmbeddingRequestLineEndsTheCommand) {
    ::signal(SIGPIPE, SIG_IGN); // the program stops reading once the cap is passed
    TempDir dir;
    RunOptions options;
    options.input = std::string(16u * 1024 * 1024 + 1, ' ') + "\n"; // the cap is passed before the line feed
    options.timeoutSeconds = 500;
    auto result = tolvek::testing::runProcess(tolvek::testing::binaryPath("tolvek-core"), {"embed", dir.file("system.flac")}, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "{\"event\":\"error\",\"fatal\":true,\"message\":\"Could not read embedding request: request "
                          "line exceeds 16 MiB\"}\n");
}
