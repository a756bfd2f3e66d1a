#pragma once
// The GTK event loop and the main window as the start-up drives them.

#include <memory>
#include <string>

#include "desktop_gtk.hpp"
#include "run.hpp"

namespace velorin::gtk {

struct RuntimeOptions {
    bool automation = false;  // let WebKitWebDriver drive the web view (tests)
    std::shared_ptr<GtkDesktop> desktop;  // its dialogs are shown over the main window
};

/// True when WebKit's helper programs are where the web view will look for them.
bool webview_runtime_available();

std::unique_ptr<Runtime> make_gtk_runtime(RuntimeOptions options);

}  // namespace velorin::gtk
