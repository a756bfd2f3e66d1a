// Runs in WebKit's web process: hands large byte answers of the host to the page as one
// ArrayBuffer, instead of WebKit's 8 KiB-at-a-time reading of a scheme response.

#include <webkit2/webkit-web-extension.h>

#include <cstring>

namespace {

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "velorin-bytes") != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tay)"))) return TRUE;
    guint64 token = 0;
    GVariant* data = nullptr;
    g_variant_get(params, "(t@ay)", &token, &data);
    gsize size = 0;
    const void* bytes = g_variant_get_fixed_array(data, &size, 1);

    // The main frame's call is marked deprecated in this API version, with no replacement here.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    JSCContext* context = webkit_frame_get_js_context(frame);
    // The buffer is made by the engine itself (outside memory cannot back an ArrayBuffer here)
    // and filled with one copy.
    JSCValue* buffer = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    gsize length = 0;
    void* target = jsc_value_typed_array_get_data(buffer, &length);
    if (target != nullptr && length == size && size != 0) std::memcpy(target, bytes, size);
    g_variant_unref(data);
    JSCValue* array_buffer = jsc_value_typed_array_get_buffer(buffer);
    g_object_unref(buffer);
    buffer = array_buffer;
    JSCValue* bridge = jsc_context_get_value(context, "__VELORIN_BRIDGE__");
    if (jsc_value_is_object(bridge)) {
        JSCValue* result = jsc_value_object_invoke_method(
            bridge, "deliverBytes", G_TYPE_DOUBLE, static_cast<double>(token), JSC_TYPE_VALUE,
            buffer, G_TYPE_NONE);
        if (result != nullptr) g_object_unref(result);
    }
    g_object_unref(bridge);
    g_object_unref(buffer);
    g_object_unref(context);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
    // Tells the host that large answers can come this way for this page.
    webkit_web_page_send_message_to_view(page, webkit_user_message_new("velorin-ready", nullptr),
                                         nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
