#pragma once

#include <memory>

namespace tolvek::app {

// WebKit sets up EGL in this process while it starts the first page's web process, and
// that page's process waits for it: with software rendering that means mapping the GL
// driver and its compiler library (well over 100 MB), the largest single step before any
// page code runs. A warm-up brings the driver in on a thread of its own while GTK, the
// configuration and the first window are set up, so WebKit's own set-up finds it loaded.
// Nothing depends on it: where EGL or a driver is missing the warm-up simply ends.
class GraphicsWarmUp {
public:
    GraphicsWarmUp();
    // Waits for the warm-up to end.
    ~GraphicsWarmUp();
    GraphicsWarmUp(const GraphicsWarmUp&) = delete;
    GraphicsWarmUp& operator=(const GraphicsWarmUp&) = delete;

    // Waits for the warm-up to end; answers whether an EGL display came up.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tolvek::app
