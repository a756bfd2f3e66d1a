#pragma once
// Page listeners of host events, and the events the host sends them.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service.hpp"

namespace velorin {

/// Delivers one message to a callback that the page registered with the bridge.
using PageCallbackSink = std::function<void(std::uint64_t callback, const nlohmann::json& data)>;

/// Names of the native drag-and-drop notices of the main window.
namespace drag_events {
inline constexpr const char* kEnter = "velorin://drag-enter";
inline constexpr const char* kOver = "velorin://drag-over";
inline constexpr const char* kDrop = "velorin://drag-drop";
inline constexpr const char* kLeave = "velorin://drag-leave";
}  // namespace drag_events

/// listen, unlisten, emit, emit_to.
class EventService final : public Service {
public:
    EventService() : Service("event") {}

    void call(CallRequest request, Responder respond) override;

    /// Set by the window layer once the web view exists.
    void set_sink(PageCallbackSink sink);
    /// Hands one message to a page callback (channel messages); on the main loop only.
    void send_to_callback(std::uint64_t callback, const nlohmann::json& data);
    /// Sends an event of the main window to every page listener whose target matches.
    void emit_window_event(const std::string& event, const nlohmann::json& payload);
    /// The page's document was replaced: its listeners went with it.
    void forget_listeners();

private:
    struct Listener {
        std::uint64_t id;
        std::string event;
        nlohmann::json target;
        std::uint64_t handler;
    };
    void deliver(const std::string& event, const nlohmann::json& payload,
                 const std::function<bool(const nlohmann::json& target)>& matches);

    std::mutex mutex_;
    std::vector<Listener> listeners_;
    std::uint64_t next_id_ = 1;
    PageCallbackSink sink_;
};

}  // namespace velorin
