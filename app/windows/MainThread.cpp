#include "app/windows/MainThread.h"

#include <glib.h>

namespace tolvek::app {

void runOnMainThread(std::function<void()> work) {
    // Called at once when this thread owns the default context (the event loop's thread),
    // else queued to it.
    auto* job = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace tolvek::app
