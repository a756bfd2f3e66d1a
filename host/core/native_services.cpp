#include "native_services.hpp"

#include "updater_settings.hpp"

namespace velorin {

namespace generated {
/// opener link clicks, dialog alert/confirm, shell link clicks: in this order.
std::span<const std::string_view> service_scripts();
}  // namespace generated

namespace {

/// A service that gives every page one script and has no operations of its own yet.
class ScriptedService : public Service {
public:
    ScriptedService(std::string name, std::size_t script) : Service(std::move(name)), script_(script) {}
    std::vector<std::string> page_scripts() const override {
        return {std::string(generated::service_scripts()[script_])};
    }

private:
    std::size_t script_;
};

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

std::vector<std::unique_ptr<Service>> make_native_services() {
    std::vector<std::unique_ptr<Service>> list;
    list.push_back(std::make_unique<ScriptedService>("opener", 0));
    list.push_back(std::make_unique<ScriptedService>("dialog", 1));
    list.push_back(std::make_unique<Service>("fs"));
    list.push_back(std::make_unique<ScriptedService>("shell", 2));
    list.push_back(std::make_unique<UpdaterService>());
    list.push_back(std::make_unique<ProcessService>());
    return list;
}

std::vector<std::unique_ptr<Service>> make_core_services(Application& app) {
    std::vector<std::unique_ptr<Service>> list;
    for (const char* name : {"path", "event", "window", "webview"}) {
        list.push_back(std::make_unique<Service>(name));
    }
    list.push_back(std::make_unique<AppService>(app));
    for (const char* name : {"resources", "image", "menu", "channel"}) {
        list.push_back(std::make_unique<Service>(name));
    }
    return list;
}

}  // namespace velorin
