#pragma once

namespace tolvek::engine {

// Ends the process from any thread: flushes the C streams, then _exit, so no static
// destructor runs while other threads still work. Events need no flush (they are written
// unbuffered).
[[noreturn]] void exitProcess(int status);

} // namespace tolvek::engine
