#pragma once
// The six native services in their registration order, and the host's core services.

#include <memory>
#include <vector>

#include "application.hpp"

namespace velorin {

/// opener, dialog, fs, shell, updater, process: in this order.
std::vector<std::unique_ptr<Service>> make_native_services();

/// path, event, window, webview, app, resources, image, menu, then the channel service.
std::vector<std::unique_ptr<Service>> make_core_services(Application& app);

}  // namespace velorin
