#pragma once
// The two custom schemes of the web view: the page files and the page's calls to the host.

#include <webkit2/webkit2.h>

#include <string>

#include "application.hpp"

namespace velorin::gtk {

inline constexpr const char* kPageScheme = "velorin";
inline constexpr const char* kCallScheme = "ipc";
inline constexpr const char* kCallOrigin = "ipc://localhost";

/// What the call scheme needs to check and carry out a page call.
struct CallContext {
    Application* app = nullptr;
    std::string invoke_key;
    /// Set once the web process has said it takes large byte answers as messages.
    WebKitWebView* message_view = nullptr;
    std::uint64_t next_bytes_token = 1;
};

/// Carries out a call that the web-process extension sent as a message (a raw body in a sealed
/// memory file), with the same checks as a call through the scheme, and replies to it.
void on_call_message(CallContext& calls, WebKitUserMessage* message);

/// Registers both schemes on the context, secure and CORS-enabled.
void register_schemes(WebKitWebContext* context, Application& app, CallContext& calls);

}  // namespace velorin::gtk
