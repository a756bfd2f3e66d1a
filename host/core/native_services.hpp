#pragma once
// The six native services in their registration order, and the host's core services.

#include <memory>
#include <vector>

#include "application.hpp"
#include "desktop_services.hpp"

namespace velorin {

/// opener, dialog, fs, shell, updater, process: in this order, sharing the host's state.
std::vector<std::unique_ptr<Service>> make_native_services(
    std::shared_ptr<HostState> state = std::make_shared<HostState>());

/// path, event, window, webview, app, resources, image, menu, then the channel service.
std::vector<std::unique_ptr<Service>> make_core_services(Application& app);

}  // namespace velorin
