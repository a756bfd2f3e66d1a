// Runs in WebKit's web process: carries large byte bodies between the host and the page as
// sealed memory files passed with a message, instead of WebKit's 8 KiB-at-a-time reading of a
// scheme response and its copying of request bodies.

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "../core/call_error.hpp"
#include "bridge_messages.hpp"

namespace {

namespace msg = velorin::bridge_messages;
using velorin::ErrorKind;

// The descriptor the message carries, or -1; the caller closes it.
int message_fd(WebKitUserMessage* message) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) return -1;
    return g_unix_fd_list_get(fds, 0, nullptr);
}

// A file that JS functions of the bridge read from or write to through its small buffer, until
// the message that carries it is handled; the functions may outlive that, the file does not.
struct PageFile {
    int fd = -1;
    std::uint64_t size = 0;  // what may be read, or what is written so far
    std::uint64_t limit = 0;  // what may be written
    bool refused = false;     // a write was refused: the body is not whole

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The bridge's small buffer as bytes, or an empty span for anything else.
std::span<std::uint8_t> staging_bytes(JSCValue* staging) {
    if (staging == nullptr || !jsc_value_is_typed_array(staging) ||
        jsc_value_typed_array_get_type(staging) != JSC_TYPED_ARRAY_UINT8) {
        return {};
    }
    gsize length = 0;
    void* data = jsc_value_typed_array_get_data(staging, &length);
    return data == nullptr ? std::span<std::uint8_t>() : std::span(static_cast<std::uint8_t*>(data), length);
}

// read(staging, offset): fills the staging buffer from `offset` of the file; answers the count
// of bytes put there, or -1 once the file is gone or on failure.
double read_into_staging(JSCValue* staging, double offset, gpointer data) {
    auto* file = static_cast<PageFile*>(data);
    const auto to = staging_bytes(staging);
    if (file->fd < 0 || to.empty() || !(offset >= 0) || offset >= static_cast<double>(file->size)) {
        return -1;
    }
    const auto at = static_cast<std::uint64_t>(offset);
    const std::size_t n = std::min<std::uint64_t>(to.size(), file->size - at);
    return msg::read_file_into(file->fd, to.data(), n, at) ? static_cast<double>(n) : -1;
}

// write(staging, count): appends the first `count` bytes of the staging buffer to the file;
// false once the file is gone, past its announced size, or on failure.
gboolean write_from_staging(JSCValue* staging, double count, gpointer data) {
    auto* file = static_cast<PageFile*>(data);
    const auto from = staging_bytes(staging);
    if (file->fd < 0 || !(count >= 0) || count > static_cast<double>(from.size()) ||
        count > static_cast<double>(file->limit - file->size)) {
        file->refused = true;
        return FALSE;
    }
    const auto n = static_cast<std::size_t>(count);
    if (!msg::append_to_file(file->fd, from.data(), n)) {
        file->refused = true;
        return FALSE;
    }
    file->size += n;
    return TRUE;
}

JSCValue* file_function(JSCContext* context, PageFile* file, bool reading) {
    const auto free_file = [](gpointer p) {
        auto* f = static_cast<PageFile*>(p);
        f->close();
        delete f;
    };
    if (reading) {
        return jsc_value_new_function(context, nullptr, G_CALLBACK(read_into_staging), file, free_file,
                                      G_TYPE_DOUBLE, 2, JSC_TYPE_VALUE, G_TYPE_DOUBLE);
    }
    return jsc_value_new_function(context, nullptr, G_CALLBACK(write_from_staging), file, free_file,
                                  G_TYPE_BOOLEAN, 2, JSC_TYPE_VALUE, G_TYPE_DOUBLE);
}

JSCContext* main_frame_context(WebKitWebPage* page) {
    // The main frame's call is marked deprecated in this API version, with no replacement here.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return webkit_frame_get_js_context(frame);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), msg::kBytes) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) return TRUE;
    guint64 token = 0;
    g_variant_get(params, "(t)", &token);
    JSCContext* context = main_frame_context(page);
    // The bridge makes the page's buffer and fills it through read(); a file that cannot be
    // read is handed on as null, which fails the page's waiting call instead of answering it
    // with wrong bytes.
    auto* file = new PageFile;
    file->fd = message_fd(message);
    const auto size = file->fd < 0 ? std::expected<std::uint64_t, int>(std::unexpected(EBADF))
                                   : msg::sealed_size(file->fd);
    JSCValue* read = nullptr;
    if (size && *size <= msg::kMaxBodySize) {
        file->size = *size;
        read = file_function(context, file, true);
    } else {
        file->close();
        delete file;
        file = nullptr;
        read = jsc_value_new_null(context);
    }
    JSCValue* bridge = jsc_context_get_value(context, "__VELORIN_BRIDGE__");
    if (jsc_value_is_object(bridge)) {
        JSCValue* result = jsc_value_object_invoke_method(
            bridge, "deliverBytes", G_TYPE_DOUBLE, static_cast<double>(token), JSC_TYPE_VALUE, read,
            G_TYPE_DOUBLE, static_cast<double>(file ? file->size : 0), G_TYPE_NONE);
        if (result != nullptr) g_object_unref(result);
    }
    jsc_context_clear_exception(context);
    if (file != nullptr) file->close();
    g_object_unref(bridge);
    g_object_unref(read);
    g_object_unref(context);
    return TRUE;
}

// The page's answer function, held until the host replies.
void answer(JSCValue* done, std::uint32_t kind, const char* text) {
    JSCValue* result = jsc_value_function_call(done, G_TYPE_UINT, kind, G_TYPE_STRING, text,
                                               G_TYPE_NONE);
    if (result != nullptr) g_object_unref(result);
    jsc_context_clear_exception(jsc_value_get_context(done));
    g_object_unref(done);
}

// A failure of the extension itself, in the host's error form.
void answer_error(JSCValue* done, ErrorKind kind, const std::string& text) {
    answer(done, msg::kError, velorin::error_json({kind, text}).c_str());
}

void on_call_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* done = static_cast<JSCValue*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        guint32 kind = 0;
        const char* text = nullptr;
        g_variant_get(params, "(u&s)", &kind, &text);
        answer(done, kind, text);
    } else {
        // GLib's message would be in the process's language: the code says enough.
        const std::string text = error != nullptr
                                     ? "the call could not reach the host (GLib error " +
                                           std::to_string(error->code) + ")"
                                     : std::string("the call could not reach the host: no answer");
        answer_error(done,
                     g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? ErrorKind::cancelled
                                                                              : ErrorKind::io,
                     text);
    }
    if (reply != nullptr) g_object_unref(reply);
    g_clear_error(&error);
}

