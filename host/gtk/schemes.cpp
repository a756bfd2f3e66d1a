#include "schemes.hpp"

#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "bridge_messages.hpp"
#include "gobject_ptr.hpp"
#include "main_loop.hpp"
#include "invoke_key.hpp"

namespace velorin::gtk {

namespace {

namespace msg = bridge_messages;

constexpr const char* kKeyHeader = "X-Velorin-Invoke-Key";
constexpr const char* kLengthHeader = "X-Velorin-Body-Length";

void finish(WebKitURISchemeRequest* request, int status, const char* content_type,
            std::vector<std::uint8_t> body,
            const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
    assert(on_main_loop());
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
    for (const auto& [name, value] : extra_headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_page_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto* app = static_cast<Application*>(user_data);
    const PageResponse answer =
        serve_page_request(app->context().page_files, webkit_uri_scheme_request_get_uri(request));
    std::string type = "text/plain";
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& [name, value] : answer.headers) {
        if (name == "Content-Type") {
            type = value;
        } else if (name != "Access-Control-Allow-Origin") {
            extra.emplace_back(name, value);
        }
    }
    finish(request, answer.status, type.c_str(), answer.body, extra);
}

// WebKit reads a scheme response 8 KiB per main-loop turn (about 40 MB/s). Byte answers
// above this size go to the web process as a sealed memory file with a message, which the
// page's bridge picks up under the token that the answer names.
constexpr std::size_t kMessageDeliveryThreshold = 256 * 1024;

// The JSON text that names the token, once the bytes are on their way; none when they must go
// in the scheme response (not above `above` bytes, no extension, or no memory file to be had).
std::optional<std::string> send_as_message(CallContext& calls, const std::vector<std::uint8_t>& bytes,
                                           std::size_t above = kMessageDeliveryThreshold) {
    assert(on_main_loop());
    if (calls.message_view == nullptr || (above != 0 && bytes.size() <= above)) return std::nullopt;
    const auto fd = msg::sealed_file_of(bytes.data(), bytes.size());
    if (!fd) return std::nullopt;
    GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&*fd, 1));  // takes the descriptor
    const std::uint64_t token = calls.next_bytes_token++;
    webkit_web_view_send_message_to_page(
        calls.message_view,
        webkit_user_message_new_with_fd_list(msg::kBytes, g_variant_new("(t)", token), fds.get()),
        nullptr, nullptr, nullptr);
    return nlohmann::json{{"__velorinBytes", token}}.dump();
}

bool deliver_as_message(CallContext& calls, WebKitURISchemeRequest* request,
                        const std::vector<std::uint8_t>& bytes) {
    const auto text = send_as_message(calls, bytes);
    if (!text) return false;
    finish(request, 200, "application/json", {text->begin(), text->end()});
    return true;
}

// The reply goes to the main loop, where WebKit may be called; a worker's reply after the
// loop has ended is never run, so it touches neither the view nor the call's context.
void reply_on_main_loop(WebKitURISchemeRequest* request, CallOutcome outcome,
                        CallContext* calls = nullptr) {
    auto held = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(
        WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    auto result = std::make_shared<CallOutcome>(std::move(outcome));
    queue_on_main_loop([held, result, calls] {
        WebKitURISchemeRequest* req = held->get();
        CallOutcome& answer = *result;
        if (!answer) {
            // The page's bridge reads the kind and the text from this body.
            const std::string text = error_json(answer.error());
            finish(req, 400, "application/json", {text.begin(), text.end()});
        } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*answer)) {
            if (calls == nullptr || !deliver_as_message(*calls, req, *bytes)) {
                finish(req, 200, "application/octet-stream", std::move(*bytes));
            }
        } else {
            const auto& value = std::get<nlohmann::json>(*answer);
            const std::string text = value.is_null() ? std::string() : value.dump();
            finish(req, 200, "application/json", {text.begin(), text.end()});
        }
    });
}

// Page JSON deeper than this is refused before it is parsed: copies and dumps of a value
// recurse once per level, and a page could otherwise run the host out of stack.
constexpr int kMaxJsonDepth = 128;
// The largest call body read; the page's largest writes are single PDF files.
constexpr std::uint64_t kMaxBodySize = msg::kMaxBodySize;

