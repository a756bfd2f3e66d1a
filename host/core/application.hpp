#pragma once
// The running application: its compiled context, its services and how a page call finds them.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "compiled_context.hpp"
#include "service.hpp"

namespace velorin {

/// "plugin:<service>|<operation>" split into its two names.
struct CommandAddress {
    std::string service;
    std::string operation;
};
std::optional<CommandAddress> parse_command_address(std::string_view address);

class Application final : public HostControl {
public:
    Application(CompiledContext context, ServiceList native_services);

    [[nodiscard]] const CompiledContext& context() const { return context_; }
    [[nodiscard]] const ServiceList& native_services() const { return native_; }
    [[nodiscard]] const ServiceList& core_services() const { return core_; }

    /// Adds a host core service; it is initialised at once. A failure names the service.
    std::expected<void, std::string> register_core_service(std::unique_ptr<Service> service);
    /// Initialises the native services in their order, stopping at the first failure.
    std::expected<void, std::string> initialise_native_services();

    /// Hands an allowed call to the service its address names. `respond` is called exactly
    /// once, whatever the service throws (then with the error of error_of_exception), answers
    /// twice or drops.
    void dispatch(const CommandAddress& address, CallRequest request, Responder respond) const;

    // HostControl
    void request_exit(int code) override;
    void request_restart() override;
    [[nodiscard]] bool restart_requested() const { return restart_.load(); }
    [[nodiscard]] int exit_code() const { return exit_code_.load(); }
    /// Set by the toolkit layer: ends the event loop from the main thread.
    std::function<void()> on_exit_requested;
    /// Grants dropped paths to the file service; runs on the main loop before the drop notice.
    std::function<void(const std::vector<std::string>&)> on_files_dropped;

private:
    CompiledContext context_;
    ServiceList native_;
    ServiceList core_;
    std::atomic<bool> restart_{false};
    std::atomic<int> exit_code_{0};
};

}  // namespace velorin
