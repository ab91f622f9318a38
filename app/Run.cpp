#include "app/Run.h"

#include "app/Application.h"
#include "app/services/Services.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace tolvek::app {

void run()
{
    // Global shortcuts, window positions and the tray need X11; XWayland serves in a
    // Wayland session.
    if (!g_getenv("GDK_BACKEND"))
        g_setenv("GDK_BACKEND", "x11", TRUE);
    g_set_prgname("tolvek");
    if (!gtk_init_check(nullptr, nullptr))
        unrecoverable("error while running the application: cannot open the display");

    Application app;
    registerCoreServices(app);
    registerHostServices(app);
    registerHostCommands(app);

    std::unique_ptr<AppContext> context = createContextOnThread([] { return AppContext::fromEmbedded(); });
    try {
        app.build(std::move(context));
    } catch (const std::exception& error) {
        unrecoverable(std::string("error while running the application: ") + error.what());
    }
    std::exit(app.run());
}

} // namespace tolvek::app