// Counts brackets outside strings, without recursion and without building anything.
bool nested_too_deep(std::span<const std::uint8_t> text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const std::uint8_t c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

CallError too_deep_error(std::string_view what) {
    return {ErrorKind::invalid_argument, "invalid " + std::string(what) + ": nested deeper than " +
                                             std::to_string(kMaxJsonDepth) + " levels"};
}

// A wrong key is a page that should not call at all: the first few refusals are logged in
// full, later ones as one count a minute, so a flood of calls cannot flood the log.
void log_wrong_key(const std::string& expected, const char* key) {
    constexpr unsigned kLoggedInFull = 5;
    static unsigned logged = 0;
    static unsigned unreported = 0;
    if (logged < kLoggedInFull) {
        ++logged;
        // The key is a secret of the run, so only fingerprints.
        std::fprintf(stderr, "refused a page call with the wrong invoke key: expected %s, got %s\n",
                     key_fingerprint(expected).c_str(), key ? key_fingerprint(key).c_str() : "none");
        return;
    }
    if (unreported++ == 0) {
        g_timeout_add_seconds(60, [](gpointer) -> gboolean {
            std::fprintf(stderr, "refused %u more page calls with the wrong invoke key\n", unreported);
            unreported = 0;
            return G_SOURCE_REMOVE;
        }, nullptr);
    }
}

// Finished at once so that nothing of the call is kept, with a failure that says nothing.
void refuse_without_answer(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

using BodyOutcome = std::expected<std::vector<std::uint8_t>, CallError>;

// Reads a call's body off the main loop into one buffer of its declared length, then hands it
// on from the main loop.
struct BodyRead {
    GObjectPtr<GInputStream> stream;
    std::vector<std::uint8_t> body;
    std::size_t size = 0;
    std::optional<std::uint64_t> declared;
    std::uint8_t probe = 0;
    std::function<void(BodyOutcome)> done;

    void finish(BodyOutcome outcome) {
        std::unique_ptr<BodyRead> self(this);
        done(std::move(outcome));
    }

    // GIO's message is in the process's language; its code is not.
    static CallError read_error(GError* error) {
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        const int code = error != nullptr ? error->code : 0;
        g_clear_error(&error);
        if (cancelled)
            return {ErrorKind::cancelled, "could not read the call's body: the read was cancelled"};
        return {ErrorKind::io, "could not read the call's body: the stream failed (GIO error " +
                                   std::to_string(code) + ")"};
    }

    void start() {
        if (declared) {
            body.resize(*declared);
            g_input_stream_read_all_async(stream.get(), body.data(), body.size(), G_PRIORITY_DEFAULT,
                                          nullptr, &BodyRead::on_declared_read, this);
        } else {
            read_more();
        }
    }

    static void on_declared_read(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BodyRead*>(data);
        gsize n = 0;
        GError* error = nullptr;
        if (!g_input_stream_read_all_finish(self->stream.get(), result, &n, &error)) {
            return self->finish(std::unexpected(read_error(error)));
        }
        if (n != self->body.size()) return self->finish(std::unexpected(self->length_mismatch()));
        // One byte more must be the end, or the declared length was wrong.
        g_input_stream_read_async(self->stream.get(), &self->probe, 1, G_PRIORITY_DEFAULT, nullptr,
                                  &BodyRead::on_probe, self);
    }

    static void on_probe(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BodyRead*>(data);
        GError* error = nullptr;
        const gssize n = g_input_stream_read_finish(self->stream.get(), result, &error);
        if (n < 0) return self->finish(std::unexpected(read_error(error)));
        if (n > 0) return self->finish(std::unexpected(self->length_mismatch()));
        self->finish(std::move(self->body));
    }

    CallError length_mismatch() const {
        return {ErrorKind::invalid_argument,
                "the call's body does not match its declared length of " +
                    std::to_string(*declared) + " bytes"};
    }

    // Without a declared length the buffer grows as the body comes, up to the cap.
    void read_more() {
        if (body.size() == size) {
            body.resize(std::min<std::size_t>(std::max<std::size_t>(size * 2, 1 << 16),
                                              kMaxBodySize + 1));
        }
        g_input_stream_read_all_async(stream.get(), body.data() + size, body.size() - size,
                                      G_PRIORITY_DEFAULT, nullptr, &BodyRead::on_chunk, this);
    }

    static void on_chunk(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BodyRead*>(data);
        gsize n = 0;
        GError* error = nullptr;
        if (!g_input_stream_read_all_finish(self->stream.get(), result, &n, &error)) {
            return self->finish(std::unexpected(read_error(error)));
        }
        self->size += n;
        if (self->size > kMaxBodySize) return self->finish(std::unexpected(too_large()));
        if (self->size < self->body.size()) {
            self->body.resize(self->size);
            return self->finish(std::move(self->body));
        }
        self->read_more();
    }

    static CallError too_large() {
        return {ErrorKind::too_large,
                "the call's body is larger than " + std::to_string(kMaxBodySize >> 30) + " GiB"};
    }
};

void read_body(WebKitURISchemeRequest* request, SoupMessageHeaders* headers,
               std::function<void(BodyOutcome)> done) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return done(std::vector<std::uint8_t>());
    auto read = std::make_unique<BodyRead>();
    read->stream.reset(stream);
    read->done = std::move(done);
    // WebKit passes no Content-Length on, so the bridge declares each body's length itself.
    if (const char* length = headers ? soup_message_headers_get_one(headers, kLengthHeader)
                                     : nullptr) {
        char* end = nullptr;
        const std::uint64_t value = g_ascii_strtoull(length, &end, 10);
        if (end == length || *end != '\0') {
            return read.release()->finish(fail(ErrorKind::invalid_argument,
                                               "the call's body has an invalid declared length"));
        }
        if (value > kMaxBodySize) return read.release()->finish(std::unexpected(BodyRead::too_large()));
        read->declared = value;
    }
    read.release()->start();
}

// A call whose key is right, as far as it is admitted: the permission table for its origin,
// a known command, options not nested too deep. Both ways of calling go through here.
struct AdmittedCall {
    CommandAddress command;
    CallRequest call;
};

std::expected<AdmittedCall, CallError> admit_call(
    const CallContext& calls, const std::string& address, bool local, bool raw,
    const std::function<const char*(const char*)>& header) {
    // Only the page the host serves itself is local; every grant is for local pages.
    if (auto allowed = calls.app->context().permissions.check(address, "main", "main", local);
        !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    auto command = parse_command_address(address);
    if (!command) return fail(ErrorKind::unknown_command, "Command " + address + " not found");
    AdmittedCall admitted{*command, {}};
    admitted.call.window_label = "main";
    if (raw) {
        for (const char* name : {"path", "options"}) {
            if (const char* value = header(name)) admitted.call.headers.emplace(name, value);
        }
        if (const auto options = admitted.call.headers.find("options");
            options != admitted.call.headers.end() &&
            nested_too_deep({reinterpret_cast<const std::uint8_t*>(options->second.data()),
                             options->second.size()})) {
            return std::unexpected(too_deep_error("options"));
        }
    }
    return admitted;
}

void on_call_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* calls = static_cast<CallContext*>(user_data);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* key = headers ? soup_message_headers_get_one(headers, kKeyHeader) : nullptr;
    if (key == nullptr || calls->invoke_key != key) {
        log_wrong_key(calls->invoke_key, key);
        refuse_without_answer(request);
        return;
    }

    // The address is the percent-encoded path after "ipc://localhost/".
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(kCallOrigin) + "/";
    const std::string encoded = uri.starts_with(prefix) ? uri.substr(prefix.size()) : std::string();
    GCharPtr decoded(g_uri_unescape_string(encoded.c_str(), nullptr));
    const std::string address = decoded ? decoded.get() : "";

    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const bool local = origin != nullptr && std::string_view(origin) == kPageOrigin;
    const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
    const bool raw = type != nullptr && g_str_has_prefix(type, "application/octet-stream");
    auto admitted = admit_call(*calls, address, local, raw, [headers](const char* name) {
        return soup_message_headers_get_one(headers, name);
    });
    if (!admitted) {
        reply_on_main_loop(request, std::unexpected(admitted.error()));
        return;
    }
    auto shared = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(
        WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    auto pending = std::make_shared<CallRequest>(std::move(admitted->call));
    read_body(request, headers,
              [shared, calls, raw, pending, command = std::move(admitted->command)](BodyOutcome body) {
        WebKitURISchemeRequest* held = shared->get();
        // Inside GIO's callback: whatever fails here is the call's answer, never a throw.
        const auto parsed = guarded([&]() -> CallOutcome {
            if (!body) return std::unexpected(std::move(body.error()));
            if (raw) {
                pending->body = std::move(*body);
            } else if (!body->empty()) {
                if (nested_too_deep(*body)) return std::unexpected(too_deep_error("arguments"));
                pending->args = nlohmann::json::parse(body->begin(), body->end(), nullptr, false);
                if (pending->args.is_discarded() || !pending->args.is_object()) {
                    return fail(ErrorKind::invalid_argument,
                                "invalid arguments: expected a JSON object");
                }
            }
            return nlohmann::json(nullptr);
        });
        if (!parsed) return reply_on_main_loop(held, std::unexpected(parsed.error()));
        calls->app->dispatch(command, std::move(*pending), [shared, calls](CallOutcome outcome) {
            reply_on_main_loop(shared->get(), std::move(outcome), calls);
        });
    });
}

// ---- calls that come as a message of the web-process extension, their body in a file ----

using MessagePtr = std::shared_ptr<GObjectPtr<WebKitUserMessage>>;

void reply_to_message(WebKitUserMessage* message, msg::Reply kind, const std::string& text) {
    webkit_user_message_send_reply(
        message, webkit_user_message_new(msg::kCall, g_variant_new("(us)", kind, text.c_str())));
}

// An error goes in the same JSON form as an error of the scheme.
void reply_error_to_message(WebKitUserMessage* message, const CallError& error) {
    reply_to_message(message, msg::kError, error_json(error));
}

// As reply_on_main_loop, for a message: byte answers go as their own message whatever their size.
void reply_to_message_on_main_loop(MessagePtr message, CallOutcome outcome, CallContext* calls) {
    auto result = std::make_shared<CallOutcome>(std::move(outcome));
    queue_on_main_loop([message, result, calls] {
        CallOutcome& answer = *result;
        if (!answer) return reply_error_to_message(message->get(), answer.error());
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*answer)) {
            const auto text = send_as_message(*calls, *bytes, 0);
            if (!text) {
                return reply_error_to_message(
                    message->get(),
                    {ErrorKind::io, "the answer's bytes could not be delivered to the page"});
            }
            return reply_to_message(message->get(), msg::kAnswer, *text);
        }
        const auto& value = std::get<nlohmann::json>(*answer);
        reply_to_message(message->get(), msg::kAnswer, value.is_null() ? std::string() : value.dump());
    });
}

