/*
 * Keeps the page's event listeners and sends events to them. listen stores an event name, a target
 * filter and a page callback id under a new id, and unlisten removes one by id and name. emit and
 * emit_to send a payload to the listeners that match, and the host's emit_window_event does the
 * same for listeners that target the main window. One mutex guards the listeners, the id counter
 * and the sink. Until set_sink has run, deliveries are dropped.
 */
#include "event_service.hpp"

#include <optional>

namespace velorin {

namespace {

using nlohmann::json;

std::unexpected<CallError> invalid(std::string message) {
    return fail(ErrorKind::invalid_argument, std::move(message));
}

// An empty name is refused, so no listener can hold the event "".
std::expected<std::string, CallError> event_name(const json& args) {
    const auto it = args.find("event");
    if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return invalid("invalid args `event`: expected an event name");
    }
    return it->get<std::string>();
}

// A text member of a target, "" when absent.
std::optional<std::string> target_text(const json& target, const char* key) {
    // nullopt means the member is present but not text, which callers treat as a malformed target;
    // an absent member reads as "".
    const auto it = target.find(key);
    if (it == target.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A listener's target: absent or null (any), or {kind?, label?} with texts. Checked when the
// listener is added, since the events are matched against it later, outside any call.
std::expected<json, CallError> listen_target(const json& args) {
    const auto it = args.find("target");
    // Stored as an empty object: kind then reads "", which every matcher here treats as any
    // target.
    if (it == args.end() || it->is_null()) return json::object();
    if (!it->is_object() || !target_text(*it, "kind") || !target_text(*it, "label")) {
        return invalid("invalid args `target`: expected {kind, label}");
    }
    return *it;
}

// emit_to's target: a label, or {kind?, label?} with texts; its label ("" for none).
std::expected<std::string, CallError> emit_label(const json& args) {
    const auto it = args.find("target");
    if (it == args.end() || it->is_null()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object() && target_text(*it, "kind")) {
        // A non-text label fails, but an absent one gives "": {kind:"Window"} yields the label "".
        if (auto label = target_text(*it, "label")) return *label;
    }
    return invalid("invalid args `target`: expected a label or {kind, label}");
}

// A listener's target names the main window, or any target.
bool targets_main_window(const json& target) {
    const std::string kind = target_text(target, "kind").value_or("");
    // {kind:"Window", label:"main"} matches, {kind:"Window", label:"other"} does not.
    if (kind.empty() || kind == "Any") return true;
    return target_text(target, "label").value_or("") == "main";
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
        if (!name) return respond(std::unexpected(std::move(name.error())));
        auto target = listen_target(request.args);
        if (!target) return respond(std::unexpected(std::move(target.error())));
        const auto handler = request.args.find("handler");
        // Only an unsigned JSON integer passes, so -1 or 1.5 is refused.
        if (handler == request.args.end() || !handler->is_number_unsigned()) {
            return respond(invalid("invalid args `handler`: expected a callback id"));
        }
        std::lock_guard lock(mutex_);
        // Ids start at 1 and only grow, so an id is never handed out twice by one service.
        const std::uint64_t id = next_id_++;
        listeners_.push_back({id, *name, std::move(*target), handler->get<std::uint64_t>()});
        return respond(json(id));
    }
    if (op == "unlisten") {
        auto name = event_name(request.args);
        if (!name) return respond(std::unexpected(std::move(name.error())));
        const auto event_id = request.args.find("eventId");
        if (event_id == request.args.end() || !event_id->is_number_unsigned()) {
            return respond(invalid("invalid args `eventId`: expected an event id"));
        }
        const std::uint64_t id = event_id->get<std::uint64_t>();
        std::lock_guard lock(mutex_);
        // The name must match too: a wrong name removes nothing and the call still answers null.
        std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == *name; });
        return respond(json(nullptr));
    }
    if (op == "emit" || op == "emit_to") {
        auto name = event_name(request.args);
        if (!name) return respond(std::unexpected(std::move(name.error())));
        // A missing payload reaches listeners as JSON null.
        const json payload = request.args.contains("payload") ? request.args["payload"] : json();
        if (op == "emit") {
            deliver(*name, payload, [](const json&) { return true; });
        } else {
            const auto label = emit_label(request.args);
            if (!label) return respond(std::unexpected(label.error()));
            // Untargeted and "Any" listeners always receive, and others only on a label match.
            // With no target the label is "", so a listener whose kind is set but whose label is
            // absent also matches.
            deliver(*name, payload, [&](const json& target) {
                const std::string kind = target_text(target, "kind").value_or("");
                return kind.empty() || kind == "Any" ||
                       target_text(target, "label").value_or("") == *label;
            });
        }
        return respond(json(nullptr));
    }
    respond(unknown_operation(op));
}

void EventService::send_to_callback(std::uint64_t callback, const nlohmann::json& data) {
    PageCallbackSink sink;
    {
        std::lock_guard lock(mutex_);
        // The sink is copied under the lock and called after it is released, so a sink that calls
        // back into this service does not block on mutex_.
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
                // Each matching listener gets its own message carrying the event name, the
                // listener id and the payload.
                messages.emplace_back(l.handler, nlohmann::json{{"event", event}, {"id", l.id},
                                                                {"payload", payload}});
            }
        }
    }
    // Messages are collected before the sink is checked, so without a sink the work is simply
    // discarded.
    if (!sink) return;
    for (const auto& [handler, message] : messages) sink(handler, message);
}

}  // namespace velorin
