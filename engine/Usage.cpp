/*
 * Holds the command-line help and ends the process after printing it.
 */
#include "engine/Usage.h"

#include "engine/ProcessExit.h"

#include <unistd.h>

namespace tolvek::engine {

// Adjacent literals join into one string, so the line feeds inside them alone decide where lines
// end: the `record` entry spans two literals but prints as one line.
const std::string_view usageText =
    "usage:\n"
    "  tolvek-core record --out <directory> [--scratch <directory>] [--input <uid>]... [--exclude <bundle-id>]... "
    "[--auto-switch-input] [--debug]\n"
    "  tolvek-core settle-list <scratch-root>\n"
    "  tolvek-core settle <scratch-root> [--dest <id>=<directory>]... [--only <id>]\n"
    "  tolvek-core playback --mic <absolute path> --system <absolute path>\n"
    "  tolvek-core watch\n"
    "  tolvek-core mic-control [--input <uid>]... [--fixture-mic-mute]\n"
    "  tolvek-core process <directory> [--expected-speakers <1-12>] [--clustering-threshold <0-1>]\n"
    "  tolvek-core embed <system.flac>\n"
    "  tolvek-core inspect <file>\n"
    "  tolvek-core devices\n"
    "  tolvek-core outputs\n"
    "  tolvek-core apps\n"
    "  tolvek-core permissions\n"
    "  tolvek-core version\n"
    "  tolvek-core request-permission microphone|system-audio\n"
    "  tolvek-core models [--only asr|diarizer] [--missing | --force | --verify]\n"
    "  tolvek-core models-status\n"
    "  tolvek-core app-icon\n";

void usage() {
    (void)!::write(STDERR_FILENO, usageText.data(), usageText.size());
    // The result of the write is discarded, so the process exits with status 2 even when standard
    // error is closed. Since usage() is declared noreturn, control must not come back from here.
    exitProcess(2);
}

} // namespace tolvek::engine
