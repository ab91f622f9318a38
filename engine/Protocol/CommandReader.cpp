#include "engine/Protocol/CommandReader.h"

#include "engine/Protocol/CommandText.h"
#include "engine/Protocol/LineReader.h"
#include "platform/dispatch/SerialQueue.h"

#include <thread>

namespace tolvek::protocol {

void CommandReader::start() {
    // A thread of its own rather than a queue: it blocks in read(2) for the life of the
    // process, and no queue could ever be torn down while it does.
    std::thread([onCommand = onCommand_, onUnknown = onUnknown_, onOverlong = onOverlong_, fd = fd_] {
        dispatch::setCurrentThreadName(threadLabel);
        LineReader reader(fd, maxCommandLineBytes, onOverlong);
        while (auto line = reader.readLine()) {
            std::string text(CommandText::trimmed(*line));
            if (text.empty()) continue;
            if (auto command = CommandParser::parse(text)) onCommand(*command);
            else onUnknown(text);
        }
    }).detach();
}

} // namespace tolvek::protocol
