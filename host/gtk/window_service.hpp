#pragma once
// GTK's answers to the window and webview services for the main window.

#include "application.hpp"

typedef struct _GtkWindow GtkWindow;

namespace velorin::gtk {

/// From now on the window and webview services answer from this window and the web view in it.
/// Once the window is destroyed they answer "window not found".
void attach_window_services(Application& app, GtkWindow* window);

}  // namespace velorin::gtk
