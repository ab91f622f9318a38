#pragma once

namespace tolvek::engine {

// Puts the null device on each standard descriptor (input, output, error) that the program
// was started without (a caller's "<&-" or ">&-", a launcher that closes them). Otherwise
// the first files the program opens take those numbers, and its event lines and
// diagnostics are written into them (a recording's track among them) while its command
// reader reads one. Call before anything opens a file.
void keepStandardStreamsOpen();

} // namespace tolvek::engine
