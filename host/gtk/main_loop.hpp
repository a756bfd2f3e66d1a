#pragma once
// Work handed to the main loop from any thread.

#include <functional>

namespace velorin::gtk {

/// Queues the task on the main loop, where GTK and WebKit may be called. It runs there, or
/// never once the loop has ended: unlike g_main_context_invoke, it never runs on the calling
/// thread, so a worker's late reply touches nothing that may be gone.
void queue_on_main_loop(std::function<void()> task);

/// True on the thread that runs the main loop. Asserted where replies call WebKit: a call
/// from a worker would race the web view, and builds with assertions catch it there.
bool on_main_loop();

}  // namespace velorin::gtk
