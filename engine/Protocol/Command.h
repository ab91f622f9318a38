#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvek::protocol {

// A recording command read from standard input.
struct Command {
    enum class Kind { switchInput, pause, resume, stop };

    Kind kind = Kind::stop;
    std::string uid; // switchInput: the input device UID, its case kept

    static Command switchInput(std::string uid) { return {Kind::switchInput, std::move(uid)}; }
    static Command pause() { return {Kind::pause, {}}; }
    static Command resume() { return {Kind::resume, {}}; }
    static Command stop() { return {Kind::stop, {}}; }

    bool operator==(const Command&) const = default;
};

namespace CommandParser {
// "pause", "resume", "stop" (any case, alone on the line) or "switch-input <uid>"; none
// for anything else.
std::optional<Command> parse(std::string_view line);
} // namespace CommandParser

// A microphone-control command read from standard input.
struct MicControlCommand {
    enum class Kind { selectInput, setMicMute, refresh };

    Kind kind = Kind::refresh;
    std::string uid;   // selectInput: the input device UID, its case kept
    bool mute = false; // setMicMute: true mutes

    static MicControlCommand selectInput(std::string uid) { return {Kind::selectInput, std::move(uid), false}; }
    static MicControlCommand setMicMute(bool mute) { return {Kind::setMicMute, {}, mute}; }
    static MicControlCommand refresh() { return {Kind::refresh, {}, false}; }

    bool operator==(const MicControlCommand&) const = default;
};

namespace MicControlCommandParser {
// "refresh" (any case, alone), "select-input <uid>" or "set-mic-mute 1|0"; none for
// anything else.
std::optional<MicControlCommand> parse(std::string_view line);
} // namespace MicControlCommandParser

} // namespace tolvek::protocol
