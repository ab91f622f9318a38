/*
 * Checks the life of a progress session: `ensureSession` opens a stream or returns the open one,
 * `report` adds values, and `finishSession` or `failSession` ends it. Streams are drained only
 * after their session has ended, so each expected list is the complete record.
 */
#include "speech/Shared/ProgressEmitter.h"

#include <gtest/gtest.h>

#include <stdexcept>

using kelvane::ProgressEmitter;
using kelvane::ProgressStream;

namespace {

// Everything a finished stream holds, and whether it ended with an error.
std::pair<std::vector<double>, std::string> drain(ProgressStream& stream) {
    std::vector<double> values;
    try {
        while (auto value = stream.next()) values.push_back(*value);
    } catch (const std::exception& error) {
        // The values read before the error are kept, so a test can check both what arrived and how
        // the stream ended.
        return {values, error.what()};
    }
    return {values, ""};
}

} // namespace

TEST(ProgressEmitter, OneSessionFromZeroToOne) {
    ProgressEmitter emitter;
    emitter.report(0.3); // before any session: nothing
    emitter.finishSession();
    const auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream);
    emitter.report(0.5);
    // Values are clamped to the range 0 to 1 but need not rise: 1.7 arrives as 1.0, -0.2 as 0.0,
    // and the 0.4 after them unchanged. The leading 0.0 and the final 1.0 come from opening and
    // finishing the session.
    emitter.report(1.7);
    emitter.report(-0.2);
    emitter.report(0.4);
    emitter.finishSession();
    emitter.report(0.9); // after the session: nothing
    EXPECT_EQ(drain(*stream), std::make_pair(std::vector<double>{0.0, 0.5, 1.0, 0.0, 0.4, 1.0}, std::string()));

    const auto next = emitter.ensureSession();
    EXPECT_NE(next, stream);
    emitter.finishSession();
    EXPECT_EQ(drain(*next).first, (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitter, FailedSessionEndsWithTheErrorAndNoOne) {
    ProgressEmitter emitter;
    const auto stream = emitter.ensureSession();
    emitter.report(0.25);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder failed")));
    // No closing 1.0 here: a failed session must not look complete.
    EXPECT_EQ(drain(*stream), std::make_pair(std::vector<double>{0.0, 0.25}, std::string("decoder failed")));
    emitter.failSession(std::make_exception_ptr(std::runtime_error("again"))); // idle: nothing to finish
    const auto fresh = emitter.ensureSession();
    emitter.finishSession();
    EXPECT_EQ(drain(*fresh).first, (std::vector<double>{0.0, 1.0}));
}
