/*
 * Builds the two lists of services the host registers: native services that share one HostState,
 * and core services bound to the Application. The process service keeps the host's control from
 * initialise and, on exit or restart, answers the request before asking the host to act. The
 * resources service closes a resource id by finding the fs and updater services by name each time
 * it is asked. Those lookups capture `app` by reference, so the Application must outlive the
 * returned services.
 */
#include "native_services.hpp"

#include <climits>

#include "core_services.hpp"
#include "desktop_services.hpp"
#include "event_service.hpp"
#include "fs_service.hpp"
#include "path_service.hpp"
#include "updater_service.hpp"

namespace velorin {

namespace {

class ProcessService final : public Service {
public:
    ProcessService() : Service("process") {}
    // Stores the host control that call uses. host_ starts null, so call relies on initialise
    // having run first.
    std::expected<void, std::string> initialise(const ServiceEnv& env) override {
        host_ = &env.host;
        return {};
    }
    void call(CallRequest request, Responder respond) override {
        if (request.operation == "exit") {
            const auto code = request.args.find("code");
            int value = 0;
            // An absent or null code leaves the exit code at 0.
            if (code != request.args.end() && !code->is_null()) {
                // Only an exit code that fits: another value must not end the program with
                // whatever it would wrap to.
                const bool fits =
                    code->is_number_integer() &&
                    (code->is_number_unsigned() ? code->get<std::uint64_t>() <= INT_MAX
                                                : code->get<std::int64_t>() >= INT_MIN &&
                                                      code->get<std::int64_t>() <= INT_MAX);
                if (!fits) {
                    return respond(fail(ErrorKind::invalid_argument,
                                        "invalid args `code`: expected an exit code"));
                }
                // A value that passed the check fits in int64 whether it was stored signed or
                // unsigned. For example, an unsigned 5 reads back as 5, and the narrowing cast
                // keeps it.
                value = static_cast<int>(code->get<std::int64_t>());
            }
            // The request is answered first, and only then is the host asked to exit.
            respond(nlohmann::json(nullptr));
            host_->request_exit(value);
        } else if (request.operation == "restart") {
            respond(nlohmann::json(nullptr));
            host_->request_restart();
        } else {
            respond(unknown_operation(request.operation));
        }
    }

private:
    HostControl* host_ = nullptr;
};

}  // namespace

// The defaulted state is a fresh HostState. The same pointer reaches the opener, dialog and shell
// services, while fs receives only its grants.
std::vector<std::unique_ptr<Service>> make_native_services(std::shared_ptr<HostState> state) {
    std::vector<std::unique_ptr<Service>> list;
    list.push_back(make_opener_service(state, 0));
    list.push_back(make_dialog_service(state, 1));
    auto fs = std::make_unique<FsService>(state->grants);
    // An empty file name records no pending-writes list.
    if (!state->pending_writes_file.empty()) fs->list_pending_writes_in(state->pending_writes_file);
    list.push_back(std::move(fs));
    list.push_back(make_shell_service(state, 2));
    list.push_back(std::make_unique<UpdaterService>());
    list.push_back(std::make_unique<ProcessService>());
    return list;
}

// The services are pushed in the order the header lists them.
std::vector<std::unique_ptr<Service>> make_core_services(Application& app) {
    std::vector<std::unique_ptr<Service>> list;
    list.push_back(std::make_unique<PathService>(app.context().configuration.identifier));
    list.push_back(std::make_unique<EventService>());
    list.push_back(std::make_unique<WindowService>(app, WindowService::Kind::window));
    list.push_back(std::make_unique<WindowService>(app, WindowService::Kind::webview));
    list.push_back(std::make_unique<AppService>(app));
    std::vector<ResourceCloser> holders;
    // Looked up on every close: false when no service is named "fs", when it is not an FsService,
    // or when it does not close this rid.
    holders.emplace_back([&app](std::uint32_t rid) {
        auto* files = dynamic_cast<FsService*>(app.native_services().find("fs"));
        return files != nullptr && files->close_resource(rid);
    });
    // The same lookup for the updater, which closes its own resource ids.
    holders.emplace_back([&app](std::uint32_t rid) {
        auto* updates = dynamic_cast<UpdaterService*>(app.native_services().find("updater"));
        return updates != nullptr && updates->close_resource(rid);
    });
    list.push_back(std::make_unique<ResourcesService>(std::move(holders)));
    // These three are registered by name only, as plain Service objects with no operations of
    // their own.
    for (const char* name : {"image", "menu", "channel"}) {
        list.push_back(std::make_unique<Service>(name));
    }
    return list;
}

}  // namespace velorin
