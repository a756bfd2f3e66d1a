#include "native_services.hpp"

#include "desktop_services.hpp"
#include "event_service.hpp"
#include "fs_service.hpp"
#include "updater_settings.hpp"

namespace velorin {

namespace {

class UpdaterService final : public Service {
public:
    UpdaterService() : Service("updater") {}
    std::expected<void, std::string> initialise(const ServiceEnv& env) override {
        auto settings = read_updater_settings(env.settings);
        if (!settings) return std::unexpected(settings.error());
        settings_ = std::move(*settings);
        return {};
    }

private:
    UpdaterSettings settings_;
};

class ProcessService final : public Service {
public:
    ProcessService() : Service("process") {}
    std::expected<void, std::string> initialise(const ServiceEnv& env) override {
        host_ = &env.host;
        return {};
    }
    void call(CallRequest request, Responder respond) override {
        if (request.operation == "exit") {
            const auto code = request.args.find("code");
            const int value = code != request.args.end() && code->is_number_integer()
                                  ? code->get<int>()
                                  : 0;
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

class AppService final : public Service {
public:
    explicit AppService(const Application& app) : Service("app"), app_(app) {}
    void call(CallRequest request, Responder respond) override {
        const CompiledContext& ctx = app_.context();
        const std::string& op = request.operation;
        if (op == "name") {
            respond(nlohmann::json(ctx.identity.name));
        } else if (op == "version") {
            respond(nlohmann::json(ctx.identity.version.to_string()));
        } else if (op == "identifier") {
            respond(nlohmann::json(ctx.configuration.identifier));
        } else {
            respond(unknown_operation(op));
        }
    }

private:
    const Application& app_;
};

}  // namespace

std::vector<std::unique_ptr<Service>> make_native_services(std::shared_ptr<HostState> state) {
    std::vector<std::unique_ptr<Service>> list;
    list.push_back(make_opener_service(state, 0));
    list.push_back(make_dialog_service(state, 1));
    list.push_back(std::make_unique<FsService>(state->grants));
    list.push_back(make_shell_service(state, 2));
    list.push_back(std::make_unique<UpdaterService>());
    list.push_back(std::make_unique<ProcessService>());
    return list;
}

std::vector<std::unique_ptr<Service>> make_core_services(Application& app) {
    std::vector<std::unique_ptr<Service>> list;
    list.push_back(std::make_unique<Service>("path"));
    list.push_back(std::make_unique<EventService>());
    list.push_back(std::make_unique<Service>("window"));
    list.push_back(std::make_unique<Service>("webview"));
    list.push_back(std::make_unique<AppService>(app));
    for (const char* name : {"resources", "image", "menu", "channel"}) {
        list.push_back(std::make_unique<Service>(name));
    }
    return list;
}

}  // namespace velorin
