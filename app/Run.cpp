#include "app/Run.h"

#include "app/Application.h"
#include "app/services/Services.h"
#include "app/startup/GraphicsWarmUp.h"
#include "app/startup/InstanceLock.h"
#include "app/startup/LibraryCheck.h"
#include "app/startup/PrivateData.h"
#include "app/startup/TimeZoneSetting.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace tolvek::app {

void run() {
    // First of all: the web processes take the environment as it is when they start, and no
    // other thread may read it while it changes.
    TimeZoneSetting::apply();
    // Global shortcuts, window positions and the tray need X11; XWayland serves in a
    // Wayland session.
    if (!g_getenv("GDK_BACKEND")) g_setenv("GDK_BACKEND", "x11", TRUE);
    // The pages are plain documents: GPU compositing buys them nothing, and where OpenGL is
    // rendered in software (no GPU, a remote or virtual display) setting it up cost seconds
    // before the meetings list painted. Set explicitly, the variable still wins.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    g_set_prgname("tolvek");
    // Started before anything else so that it overlaps GTK's and our own set-up; ended
    // before every exit, so no exit handler runs while the thread is inside the driver.
    GraphicsWarmUp graphics;
    auto leave = [&graphics](int status) {
        graphics.finish();
        std::exit(status);
    };
    if (!gtk_init_check(nullptr, nullptr)) {
        graphics.finish();
        unrecoverable("error while running the application: cannot open the display");
    }

    Application app;
    std::unique_ptr<AppContext> context = createContextOnThread([] { return AppContext::fromEmbedded(); });
    const ScopeBases bases = context->checker->bases();
    if (std::string failure = LibraryCheck::unnamedFolder(bases); !failure.empty()) {
        std::fprintf(stderr, "tolvek: %s\n", failure.c_str());
        LibraryCheck::showUnnamedFolder(failure);
        leave(1);
    }
    PrivateData::tighten(bases.appData);
    InstanceLock::Outcome locked = InstanceLock::acquire(bases.appData);
    if (!locked.failure.empty()) {
        std::fprintf(stderr, "tolvek: %s\n", locked.failure.c_str());
        LibraryCheck::showLockFailure(bases, locked.failure);
        leave(1);
    }
    std::unique_ptr<InstanceLock> lock = std::move(locked.lock);
    if (!lock) {
        std::fprintf(stderr, "tolvek: Tolvek is already running on this library; its window was brought forward\n");
        leave(0);
    }
    lock->answerRequests([&app] { InstanceLock::present(app); });
    // A library that cannot be written would lose every meeting recorded into it: said now,
    // before any window or recording.
    if (std::string failure = LibraryCheck::writeFailure(bases); !failure.empty()) {
        std::fprintf(stderr, "tolvek: %s\n", failure.c_str());
        LibraryCheck::showWriteFailure(bases, failure);
        leave(1);
    }
    app.keep(std::move(lock));
    auto failed = [&graphics](const std::exception& error) {
        graphics.finish();
        unrecoverable(std::string("error while running the application: ") + error.what());
    };
    // The first page's web process takes longer to start than everything below, so it starts
    // first; its page's calls wait until the services and the library check are done.
    try {
        app.startFirstPage(std::move(context));
    } catch (const std::exception& error) {
        failed(error);
    }
    registerCoreServices(app);
    registerHostServices(app);
    registerHostCommands(app);
    if (!LibraryCheck::confirmStart(bases)) leave(0);
    graphics.finish();
    try {
        app.build();
    } catch (const std::exception& error) {
        failed(error);
    }
    std::exit(app.run());
}

} // namespace tolvek::app
