/*
 * Feeds single lines to the two command parsers and compares each result with the expected
 * command, or with nullopt for a line that is none. Both trim the line and match the keyword in
 * either letter case, while an argument keeps its case. The command sets are separate: the
 * microphone parser refuses "stop", the recording parser "select-input x".
 */
#include "engine/Protocol/Command.h"

#include <gtest/gtest.h>

using namespace tolvek::protocol;

TEST(CommandParser, ParsesRecordingCommandLines) {
    // A command without an argument must be the whole line, so "stop now" is refused. After
    // switch-input, the rest of the line is one uid, blanks included, and it may not be empty.
    const std::pair<std::string, std::optional<Command>> cases[] = {
        {"stop", Command::stop()},
        {"  STOP\t", Command::stop()},
        {"Pause", Command::pause()},
        {"\u00A0resume\u3000", Command::resume()}, // no-break and ideographic spaces trim
        {"switch-input  BuiltInMic-ABC ", Command::switchInput("BuiltInMic-ABC")},
        {"SWITCH-INPUT\tUSB Mic 2", Command::switchInput("USB Mic 2")}, // a tab splits; inner blanks stay
        {"Switch-Input\u2028uid", Command::switchInput("uid")},         // any White_Space character splits
        {"switch-input", std::nullopt},
        {"switch-input   ", std::nullopt},
        {"stop now", std::nullopt},
        {"pause please", std::nullopt},
        {"quit", std::nullopt},
        {"stopp", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"select-input x", std::nullopt},
        {"\u212Aill", std::nullopt}, // KELVIN SIGN is not an ASCII letter
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(CommandParser::parse(line), expected) << "'" << line << "'";
}

TEST(MicControlCommandParser, ParsesMicrophoneControlLines) {
    // The mute value is compared as text: "1" or "0" after trimming, so "01", "true" and "1 0" are
    // refused.
    const std::pair<std::string, std::optional<MicControlCommand>> cases[] = {
        {"refresh", MicControlCommand::refresh()},
        {" REFRESH \r", MicControlCommand::refresh()},
        {"refresh now", std::nullopt},
        {"set-mic-mute 1", MicControlCommand::setMicMute(true)},
        {"Set-Mic-Mute\t0 ", MicControlCommand::setMicMute(false)},
        {"set-mic-mute", std::nullopt},
        {"set-mic-mute true", std::nullopt},
        {"set-mic-mute 01", std::nullopt},
        {"set-mic-mute 1 0", std::nullopt},
        {"SELECT-INPUT AppleUSB:Mic", MicControlCommand::selectInput("AppleUSB:Mic")},
        {"select-input  Two Words ", MicControlCommand::selectInput("Two Words")},
        {"select-input", std::nullopt},
        {"stop", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(MicControlCommandParser::parse(line), expected) << "'" << line << "'";
}
