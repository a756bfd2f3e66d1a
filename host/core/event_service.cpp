#include "event_service.hpp"

namespace velorin {

namespace {

std::expected<std::string, std::string> event_name(const nlohmann::json& args) {
    const auto it = args.find("event");
    if (it == args.end() || !it->is_string() || it->get<std::string>().empty()) {
        return std::unexpected(std::string("invalid args `event`: expected an event name"));
    }
    return it->get<std::string>();
}

// A listener's target names the main window, or any target.
bool targets_main_window(const nlohmann::json& target) {
    if (!target.is_object()) return true;
    const std::string kind = target.value("kind", "Any");
    if (kind == "Any") return true;
    return target.value("label", "") == "main";
}

}  // namespace

void EventService::set_sink(PageCallbackSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void EventService::call(CallRequest request, Responder respond) {
    const std::string& op = request.operation;
    if (op == "listen") {
        auto name = event_name(request.args);
        if (!name) return respond(std::unexpected(name.error()));
        const auto handler = request.args.find("handler");
        if (handler == request.args.end() || !handler->is_number_unsigned()) {
            return respond(std::unexpected(std::string("invalid args `handler`: expected a callback id")));
        }
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        listeners_.push_back({id, *name, request.args.value("target", nlohmann::json::object()),
                              handler->get<std::uint64_t>()});
        return respond(nlohmann::json(id));
    }
    if (op == "unlisten") {
        auto name = event_name(request.args);
        if (!name) return respond(std::unexpected(name.error()));
        const std::uint64_t id = request.args.value("eventId", std::uint64_t{0});
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == *name; });
        return respond(nlohmann::json(nullptr));
    }
    if (op == "emit" || op == "emit_to") {
        auto name = event_name(request.args);
        if (!name) return respond(std::unexpected(name.error()));
        const nlohmann::json payload = request.args.value("payload", nlohmann::json());
        if (op == "emit") {
            deliver(*name, payload, [](const nlohmann::json&) { return true; });
        } else {
            const nlohmann::json to = request.args.value("target", nlohmann::json::object());
            const std::string label = to.is_string() ? to.get<std::string>() : to.value("label", "");
            deliver(*name, payload, [&](const nlohmann::json& target) {
                return !target.is_object() || target.value("kind", "Any") == "Any" ||
                       target.value("label", "") == label;
            });
        }
        return respond(nlohmann::json(nullptr));
    }
    respond(unknown_operation(op));
}

void EventService::send_to_callback(std::uint64_t callback, const nlohmann::json& data) {
    PageCallbackSink sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (sink) sink(callback, data);
}

void EventService::emit_window_event(const std::string& event, const nlohmann::json& payload) {
    deliver(event, payload, targets_main_window);
}

void EventService::forget_listeners() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
}

void EventService::deliver(const std::string& event, const nlohmann::json& payload,
                           const std::function<bool(const nlohmann::json&)>& matches) {
    std::vector<std::pair<std::uint64_t, nlohmann::json>> messages;
    PageCallbackSink sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
        for (const Listener& l : listeners_) {
            if (l.event == event && matches(l.target)) {
                messages.emplace_back(l.handler, nlohmann::json{{"event", event}, {"id", l.id},
                                                                {"payload", payload}});
            }
        }
    }
    if (!sink) return;
    for (const auto& [handler, message] : messages) sink(handler, message);
}

}  // namespace velorin
