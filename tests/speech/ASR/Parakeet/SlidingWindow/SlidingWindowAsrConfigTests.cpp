/*
 * Checks how the sliding-window settings are built, turned into sample counts, validated and
 * translated into an ASRConfig, along with the error texts and the transcription update. Presets
 * and custom() return plain values that may be invalid; a bad window is reported only when
 * validate() runs, which the tests reach through validationError(). Window lengths are given in
 * seconds but judged as samples at 16 kHz. Most checks are tables whose rows name the input and
 * the exact result.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvane {
namespace {

// Returns the message of the refusal, or an empty string when validate() accepts the settings.
// Only SlidingWindowAsrError is caught, so an exception of another type escapes and fails the
// calling test.
std::string validationError(const SlidingWindowAsrConfig& config) {
    try {
        config.validate();
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
        return error.what();
    }
    return "";
}

// Compares the numbers exactly, so a NaN field would never match. For tdtConfig only its presence
// is compared, not the decoder settings inside.
void expectSameFields(const SlidingWindowAsrConfig& a, const SlidingWindowAsrConfig& b) {
    EXPECT_EQ(a.chunkSeconds, b.chunkSeconds);
    EXPECT_EQ(a.hypothesisChunkSeconds, b.hypothesisChunkSeconds);
    EXPECT_EQ(a.leftContextSeconds, b.leftContextSeconds);
    EXPECT_EQ(a.rightContextSeconds, b.rightContextSeconds);
    EXPECT_EQ(a.minContextForConfirmation, b.minContextForConfirmation);
    EXPECT_EQ(a.confirmationThreshold, b.confirmationThreshold);
    EXPECT_EQ(a.tdtConfig.has_value(), b.tdtConfig.has_value());
    EXPECT_EQ(a.language, b.language);
}

TEST(SlidingWindowAsrConfig, PresetsAndCustomConfigurations) {
    // custom() takes the chunk length and the threshold, and the hypothesis chunk follows as half
    // the chunk but at most 1 s: 0.5 gives 0.25, while 4 and 12 give 1.0. A NaN chunk is kept as
    // it is and still yields 1.0.
    const struct {
        const char* name;
        SlidingWindowAsrConfig config;
        double chunk, hypothesis, left, right, minContext, threshold;
    } cases[] = {
        {"default", SlidingWindowAsrConfig::defaultConfig(), 11.0, 2.0, 2.0, 2.0, 10.0, 0.85},
        {"streaming", SlidingWindowAsrConfig::streaming(), 11.0, 1.0, 2.0, 2.0, 10.0, 0.8},
        {"custom 12 / 0.9", SlidingWindowAsrConfig::custom(12, 0.9), 12.0, 1.0, 2.0, 2.0, 10.0, 0.9},
        {"custom 0.5", SlidingWindowAsrConfig::custom(0.5, 0.7), 0.5, 0.25, 2.0, 2.0, 10.0, 0.7},
        {"custom 4", SlidingWindowAsrConfig::custom(4, 0.7), 4.0, 1.0, 2.0, 2.0, 10.0, 0.7},
        {"custom NaN", SlidingWindowAsrConfig::custom(std::nan(""), 0.7), std::nan(""), 1.0, 2.0, 2.0, 10.0, 0.7},
    };
    for (const auto& c : cases) {
        // NaN is unequal to itself, so EXPECT_EQ could not pass for that row.
        if (std::isnan(c.chunk)) EXPECT_TRUE(std::isnan(c.config.chunkSeconds)) << c.name;
        else EXPECT_EQ(c.config.chunkSeconds, c.chunk) << c.name;
        EXPECT_EQ(c.config.hypothesisChunkSeconds, c.hypothesis) << c.name;
        EXPECT_EQ(c.config.leftContextSeconds, c.left) << c.name;
        EXPECT_EQ(c.config.rightContextSeconds, c.right) << c.name;
        EXPECT_EQ(c.config.minContextForConfirmation, c.minContext) << c.name;
        EXPECT_EQ(c.config.confirmationThreshold, c.threshold) << c.name;
        EXPECT_FALSE(c.config.tdtConfig.has_value()) << c.name;
        EXPECT_FALSE(c.config.language.has_value()) << c.name;
    }
    // The two factories take the same values in opposite order: threshold first here, chunk length
    // first in custom().
    expectSameFields(SlidingWindowAsrConfig::withThreshold(0.7, 5), SlidingWindowAsrConfig::custom(5, 0.7));

    // applying() is overloaded for the language and the decoder settings. It returns a changed
    // copy, so chained calls must carry over what earlier ones set.
    const auto withLanguage = SlidingWindowAsrConfig::defaultConfig().applying(std::optional(Language::german));
    EXPECT_EQ(withLanguage.language, Language::german);
    const auto withDecoder = withLanguage.applying(TdtConfig({.maxSymbolsPerStep = 3}));
    EXPECT_EQ(withDecoder.language, Language::german);
    ASSERT_TRUE(withDecoder.tdtConfig.has_value());
    EXPECT_EQ(withDecoder.tdtConfig->maxSymbolsPerStep(), 3);
    // An empty optional clears the language instead of leaving it alone, and the decoder settings
    // survive. The explicit type selects the language overload.
    EXPECT_EQ(withDecoder.applying(std::optional<Language>()).language, std::nullopt);
    EXPECT_EQ(withDecoder.applying(std::optional<Language>()).tdtConfig->maxSymbolsPerStep(), 3);
}

TEST(SlidingWindowAsrConfig, WindowSamplesAndValidation) {
    // 2 + 11 + 2 = 15 s, or 240000 samples, is exactly the maximum, so the limit itself must be
    // accepted.
    EXPECT_EQ(SlidingWindowAsrConfig::defaultConfig().windowSamples(), 240000);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().windowSamples(), 240000);
    EXPECT_EQ(validationError(SlidingWindowAsrConfig::defaultConfig()), "");
    EXPECT_EQ(validationError(SlidingWindowAsrConfig::streaming()), "");

    // custom() does not refuse a window that is too long: 2 + 12 + 2 = 16 s is stored and only
    // validate() rejects it.
    const auto tooLong = SlidingWindowAsrConfig::custom(12, 0.9);
    EXPECT_EQ(tooLong.windowSamples(), 256000);
    EXPECT_EQ(validationError(tooLong),
              "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples) exceeds the "
              "model's maximum input of 15.0s (240000 samples at 16 kHz)");

    // Sample counts truncate toward zero, each before the three are added.
    auto config = SlidingWindowAsrConfig::defaultConfig();
    config.leftContextSeconds = 0.00001;
    EXPECT_EQ(config.windowSamples(), 0 + 176000 + 32000);
    // 1.99999 x 16000 = 31999.84, and the fraction is dropped, not rounded up to 32000.
    config.leftContextSeconds = 1.99999;
    EXPECT_EQ(config.leftContextSamples(), 31999);
    // The left context goes back to 2 s so that the right context alone pushes the sum over the
    // limit.
    config.leftContextSeconds = 2.0;
    config.rightContextSeconds = 2.5; // 15.5 s
    EXPECT_EQ(validationError(config),
              "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.5s (248000 samples) exceeds the "
              "model's maximum input of 15.0s (240000 samples at 16 kHz)");

    // Nothing else is checked: odd values of the other fields pass.
    config = SlidingWindowAsrConfig::defaultConfig();
    config.confirmationThreshold = -3;
    config.minContextForConfirmation = 1e12;
    // A negative context only shortens the sum: -16000 + 176000 + 32000 = 192000 samples, below
    // the maximum.
    config.leftContextSeconds = -1;
    EXPECT_EQ(validationError(config), "");

    // Durations that are no sample count, and a centre without samples, which would never
    // let the schedule move on.
    const struct {
        // Converting NaN, an infinity or a value beyond the integer's range is undefined in C++,
        // so these must be caught before the cast. That is why 1e300 is reported as no sample
        // count and not as a window over the limit. Zero and -5 convert well but are refused for
        // the chunk, although a negative left context passes above.
        double chunk, left;
        const char* message;
    } refused[] = {
        {std::nan(""), 2.0, "Invalid configuration: chunkSeconds = nans is not a number of samples at 16 kHz"},
        {11.0, -std::numeric_limits<double>::infinity(),
         "Invalid configuration: leftContextSeconds = -infs is not a number of samples at 16 kHz"},
        {1e300, 2.0, "Invalid configuration: chunkSeconds = 1e+300s is not a number of samples at 16 kHz"},
        {0.0, 2.0, "Invalid configuration: chunkSeconds = 0.0s holds no sample at 16 kHz, so no window could follow another"},
        {-5.0, 2.0, "Invalid configuration: chunkSeconds = -5.0s holds no sample at 16 kHz, so no window could follow another"},
    };
    for (const auto& c : refused) {
        // Starting again from the defaults keeps one row's bad value out of the next.
        config = SlidingWindowAsrConfig::defaultConfig();
        config.chunkSeconds = c.chunk;
        config.leftContextSeconds = c.left;
        EXPECT_EQ(validationError(config), c.message);
    }
}

TEST(SlidingWindowAsrConfig, OfflineRecognizerSettings) {
    // No decoder settings were applied, so the TdtConfig values below are the fallback that
    // asrConfig() fills in.
    const ASRConfig settings = SlidingWindowAsrConfig::defaultConfig().asrConfig();
    EXPECT_EQ(settings.sampleRate(), 16000);
    EXPECT_EQ(settings.encoderHiddenSize(), 1024);
    EXPECT_EQ(settings.parallelChunkConcurrency(), 4);
    EXPECT_TRUE(settings.streamingEnabled());
    EXPECT_EQ(settings.streamingThreshold(), 480000);
    EXPECT_TRUE(settings.melChunkContext());
    EXPECT_FALSE(settings.dualDecodeArbitration());
    EXPECT_TRUE(settings.seamGapRepair());
    EXPECT_EQ(settings.seamGapRepairMinGapSeconds(), 1.5);
    const TdtConfig& tdt = settings.tdtConfig();
    EXPECT_TRUE(tdt.includeTokenDuration());
    EXPECT_EQ(tdt.maxSymbolsPerStep(), 10);
    EXPECT_EQ(tdt.durationBins(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(tdt.blankId(), 8192);
    EXPECT_EQ(tdt.boundarySearchFrames(), 20);
    EXPECT_EQ(tdt.maxTokensPerChunk(), 150);
    EXPECT_EQ(tdt.consecutiveBlankLimit(), 5);

    const auto custom = SlidingWindowAsrConfig::defaultConfig().applying(TdtConfig({.maxSymbolsPerStep = 4})).asrConfig();
    EXPECT_EQ(custom.tdtConfig().maxSymbolsPerStep(), 4);
}

TEST(SlidingWindowAsrError, Descriptions) {
    // Three rows share this one exception; each error puts its own prefix before the same text.
    const auto cause = std::make_exception_ptr(std::runtime_error("disk gone"));
    const struct {
        SlidingWindowAsrError error;
        const char* description;
    } cases[] = {
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system), "A stream already exists for source: system"},
        {SlidingWindowAsrError::audioBufferProcessingFailed(cause), "Audio buffer processing failed: disk gone"},
        {SlidingWindowAsrError::audioConversionFailed(cause), "Audio conversion failed: disk gone"},
        {SlidingWindowAsrError::modelProcessingFailed(cause), "Model processing failed: disk gone"},
        {SlidingWindowAsrError::invalidConfiguration("bad"), "Invalid configuration: bad"},
        {SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
        {SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.description);
}

TEST(SlidingWindowTranscriptionUpdate, TokensComeFromTheTimingsOnly) {
    SlidingWindowTranscriptionUpdate update;
    update.tokenIds = {201, 4100};
    // Ids alone give no text. tokens() reads the timings and keeps the leading space of " ba",
    // which marks the start of a word.
    EXPECT_TRUE(update.tokens().empty());
    update.tokenTimings = {{" ba", 201, 0.0, 0.08, 0.5f}, {"ka", 4100, 0.08, 0.16, 0.6f}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{" ba", "ka"}));
}

TEST(SlidingWindowAsrConfig, DescriptionNamesEverySetting) {
    // Unset decoder settings print as "default" and an unset language as "nil", while a set
    // language prints as its code. Whole numbers keep one decimal, as in 11.0, and 0.85 keeps both
    // digits. The second row changes only blankId, so the other decoder values shown are defaults.
    const struct {
        SlidingWindowAsrConfig config;
        std::string expected;
    } rows[] = {
        {SlidingWindowAsrConfig::defaultConfig(),
         "SlidingWindowAsrConfig(chunkSeconds: 11.0, hypothesisChunkSeconds: 2.0, leftContextSeconds: 2.0, rightContextSeconds: "
         "2.0, minContextForConfirmation: 10.0, confirmationThreshold: 0.85, tdtConfig: default, language: nil)"},
        {SlidingWindowAsrConfig::custom(4.0, 0.5).applying(Language::german).applying(TdtConfig(TdtConfig::Fields{.blankId = 3})),
         "SlidingWindowAsrConfig(chunkSeconds: 4.0, hypothesisChunkSeconds: 1.0, leftContextSeconds: 2.0, rightContextSeconds: "
         "2.0, minContextForConfirmation: 10.0, confirmationThreshold: 0.5, tdtConfig: TdtConfig(maxSymbolsPerStep: 10, "
         "durationBins: [0, 1, 2, 3, 4], blankId: 3, boundarySearchFrames: 20, maxTokensPerChunk: 150, consecutiveBlankLimit: 5), "
         "language: de)"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.config.description(), row.expected);
}

} // namespace
} // namespace kelvane
