#include "application.hpp"

namespace velorin {

std::optional<CommandAddress> parse_command_address(std::string_view address) {
    constexpr std::string_view kPrefix = "plugin:";
    if (!address.starts_with(kPrefix)) return std::nullopt;
    address.remove_prefix(kPrefix.size());
    const std::size_t bar = address.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == address.size()) {
        return std::nullopt;
    }
    return CommandAddress{std::string(address.substr(0, bar)), std::string(address.substr(bar + 1))};
}

Application::Application(CompiledContext context, ServiceList native_services)
    : context_(std::move(context)), native_(std::move(native_services)) {}

std::expected<void, std::string> Application::register_core_service(
    std::unique_ptr<Service> service) {
    Service& added = *service;
    core_.add(std::move(service));
    const ServiceEnv env{context_, nullptr, *this};
    if (auto ok = added.initialise(env); !ok) {
        return std::unexpected("failed to initialise core service `" + added.name() +
                               "`: " + ok.error());
    }
    return {};
}

std::expected<void, std::string> Application::initialise_native_services() {
    for (const auto& service : native_.items()) {
        const auto entry = context_.configuration.service_settings.find(service->name());
        const nlohmann::json* settings =
            entry == context_.configuration.service_settings.end() ? nullptr : &entry->second;
        const ServiceEnv env{context_, settings, *this};
        if (auto ok = service->initialise(env); !ok) {
            return std::unexpected("failed to initialise service `" + service->name() +
                                   "`: " + ok.error());
        }
    }
    return {};
}

void Application::dispatch(const CommandAddress& address, CallRequest request,
                           Responder respond) const {
    Service* service = core_.find(address.service);
    if (service == nullptr) service = native_.find(address.service);
    if (service == nullptr) {
        respond(std::unexpected("plugin " + address.service + " not found"));
        return;
    }
    request.operation = address.operation;
    service->call(std::move(request), std::move(respond));
}

void Application::request_exit(int code) {
    exit_code_.store(code);
    if (on_exit_requested) on_exit_requested();
}

void Application::request_restart() {
    restart_.store(true);
    exit_code_.store(0);
    if (on_exit_requested) on_exit_requested();
}

}  // namespace velorin