// The body in the message's sealed file, mapped where it is: the seals keep its content and
// size fixed while the call uses it.
std::expected<void, CallError> take_file_body(WebKitUserMessage* message, CallRequest& call) {
    const auto fail = [](int error) {
        return fail_errno(error, "could not read the call's body: ");
    };
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) return fail(EBADF);
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);
    if (fd < 0) return fail(EBADF);
    const auto size = msg::sealed_size(fd);
    if (!size || *size > kMaxBodySize || *size == 0) {
        ::close(fd);
        if (!size) return fail(size.error());
        if (*size > kMaxBodySize) return std::unexpected(BodyRead::too_large());
        return {};
    }
    void* mapped = mmap(nullptr, *size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return fail(errno);
    call.body_view = {static_cast<const std::uint8_t*>(mapped), *size};
    call.body_owner = std::shared_ptr<void>(mapped, [length = *size](void* p) { munmap(p, length); });
    return {};
}

}  // namespace

void on_call_message(CallContext& calls, WebKitUserMessage* message) {
    GVariant* params = webkit_user_message_get_parameters(message);
    const char* key = nullptr;
    const char* address = nullptr;
    const char* origin = nullptr;
    const char* path = nullptr;
    const char* options = nullptr;
    if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(sssmsms)"))) {
        g_variant_get(params, "(&s&s&sm&sm&s)", &key, &address, &origin, &path, &options);
    }
    if (key == nullptr || calls.invoke_key != key) {
        log_wrong_key(calls.invoke_key, key);
        return reply_to_message(message, msg::kRefused, "");
    }
    const bool local = std::string_view(origin) == kPageOrigin;
    auto admitted = admit_call(calls, address, local, true, [path, options](const char* name) {
        return std::string_view(name) == "path" ? path : options;
    });
    if (!admitted) return reply_error_to_message(message, admitted.error());
    if (auto body = take_file_body(message, admitted->call); !body) {
        return reply_error_to_message(message, body.error());
    }
    auto held = std::make_shared<GObjectPtr<WebKitUserMessage>>(
        WEBKIT_USER_MESSAGE(g_object_ref(message)));
    calls.app->dispatch(admitted->command, std::move(admitted->call),
                        [held, calls = &calls](CallOutcome outcome) {
                            reply_to_message_on_main_loop(held, std::move(outcome), calls);
                        });
}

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
