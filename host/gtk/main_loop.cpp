/*
 * Queues work from any thread as a one-shot idle source on the default main context; the source
 * owns a heap copy of the task and deletes it when destroyed.
 */
#include "main_loop.hpp"

#include <glib.h>

namespace velorin::gtk {

void queue_on_main_loop(std::function<void()> task) {
    using Task = std::function<void()>;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            (*static_cast<Task*>(p))();
            return G_SOURCE_REMOVE;
        },
        new Task(std::move(task)), [](gpointer p) { delete static_cast<Task*>(p); });
    g_source_attach(source, nullptr);
    // Attaching gave the context its own reference.
    g_source_unref(source);
}

bool on_main_loop() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace velorin::gtk
