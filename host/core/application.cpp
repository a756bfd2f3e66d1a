#include "application.hpp"

#include <cstdio>

#include "fs_service.hpp"
#include "native_names.hpp"

namespace velorin {

namespace {

// Where page calls carry paths, in the text form of native_names.hpp: each is turned back
// into native bytes here, before any service sees it. An empty operation is every one.
struct PathArgument {
    std::string_view service;
    std::string_view operation;
    std::string_view pointer;  // a text, or a list of texts
};
constexpr PathArgument kPathArguments[] = {
    {"fs", "", "/path"},
    {"dialog", "open", "/options/defaultPath"},
    {"dialog", "save", "/options/defaultPath"},
    {"opener", "open_path", "/path"},
    {"opener", "reveal_item_in_dir", "/paths"},
};

std::expected<void, CallError> decode_text(nlohmann::json& value) {
    if (!value.is_string()) return {};  // the service refuses what is not a text
    auto native = decode_native_name(value.get_ref<const std::string&>());
    if (!native) return fail(ErrorKind::invalid_argument, std::move(native.error()));
    value = std::move(*native);
    return {};
}

// Every byte as %XX: the file service decodes it as it decodes the page's own form.
std::string percent_encode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

std::expected<void, CallError> decode_path_arguments(const CommandAddress& address,
                                                     CallRequest& request) {
    for (const PathArgument& arg : kPathArguments) {
        if (arg.service != address.service ||
            (!arg.operation.empty() && arg.operation != address.operation)) {
            continue;
        }
        const nlohmann::json::json_pointer pointer{std::string(arg.pointer)};
        if (!request.args.is_object() || !request.args.contains(pointer)) continue;
        nlohmann::json& value = request.args[pointer];
        if (value.is_array()) {
            for (auto& item : value) {
                if (auto ok = decode_text(item); !ok) return ok;
            }
        } else if (auto ok = decode_text(value); !ok) {
            return ok;
        }
    }
    // write_file's path travels percent-encoded in a header; a malformed one is left to the
    // file service to refuse.
    if (address.service == "fs") {
        if (const auto header = request.headers.find("path"); header != request.headers.end()) {
            if (const auto text = percent_decode(header->second)) {
                auto native = decode_native_name(*text);
                if (!native) return fail(ErrorKind::invalid_argument, std::move(native.error()));
                header->second = percent_encode(*native);
            }
        }
    }
    return {};
}

}  // namespace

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
    // Whatever system text an answer holds, it reaches the page as UTF-8.
    const Responder answer = answer_once([respond = std::move(respond)](CallOutcome outcome) {
        try {
            if (!outcome) {
                outcome.error().message = page_text(std::move(outcome.error().message));
            } else if (auto* value = std::get_if<nlohmann::json>(&*outcome)) {
                encode_native_strings(*value);
            }
        } catch (...) {
            outcome = std::unexpected(error_of_exception(std::current_exception()));
        }
        try {
            respond(std::move(outcome));
        } catch (...) {
            // A worker thread may be the caller: nothing of this may end the host.
            std::fputs("a page call's answer could not be delivered\n", stderr);
        }
    });
    // One place where whatever a service throws while it takes a call becomes the call's
    // answer: a mistyped argument must never end the host.
    try {
        Service* service = core_.find(address.service);
        if (service == nullptr) service = native_.find(address.service);
        if (service == nullptr) {
            answer(fail(ErrorKind::unknown_command, "plugin " + address.service + " not found"));
            return;
        }
        if (auto decoded = decode_path_arguments(address, request); !decoded) {
            answer(std::unexpected(std::move(decoded.error())));
            return;
        }
        request.operation = address.operation;
        service->call(std::move(request), answer);
    } catch (...) {
        answer(std::unexpected(error_of_exception(std::current_exception())));
    }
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
