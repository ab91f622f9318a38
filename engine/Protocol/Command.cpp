/*
 * Turns one line of input into a typed command, or into nothing when it does not match. Both
 * parsers trim the line, let splitVerb decide whether an argument follows, and then compare the
 * lower-cased word. Neither keeps state between lines.
 */
#include "engine/Protocol/Command.h"

#include "engine/Protocol/CommandText.h"
#include "platform/text/AsciiText.h"

namespace tolvek::protocol {

std::optional<Command> CommandParser::parse(std::string_view line) {
    std::string_view text = CommandText::trimmed(line);
    // A split means text follows the first word, so "pause now" ends in this branch as no command
    // and never reaches the bare words below.
    if (auto split = CommandText::splitVerb(text)) {
        auto [verb, argument] = *split;
        if (tolvek::text::lowercased(verb) != "switch-input" || argument.empty()) return std::nullopt;
        return Command::switchInput(std::string(argument));
    }
    std::string word = tolvek::text::lowercased(text);
    if (word == "pause") return Command::pause();
    if (word == "resume") return Command::resume();
    if (word == "stop") return Command::stop();
    return std::nullopt;
}

std::optional<MicControlCommand> MicControlCommandParser::parse(std::string_view line) {
    std::string_view text = CommandText::trimmed(line);
    if (auto split = CommandText::splitVerb(text)) {
        auto [verb, argument] = *split;
        std::string word = tolvek::text::lowercased(verb);
        if (word == "select-input") {
            if (argument.empty()) return std::nullopt;
            return MicControlCommand::selectInput(std::string(argument));
        }
        // Only the exact arguments 1 and 0 count; "set-mic-mute true" falls through to the empty
        // result.
        if (word == "set-mic-mute") {
            if (argument == "1") return MicControlCommand::setMicMute(true);
            if (argument == "0") return MicControlCommand::setMicMute(false);
        }
        return std::nullopt;
    }
    if (tolvek::text::lowercased(text) == "refresh") return MicControlCommand::refresh();
    return std::nullopt;
}

} // namespace tolvek::protocol
