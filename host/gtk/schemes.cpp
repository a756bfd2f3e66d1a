#include "schemes.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <memory>

#include "gobject_ptr.hpp"
#include "invoke_key.hpp"

namespace velorin::gtk {

namespace {

constexpr const char* kKeyHeader = "X-Velorin-Invoke-Key";

void finish(WebKitURISchemeRequest* request, int status, const char* content_type,
            std::vector<std::uint8_t> body) {
    auto* owned = new std::vector<std::uint8_t>(std::move(body));
    GBytesPtr bytes(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
        owned));
    const gsize size = g_bytes_get_size(bytes.get());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin.data());
    soup_message_headers_append(headers, "Content-Type", content_type);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_page_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto* app = static_cast<Application*>(user_data);
    const PageResponse answer =
        serve_page_request(app->context().page_files, webkit_uri_scheme_request_get_uri(request));
    std::string type = "text/plain";
    for (const auto& [name, value] : answer.headers) {
        if (name == "Content-Type") type = value;
    }
    finish(request, answer.status, type.c_str(), answer.body);
}

std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request, SoupMessageHeaders* headers) {
    std::vector<std::uint8_t> body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return body;
    GObjectPtr<GInputStream> owned(stream);
    // Sized once from the declared length, so large bodies are not copied while they grow.
    const goffset declared = headers ? soup_message_headers_get_content_length(headers) : 0;
    std::size_t size = 0;
    body.resize(declared > 0 ? static_cast<std::size_t>(declared) : 1 << 16);
    for (;;) {
        if (size == body.size()) body.resize(body.size() * 2);
        gsize n = 0;
        if (!g_input_stream_read_all(stream, body.data() + size, body.size() - size, &n, nullptr,
                                     nullptr) ||
            n == 0) {
            break;
        }
        size += n;
    }
    body.resize(size);
    return body;
}

// WebKit reads a scheme response 8 KiB per main-loop turn (about 40 MB/s). Byte answers
// above this size go to the web process as one message, which the page's bridge picks up
// under the token that the response names.
constexpr std::size_t kMessageDeliveryThreshold = 256 * 1024;

bool deliver_as_message(CallContext& calls, WebKitURISchemeRequest* request,
                        std::vector<std::uint8_t>& bytes) {
    if (calls.message_view == nullptr || bytes.size() <= kMessageDeliveryThreshold) return false;
    const std::uint64_t token = calls.next_bytes_token++;
    auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
    GVariant* data = g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, owned->data(), owned->size(), TRUE,
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
    webkit_web_view_send_message_to_page(
        calls.message_view,
        webkit_user_message_new("velorin-bytes", g_variant_new("(t@ay)", token, data)), nullptr,
        nullptr, nullptr);
    const std::string text = nlohmann::json{{"__velorinBytes", token}}.dump();
    finish(request, 200, "application/json", {text.begin(), text.end()});
    return true;
}

// Keeps the request alive until the reply, which may come from any thread.
struct PendingCall {
    GObjectPtr<WebKitURISchemeRequest> request;
    CallOutcome outcome;
    CallContext* calls;
};

void reply_on_main_loop(WebKitURISchemeRequest* request, CallOutcome outcome,
                        CallContext* calls = nullptr) {
    auto* pending = new PendingCall{GObjectPtr<WebKitURISchemeRequest>(
                                        WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
                                    std::move(outcome), calls};
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(p));
            if (!call->outcome) {
                const std::string& text = call->outcome.error();
                finish(call->request.get(), 400, "text/plain", {text.begin(), text.end()});
            } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*call->outcome)) {
                if (call->calls == nullptr ||
                    !deliver_as_message(*call->calls, call->request.get(), *bytes)) {
                    finish(call->request.get(), 200, "application/octet-stream", std::move(*bytes));
                }
            } else {
                const auto& value = std::get<nlohmann::json>(*call->outcome);
                const std::string text = value.is_null() ? std::string() : value.dump();
                finish(call->request.get(), 200, "application/json", {text.begin(), text.end()});
            }
            return G_SOURCE_REMOVE;
        },
        pending);
}

void on_call_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* calls = static_cast<CallContext*>(user_data);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* key = headers ? soup_message_headers_get_one(headers, kKeyHeader) : nullptr;
    if (key == nullptr || calls->invoke_key != key) {
        // Dropped without an answer; the key is a secret of the run, so only fingerprints.
        std::fprintf(stderr, "refused a page call with the wrong invoke key: expected %s, got %s\n",
                     key_fingerprint(calls->invoke_key).c_str(),
                     key ? key_fingerprint(key).c_str() : "none");
        g_object_ref(request);  // never finished
        return;
    }

    // The address is the percent-encoded path after "ipc://localhost/".
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(kCallOrigin) + "/";
    const std::string encoded = uri.starts_with(prefix) ? uri.substr(prefix.size()) : std::string();
    GCharPtr decoded(g_uri_unescape_string(encoded.c_str(), nullptr));
    const std::string address = decoded ? decoded.get() : "";

    // Only the page the host serves itself is local; every grant is for local pages.
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const bool local = origin != nullptr && std::string_view(origin) == kPageOrigin;
    if (auto allowed = calls->app->context().permissions.check(address, "main", "main", local);
        !allowed) {
        reply_on_main_loop(request, std::unexpected(allowed.error()));
        return;
    }
    auto command = parse_command_address(address);
    if (!command) {
        reply_on_main_loop(request, std::unexpected("Command " + address + " not found"));
        return;
    }
    CallRequest call;
    call.window_label = "main";
    std::vector<std::uint8_t> body = read_body(request, headers);
    const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
    if (type != nullptr && g_str_has_prefix(type, "application/octet-stream")) {
        call.body = std::move(body);
        for (const char* name : {"path", "options"}) {
            if (const char* value = soup_message_headers_get_one(headers, name)) {
                call.headers.emplace(name, value);
            }
        }
    } else if (!body.empty()) {
        call.args = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
        if (call.args.is_discarded() || !call.args.is_object()) {
            reply_on_main_loop(request, std::unexpected(std::string("invalid arguments: expected a JSON object")));
            return;
        }
    }
    GObjectPtr<WebKitURISchemeRequest> keep(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    auto shared = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(keep));
    calls->app->dispatch(*command, std::move(call), [shared, calls](CallOutcome outcome) {
        reply_on_main_loop(shared->get(), std::move(outcome), calls);
    });
}

}  // namespace

void register_schemes(WebKitWebContext* context, Application& app, CallContext& calls) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {kPageScheme, kCallScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, kPageScheme, on_page_request, &app, nullptr);
    webkit_web_context_register_uri_scheme(context, kCallScheme, on_call_request, &calls, nullptr);
}

}  // namespace velorin::gtk