// The text of a string argument; none for anything else, for a text with a NUL in it (which a
// fetch header cannot carry and which would cut the C string short) or one that is not UTF-8.
std::optional<std::string> text_of(JSCValue* value) {
    if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::optional<std::string> text;
    if (size == 0) {
        text.emplace();
    } else if (std::memchr(data, '\0', size) == nullptr && g_utf8_validate(data, static_cast<gssize>(size), nullptr)) {
        text.emplace(data, size);
    }
    g_bytes_unref(bytes);
    return text;
}

// (key, address, path, options, size, fill, done): path and options are strings or absent;
// fill(write) hands the body's `size` bytes over through write(); done(kind, text) gets the
// host's reply. The bridge calls it; a page that calls it itself is checked by the host as any
// other call.
void send_bytes(GPtrArray* args, gpointer data) {
    auto* page = static_cast<WebKitWebPage*>(data);
    auto arg = [args](guint i) -> JSCValue* {
        return i < args->len ? static_cast<JSCValue*>(g_ptr_array_index(args, i)) : nullptr;
    };
    JSCValue* done = arg(6);
    if (done == nullptr || !jsc_value_is_function(done)) return;
    done = JSC_VALUE(g_object_ref(done));
    JSCValue* fill = arg(5);
    const auto key = text_of(arg(0));
    const auto address = text_of(arg(1));
    const auto path = text_of(arg(2));
    const auto options = text_of(arg(3));
    const auto absent = [&arg](guint i) {
        return arg(i) == nullptr || jsc_value_is_null(arg(i)) || jsc_value_is_undefined(arg(i));
    };
    if (!key || !address || (!path && !absent(2)) || (!options && !absent(3)) || arg(4) == nullptr ||
        !jsc_value_is_number(arg(4)) || fill == nullptr || !jsc_value_is_function(fill)) {
        answer_error(done, ErrorKind::invalid_argument, "invalid arguments for a call with bytes");
        return;
    }
    // Checked before any byte is copied, as the scheme checks a body's declared length.
    const double size = jsc_value_to_double(arg(4));
    if (!(size >= 0) || size > static_cast<double>(msg::kMaxBodySize)) {
        answer_error(done, ErrorKind::too_large, "the call's body is larger than 1 GiB");
        return;
    }
    const auto made = msg::new_memory_file();
    if (!made) {
        const auto error =
            velorin::fail_errno(made.error(), "the call's body could not be handed to the host: ");
        answer(done, msg::kError, velorin::error_json(error.error()).c_str());
        return;
    }
    JSCContext* context = jsc_value_get_context(fill);
    auto* file = new PageFile;
    file->fd = *made;
    file->limit = static_cast<std::uint64_t>(size);
    JSCValue* write = file_function(context, file, false);
    JSCValue* filled = jsc_value_function_call(fill, JSC_TYPE_VALUE, write, G_TYPE_NONE);
    if (filled != nullptr) g_object_unref(filled);
    const bool threw = jsc_context_get_exception(context) != nullptr;
    jsc_context_clear_exception(context);
    int fd = -1;
    if (file->size == file->limit && !file->refused && !threw && msg::seal_file(file->fd)) {
        std::swap(fd, file->fd);
    }
    file->close();
    g_object_unref(write);
    if (fd < 0) {
        answer_error(done, ErrorKind::io, "the call's body could not be handed to the host");
        return;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor

    // The origin of the page that calls: the host grants its commands to its own page only.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const char* uri = webkit_frame_get_uri(webkit_web_page_get_main_frame(page));
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::string origin = "null";
    if (GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr) {
        if (g_uri_get_host(parsed) != nullptr) {
            origin = std::string(g_uri_get_scheme(parsed)) + "://" + g_uri_get_host(parsed);
            if (g_uri_get_port(parsed) != -1) origin += ":" + std::to_string(g_uri_get_port(parsed));
        }
        g_uri_unref(parsed);
    }
    GVariant* params = g_variant_new("(sssmsms)", key->c_str(), address->c_str(), origin.c_str(),
                                     path ? path->c_str() : nullptr,
                                     options ? options->c_str() : nullptr);
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new_with_fd_list(msg::kCall, params, fds), nullptr,
        on_call_reply, done);
    g_object_unref(fds);
}

// Only the main frame's page world gets the function: the bridge runs there alone.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* function = jsc_value_new_function_variadic(
        context, msg::kSendFunction, G_CALLBACK(send_bytes), page, nullptr, G_TYPE_NONE);
    jsc_context_set_value(context, msg::kSendFunction, function);
    g_object_unref(function);
    g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
    // Tells the host that large answers can come this way for this page.
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(msg::kReady, nullptr),
                                         nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
