#include "app/startup/GraphicsWarmUp.h"

#include <dlfcn.h>

#include <cstdint>
#include <thread>

namespace tolvek::app {

namespace {

// From EGL's headers, which the shell does not otherwise need: EGL comes with WebKit.
constexpr unsigned platformSurfacelessMesa = 0x31DD;
using GetPlatformDisplay = void* (*)(unsigned platform, void* nativeDisplay, const intptr_t* attributes);
using Initialize = unsigned (*)(void* display, int* major, int* minor);

// A display of its own, without a window system, so this thread shares no X connection
// with GTK; the driver it loads is the one WebKit's display uses too (Mesa ships its
// drivers as one library). It stays initialised: terminating it could unload the driver.
bool bringUpDisplay() {
    void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!egl) return false;
    auto getDisplay = reinterpret_cast<GetPlatformDisplay>(::dlsym(egl, "eglGetPlatformDisplay"));
    auto initialize = reinterpret_cast<Initialize>(::dlsym(egl, "eglInitialize"));
    if (!getDisplay || !initialize) return false;
    void* display = getDisplay(platformSurfacelessMesa, nullptr, nullptr);
    int major = 0, minor = 0;
    return display && initialize(display, &major, &minor);
}

} // namespace

struct GraphicsWarmUp::State {
    std::thread thread;
    bool displayUp = false;
};

GraphicsWarmUp::GraphicsWarmUp() : state_(std::make_unique<State>()) {
    try {
        state_->thread = std::thread([state = state_.get()] { state->displayUp = bringUpDisplay(); });
    } catch (const std::system_error&) {
        // Without a thread WebKit does the same work a moment later.
    }
}

GraphicsWarmUp::~GraphicsWarmUp() { finish(); }

bool GraphicsWarmUp::finish() {
    if (state_->thread.joinable()) state_->thread.join();
    return state_->displayUp;
}

} // namespace tolvek::app
