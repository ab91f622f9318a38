/*
 * Pins the texts of DownloadError, the default transfer settings and the fractions that progress
 * handlers receive. A Recorder supplies the handler and keeps the reports in order, so a test can
 * compare the whole sequence. ProgressReporter turns bytes or file counts into a fraction scaled
 * by the weight of the downloading phase; ConcurrentProgress adds up several files on top of it
 * and holds the highest fraction reached.
 */
#include "speech/Shared/Download/ConcurrentProgress.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ProgressReporter.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kelvane;

TEST(DownloadError, DescriptionTexts) {
    struct Case {
        DownloadError error;
        const char* text;
    };
    const Case cases[] = {
        {DownloadError::rateLimited(429, "m"), "Hugging Face rate limit encountered: m"},
        {DownloadError::downloadFailed("a.bin", std::make_exception_ptr(DomainError::http(404))),
         "Failed to download a.bin: The operation couldn\u2019t be completed. (HTTP error 404.)"},
        {DownloadError::modelNotFound("x.mlmodelc"), "Model file not found: x.mlmodelc"},
        {DownloadError::htmlErrorResponse("ANE", "<html>"),
         "HuggingFace returned HTML instead of JSON for ANE (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("a.bin", "empty file"),
         "Downloaded artifact for a.bin is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("a.bin", 120.7), "Download of a.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::networkDisabled("download(x)"), "Kelvane offline mode: download(x) blocked"},
        {DownloadError::modelMissing("r", {"x", "y"}), "Kelvane offline mode: required models missing for r: x, y"},
        {DownloadError::modelMissing("r", {}), "Kelvane offline mode: required models missing for r: "},
        {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

TEST(DownloadConfig, Defaults) {
    const DownloadConfig config = DownloadConfig::defaultConfig();
    EXPECT_EQ(config.timeout, 1800);
    EXPECT_EQ(config.minStallBytes, 1048576);
    EXPECT_EQ(config.stallWindow, 120);
    EXPECT_EQ(config.maxConcurrentFiles, 4);
}

namespace {

struct Recorder {
    std::vector<DownloadProgress> reports;
    DownloadProgressHandler handler() {
        // The lambda keeps a pointer to this Recorder, so the Recorder must outlive the reporter
        // and stay where it is.
        return [this](const DownloadProgress& progress) { reports.push_back(progress); };
    }
    std::vector<double> fractions() const {
        std::vector<double> values;
        for (const auto& report : reports) values.push_back(report.fractionCompleted);
        return values;
    }
};

} // namespace

TEST(ProgressReporter, FractionsOfTheDownloadingPhase) {
    Recorder recorder;
    // Downloading fills 0 to 0.5 here and compiling the rest. Without sizes 2 of 4 files give 0.5
    // * 2/4 = 0.25; 5000 of 1000 bytes is capped at 1 and gives 0.5; 400 earlier plus 200 live
    // bytes of 1000 give 0.5 * 0.6 = 0.3.
    const ProgressReporter reporter{recorder.handler(), 0.5};
    reporter.reportDownloading(0, 0, 0, 0);       // no files: complete
    reporter.reportDownloading(0, 0, 2, 4);       // no sizes: by file count
    reporter.reportDownloading(5000, 1000, 1, 2); // capped
    reporter.liveBytesCallback(400, 1000, 3, 7)(200, -1);
    reporter.liveBytesCallback(0, 1000, 0, 0)(1, -1); // no files but bytes: full weight
    EXPECT_EQ(recorder.fractions(), (std::vector<double>{0.5, 0.25, 0.5, 0.3, 0.5}));
    EXPECT_EQ(recorder.reports[3].phase, DownloadPhase::downloading(3, 7));

    recorder.reports.clear();
    reporter.liveBytesCallback(0, 0, 0, 1)(100, 100); // no total: nothing
    // Step 1 of 4 in the compiling half: 0.5 + 0.5 * 1/4 = 0.625.
    reporter.reportCompiling(1, 4, "Decoder.mlmodelc");
    reporter.reportCompilingFinished();
    ASSERT_EQ(recorder.reports.size(), 2u);
    EXPECT_EQ(recorder.reports[0].fractionCompleted, 0.625);
    EXPECT_EQ(recorder.reports[0].phase, DownloadPhase::compiling("Decoder.mlmodelc"));
    EXPECT_EQ(recorder.reports[1].fractionCompleted, 1.0);
    EXPECT_EQ(recorder.reports[1].phase, DownloadPhase::compiling(""));

    // With no handler set the callback itself is empty, so a caller has to test it before calling.
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 10, 0, 1));
}

TEST(ConcurrentProgress, NeverGoesBackwards) {
    Recorder recorder;
    ConcurrentProgress progress(ProgressReporter{recorder.handler(), 1.0}, 1000, 2);
    auto first = progress.liveBytesCallback(0);
    first(600, 600);                              // 0.6
    first(0, 600);                                // a retry restarts: stays 0.6
    // The final 300 replaces the 600 live bytes of file 0 rather than adding to them; the return
    // value counts the files done so far.
    EXPECT_EQ(progress.fileCompleted(0, 300), 1); // computed 0.3: stays 0.6
    EXPECT_EQ(progress.fileCompleted(1, 700), 2); // 1.0
    EXPECT_EQ(recorder.fractions(), (std::vector<double>{0.6, 0.6, 0.6, 1.0}));
    EXPECT_EQ(recorder.reports.back().phase, DownloadPhase::downloading(2, 2));

    // With a total of 0 bytes the fraction falls back to the file count: two finished files of
    // four give 2/4 = 0.5.
    Recorder byCount;
    ConcurrentProgress unsized(ProgressReporter{byCount.handler(), 1.0}, 0, 4);
    unsized.fileCompleted(0, 0);
    unsized.fileCompleted(1, 0);
    EXPECT_EQ(byCount.fractions().back(), 0.5);
}
