/*
 * Builds the one main window. It checks the per-user data and cache folders and shows a native
 * notice when WebKit's runtime is missing. Otherwise it creates a web view with its own data
 * manager, extension folder, schemes, injected scripts and handlers, then loads the start page.
 * Navigation stays on the page origin, and new-window requests go to the system's default handler.
 * Impl holds the state the handlers share: the call context whose message_view the extension's
 * ready message sets and a process loss clears, the event sink that runs dispatch scripts in the
 * page, and the drag and download handlers.
 */
#include "main_window.hpp"

#include <gtk/gtk.h>
#include <glib/gstdio.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>

#include "bridge_messages.hpp"
#include "call_error.hpp"
#include "downloads.hpp"
#include "event_service.hpp"
#include "gobject_ptr.hpp"
#include "invoke_key.hpp"
#include "native_names.hpp"
#include "schemes.hpp"

namespace velorin {
namespace generated {
std::span<const std::string_view> bridge_scripts();
}

namespace gtk {

namespace {

// The web view's runtime here is WebKitGTK 4.1; Debian ships it as this package.
constexpr const char* kRuntimeDownloadUrl = "https://webkitgtk.org/";
constexpr const char* kRuntimePackage = "libwebkit2gtk-4.1-0";

bool has_scheme(std::string_view uri, std::initializer_list<std::string_view> schemes) {
    for (std::string_view scheme : schemes) {
        if (uri.size() > scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) {
            return true;
        }
    }
    return false;
}

bool is_external_address(std::string_view uri) {
    return has_scheme(uri, {"http:", "https:", "mailto:", "tel:"});
}

// The page origin, and the page's own blob addresses for downloads.
bool is_page_address(std::string_view uri) {
    // The trailing slash keeps an origin that only begins with the same text, such as one with a
    // longer host, from passing.
    const std::string origin = std::string(kPageOrigin) + "/";
    // A blob address carries its creating origin after "blob:", so the page's own blobs begin with
    // this.
    const std::string blob = "blob:" + origin;
    return uri.starts_with(origin) || uri.starts_with(blob);
}

// The result is absolute only when the base is, which create checks before using it.
std::string data_folder_in(const char* base, const std::string& identifier) {
    return std::string(base) + "/" + identifier;
}

// Whether a file can be made in the folder: the mode bits say nothing for root, or on a
// read-only mount or an immutable folder.
bool folder_takes_new_files(const std::string& dir) {
    // g_mkstemp replaces the six X's in place, so probe must be a writable buffer; the file is
    // made and removed at once.
    std::string probe = dir + "/.velorin-probe-XXXXXX";
    const int fd = g_mkstemp(probe.data());
    // Any failure, a missing folder included, counts as a folder that refuses writes.
    if (fd < 0) return false;
    close(fd);
    g_unlink(probe.c_str());
    return true;
}

// The web view keeps the page's storage only in memory when its folder refuses writes, and
// drops it soon after: presets and folders would vanish without a word.
void tell_settings_cannot_be_kept(GtkWindow* parent, const std::string& dir) {
    // Not modal: the warning stays up beside the window and destroys itself on any response, or
    // with its parent.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK,
        "Vos réglages ne pourront pas être conservés.");
    gtk_window_set_title(GTK_WINDOW(dialog), "Velorin : réglages non conservés");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "Le dossier de données de Velorin (%s) refuse l'écriture : les tampons enregistrés et "
        "les dossiers choisis seront perdus à la fermeture du programme.",
        dir.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

}  // namespace

bool open_with_default_handler(const std::string& uri) {
    GError* raw = nullptr;
    // No launch context is given; the error is wrapped at once so it is freed on every path, and
    // it is logged only when the launch failed.
    const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    GErrorPtr error(raw);
    if (!ok && error) g_printerr("could not open %s: %s\n", uri.c_str(), error->message);
    return ok;
}

void show_missing_runtime_notice() {
    // No parent and no primary text here: the markup set below becomes the whole message.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, nullptr);
    gtk_window_set_title(GTK_WINDOW(dialog), "Erreur");
    // GTK 3 message dialogs draw no icon of their own: the error sign is set explicitly. The
    // call is deprecated for newer designs, with nothing else that puts an image beside the text.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show(icon);
    // The escaped printf keeps the substituted package name and address from being read as markup.
    GCharPtr markup(g_markup_printf_escaped(
        "Le moteur d'affichage WebKitGTK 4.1 est introuvable.\n\n"
        "Vérifiez qu'il est installé (paquet Debian %s) ou téléchargez-le depuis "
        "<a href=\"%s\">%s</a>\n\n"
        "Il est peut-être installé ailleurs, mais il n'est pas disponible pour ce compte.",
        kRuntimePackage, kRuntimeDownloadUrl, kRuntimeDownloadUrl));
    gtk_message_dialog_set_markup(GTK_MESSAGE_DIALOG(dialog), markup.get());
    // The link opens with the default handler while the notice stays open.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    // Every label in the message area gets the handler; returning TRUE keeps GTK from opening the
    // link by itself.
    for (GList* item = children; item != nullptr; item = item->next) {
        if (GTK_IS_LABEL(item->data)) {
            g_signal_connect(item->data, "activate-link",
                             G_CALLBACK(+[](GtkLabel*, const gchar* uri, gpointer) -> gboolean {
                                 open_with_default_handler(uri);
                                 return TRUE;
                             }),
                             nullptr);
        }
    }
    g_list_free(children);
    // Blocks in a nested loop until the user answers, so create returns its error only after the
    // notice is closed.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// Files dragged in from another program: the host takes the drag from the web view, so the page
// only learns of it through the four window notices.
class DropHandler {
public:
    // The weak pointer sets view_ to null when the widget is finalized, which the destructor
    // checks; each handler gets this as data so one call can disconnect them all.
    DropHandler(GtkWidget* view, EventService* events, std::function<void(const std::vector<std::string>&)> grant)
        : view_(view), events_(events), grant_(std::move(grant)) {
        g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
        g_signal_connect(view, "drag-motion", G_CALLBACK(&DropHandler::on_motion), this);
        g_signal_connect(view, "drag-leave", G_CALLBACK(&DropHandler::on_leave), this);
        g_signal_connect(view, "drag-drop", G_CALLBACK(&DropHandler::on_drop), this);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(&DropHandler::on_data), this);
    }
    ~DropHandler() {
        // The delayed leave holds this as data, so its timeout must go before the object does.
        if (pending_leave_ != 0) g_source_remove(pending_leave_);
        if (view_ == nullptr) return;  // gone with its window
        g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
        g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    }

private:
    static GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

    // Only drags from another program that carry file addresses are ours.
    static bool is_file_drag(GdkDragContext* context) {
        // A source widget in this program means the drag started inside it, such as within the
        // page, and WebKit handles it as usual.
        if (gtk_drag_get_source_widget(context) != nullptr) return false;
        for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
            if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
        }
        return false;
    }

    // Turns widget coordinates into device pixels: at scale factor 2, a point at (100, 40) is
    // reported as (200, 80).
    nlohmann::json position(int x, int y) const {
        const int scale = gtk_widget_get_scale_factor(view_);
        return {{"x", x * scale}, {"y", y * scale}};
    }

    // Without an event service the notices are dropped, but drops are still accepted and granted.
    void emit(const char* event, nlohmann::json payload) {
        if (events_ != nullptr) events_->emit_window_event(event, payload);
    }

    void cancel_pending_leave() {
        if (pending_leave_ != 0) {
            g_source_remove(pending_leave_);
            pending_leave_ = 0;
        }
    }

    static gboolean on_motion(GtkWidget*, GdkDragContext* context, int x, int y, guint time,
                              gpointer self_ptr) {
        auto* self = static_cast<DropHandler*>(self_ptr);
        // FALSE passes other drags on to the web view's own handlers.
        if (!is_file_drag(context)) return FALSE;
        self->cancel_pending_leave();
        // The first motion only records the point and asks for the data; the enter notice goes out
        // from on_data once paths arrive, and over notices wait until then.
        if (!self->inside_) {
            self->inside_ = true;
            self->x_ = x;
            self->y_ = y;
            self->dropping_ = false;
            gtk_drag_get_data(self->view_, context, uri_list(), time);  // enter comes with paths
        } else if (self->entered_) {
            self->emit(drag_events::kOver, {{"position", self->position(x, y)}});
        }
        // Each motion reports that a drop here would copy.
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self_ptr) {
        auto* self = static_cast<DropHandler*>(self_ptr);
        // Leaves of drags never taken in, or of other kinds of drag, go on to WebKit.
        if (!self->inside_ || !is_file_drag(context)) return;
        // Keeps the web view's own leave handler from seeing this drag.
        g_signal_stop_emission_by_name(widget, "drag-leave");
        // GTK sends a leave right before a drop: only a leave without a drop is a leave.
        self->cancel_pending_leave();
        // A 100 ms grace period: a drop that follows cancels it, so only a real leave reaches the
        // page, and only after an enter was sent.
        self->pending_leave_ = g_timeout_add(
            100,
            [](gpointer p) -> gboolean {
                auto* me = static_cast<DropHandler*>(p);
                me->pending_leave_ = 0;
                if (me->entered_) me->emit(drag_events::kLeave, nullptr);
                // Back to the idle state, so the next motion starts a new enter.
                me->inside_ = me->entered_ = false;
                return G_SOURCE_REMOVE;
            },
            self);
    }

    static gboolean on_drop(GtkWidget*, GdkDragContext* context, int x, int y, guint time,
                            gpointer self_ptr) {
        auto* self = static_cast<DropHandler*>(self_ptr);
        if (!is_file_drag(context)) return FALSE;
        self->cancel_pending_leave();
        // Set again so that on_data still accepts the data if a leave timeout already cleared the
        // state.
        self->inside_ = true;
        self->dropping_ = true;
        self->x_ = x;
        self->y_ = y;
        // The paths come later in on_data, where dropping_ picks the drop branch.
        gtk_drag_get_data(self->view_, context, uri_list(), time);
        return TRUE;
    }

    static void on_data(GtkWidget* widget, GdkDragContext* context, int, int,
                        GtkSelectionData* data, guint, guint time, gpointer self_ptr) {
        auto* self = static_cast<DropHandler*>(self_ptr);
        // Data for a drag this object is not tracking, or of another kind, goes on to WebKit.
        if (!self->inside_ || !is_file_drag(context)) return;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        // Native paths for the grants; the page gets each in the text form it can hand back.
        std::vector<std::string> paths;
        nlohmann::json shown = nlohmann::json::array();
        gchar** uris = gtk_selection_data_get_uris(data);
        // uris may be null; addresses that are not local files and names that cannot be encoded
        // are skipped, so paths and shown keep the same length and order.
        for (gchar** uri = uris; uris != nullptr && *uri != nullptr; ++uri) {
            GCharPtr path{g_filename_from_uri(*uri, nullptr, nullptr)};
            if (!path) continue;
            auto text = encode_native_name(path.get());
            if (!text) {
                g_printerr("a dropped file is left out: %s\n", text.error().c_str());
                continue;
            }
            paths.emplace_back(path.get());
            shown.push_back(std::move(*text));
        }
        g_strfreev(uris);
        // The point saved at enter or drop is reported, not this signal's own coordinates.
        const nlohmann::json where = self->position(self->x_, self->y_);
        if (self->dropping_) {
            // The file service may reach the dropped paths before the page hears of them.
            if (self->grant_) self->grant_(paths);
            self->emit(drag_events::kDrop, {{"paths", shown}, {"position", where}});
            // Reports success without deleting the source; all three flags reset so the next drag
            // starts afresh.
            gtk_drag_finish(context, TRUE, FALSE, time);
            self->inside_ = self->entered_ = self->dropping_ = false;
        } else if (!self->entered_) {
            self->entered_ = true;
            self->emit(drag_events::kEnter, {{"paths", shown}, {"position", where}});
        }
    }

    GtkWidget* view_;
    EventService* events_;
    std::function<void(const std::vector<std::string>&)> grant_;
    // inside_: a file drag is over the view; entered_: the page has had its enter notice;
    // dropping_: the pending data request is for a drop.
    bool inside_ = false;
    bool entered_ = false;
    bool dropping_ = false;
    // The point saved when the data was requested, reported once the paths arrive.
    int x_ = 0;
    int y_ = 0;
    // Id of the delayed leave timeout, or 0 when none is pending.
    guint pending_leave_ = 0;
};

// State shared by the window's signal handlers, which each get a raw pointer to it; it lives as
// long as its MainWindow.
struct MainWindow::Impl {
    Application* app = nullptr;
    WindowOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitWebContext> context;
    CallContext calls;
    std::unique_ptr<DropHandler> drops;
    std::unique_ptr<DownloadHandler> downloads;
    EventService* events = nullptr;

    // Kept for reloading the page after a web-process loss.
    std::string start_uri;
    // Monotonic time of the last reload after a loss, in microseconds; 0 before any.
    gint64 last_recovery = 0;

    ~Impl() {
        // The sink captured a raw pointer to this Impl, so it is cleared before the Impl goes.
        if (events != nullptr) events->set_sink(nullptr);
    }

    // A web process that is gone (a crash, or out of memory) leaves the window with its last
    // picture and nothing that answers: the page is loaded again and says so. A second loss
    // soon after is told natively instead of loading again and again.
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A termination asked for through the API is not a loss.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        self->calls.message_view = nullptr;  // the new process's extension says when it is ready
        const gint64 now = g_get_monotonic_time();
        // Two losses within 30 s: after a reload at t=10 s, a loss at t=25 s shows the dialog and
        // keeps last_recovery at 10 s, so a loss at t=45 s reloads again.
        if (self->last_recovery != 0 && now - self->last_recovery < 30 * G_USEC_PER_SEC) {
            self->tell_page_keeps_stopping();
            return;
        }
        self->last_recovery = now;
        // The fragment lets the reloaded page tell that it follows a loss.
        webkit_web_view_load_uri(view, (self->start_uri + "#apres-incident").c_str());
    }

    void tell_page_keeps_stopping() {
        GtkWidget* dialog = gtk_message_dialog_new(
            GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
            "La page de Velorin s'est arrêtée deux fois de suite.");
        gtk_window_set_title(GTK_WINDOW(dialog), "Velorin : page arrêtée");
        gtk_message_dialog_format_secondary_text(
            GTK_MESSAGE_DIALOG(dialog),
            "Fermez Velorin et ouvrez-le de nouveau. Les pièces déjà écrites dans le dossier de "
            "destination sont intactes.");
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(dialog);
    }

    // Events and channel messages reach the page through the bridge's dispatcher.
    void send_to_page(std::uint64_t callback, const nlohmann::json& data) {
        // The callback id and the dumped JSON are spliced into one call of the bridge's
        // dispatcher.
        const std::string script = "window.__VELORIN_BRIDGE__.dispatch(" + std::to_string(callback) +
                                   ", " + data.dump() + ")";
        // No callback is given, so the script's result and any error are dropped.
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        // Responses keep WebKit's default handling.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A request with no address becomes empty text, which fails both tests below and is
        // ignored.
        const std::string address = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Never a second window: web and mail addresses go to the user's default handler.
            if (is_external_address(address)) open_with_default_handler(address);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Inside the view only the page origin and its blobs load; any other address, external or
        // not, is ignored and not opened.
        if (is_page_address(address)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
        // Reached only when a request bypassed the policy check; it opens nothing here either.
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_external_address(uri)) open_with_default_handler(uri);
        // Returning null creates no view.
        return nullptr;
    }

    // Injection order: bridge scripts with this run's invoke key put in, then each native
    // service's scripts, then the page API scripts when the global API is configured; all run at
    // document start in the top frame.
    void install_scripts(WebKitUserContentManager* content) {
        std::vector<std::string> scripts;
        for (std::string_view bridge : generated::bridge_scripts()) {
            std::string text(bridge);
            const std::string placeholder = "@VELORIN_INVOKE_KEY@";
            // Only the first placeholder in each script is replaced.
            if (const auto at = text.find(placeholder); at != std::string::npos) {
                text.replace(at, placeholder.size(), calls.invoke_key);
            }
            scripts.push_back(std::move(text));
        }
        for (const auto& service : app->native_services().items()) {
            for (std::string& script : service->page_scripts()) scripts.push_back(std::move(script));
        }
        if (app->context().configuration.with_global_api) {
            for (std::string_view script : app->context().page_api_scripts) {
                scripts.emplace_back(script);
            }
        }
        for (const std::string& source : scripts) {
            WebKitUserScript* script = webkit_user_script_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            // The content manager keeps the script, so the local reference is dropped.
            webkit_user_script_unref(script);
        }
    }

    void set_icon(const WindowIcon& icon) {
        // An empty icon leaves the window's default.
        if (icon.pixels.empty()) return;
        GBytesPtr bytes(g_bytes_new_static(icon.pixels.data(), icon.pixels.size()));
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
            bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
    }
};

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkWindow* MainWindow::native() const { return GTK_WINDOW(impl_->window); }

MainWindow::~MainWindow() {
    if (impl_ && impl_->window != nullptr) {
        // The window's destroy handler was connected with this object: once gone, the closing
        // it reports is no longer news (the loop has ended).
        g_signal_handlers_disconnect_matched(impl_->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                             nullptr, this);
        // Destroying the window takes the web view with it, before impl_ and the handlers' state
        // are freed.
        gtk_widget_destroy(impl_->window);
    }
}

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(
    Application& app, const MainWindowSettings& settings, WindowOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->app = &app;
    impl->options = options;
    impl->calls.app = &app;
    // A fresh invoke key for each window; it is put into the bridge scripts and checked on every
    // call.
    impl->calls.invoke_key = generate_invoke_key();
    const std::string& identifier = app.context().configuration.identifier;

    // 1. The web view keeps the page's storage in the per-user data folder. A relative one
    //    (no home, no XDG folders) would land in whatever folder the program was started from.
    const std::string data_dir = data_folder_in(g_get_user_data_dir(), identifier);
    const std::string cache_dir = data_folder_in(g_get_user_cache_dir(), identifier);
    for (const std::string* dir : {&data_dir, &cache_dir}) {
        if (!g_path_is_absolute(dir->c_str())) {
            return std::unexpected("the web view's data folder " + *dir +
                                   " is not an absolute path: set HOME or XDG_DATA_HOME and "
                                   "XDG_CACHE_HOME");
        }
    }
    // Only the data folder is created here, readable by its owner alone.
    if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0) {
        return std::unexpected("could not create the web view's data folder " + data_dir + ": " +
                               errno_text(errno));
    }

    // 2-3. Without the runtime there is only the notice.
    if (!options.runtime_available) {
        show_missing_runtime_notice();
        return std::unexpected(std::string(
            "Could not find the webview runtime, make sure it is installed"));
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    impl->window = window;
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width),
                                static_cast<int>(settings.height));
    // Hints are set only when a minimum was given; a missing side becomes 0.
    if (settings.min_width || settings.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(settings.min_width.value_or(0));
        hints.min_height = static_cast<int>(settings.min_height.value_or(0));
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), settings.closable);
    gtk_window_set_position(GTK_WINDOW(window),
                            settings.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    impl->set_icon(app.context().window_icon);

    // 4. The web view with its own data manager, schemes, scripts and handlers.
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(),
        nullptr));
    // A context of its own, so storage follows the folders checked above.
    impl->context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    // Our web-process extension: from the build tree when run there, else where it is installed.
    const char* extension_dir = g_file_test(VELORIN_EXTENSION_BUILD_DIR, G_FILE_TEST_IS_DIR)
                                    ? VELORIN_EXTENSION_BUILD_DIR
                                    : VELORIN_EXTENSION_INSTALL_DIR;
    webkit_web_context_set_web_extensions_directory(impl->context.get(), extension_dir);
    // Schemes are registered on the context before any view uses it; the call handler keeps a
    // pointer to impl->calls.
    register_schemes(impl->context.get(), app, impl->calls);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    impl->install_scripts(content);
    impl->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context.get(), "user-content-manager", content,
        "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    // The view holds the content manager from here, so the local reference is released.
    g_object_unref(content);
    if (options.automation) {
        // The driver matches the application name; its new-window request gets this view.
        webkit_web_context_set_automation_allowed(impl->context.get(), TRUE);
        g_signal_connect(
            impl->context.get(), "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "velorin");
                webkit_application_info_set_version(info, 2, 1, 2);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) {
                                     return static_cast<WebKitWebView*>(v);
                                 }),
                                 view);
            }),
            impl->view);
    }
    WebKitSettings* web_settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_enable_javascript(web_settings, !settings.javascript_disabled);
    // Scripts may never open windows by themselves; other new-window requests still reach
    // on_decide_policy.
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    if (settings.user_agent) webkit_settings_set_user_agent(web_settings, settings.user_agent->c_str());
    // impl.get() stays valid after impl moves into the MainWindow, because only the owning pointer
    // moves.
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl.get());
    g_signal_connect(impl->view, "create", G_CALLBACK(&Impl::on_create), impl.get());
    g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                     impl.get());
    g_signal_connect(impl->view, "user-message-received",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitUserMessage* message, gpointer data) -> gboolean {
                         auto* self = static_cast<Impl*>(data);
                         const char* name = webkit_user_message_get_name(message);
                         // Ready makes this view the receiver of byte messages, calls go to
                         // on_call_message, and any other name returns FALSE so other handlers may
                         // take it.
                         if (g_strcmp0(name, bridge_messages::kReady) == 0) {
                             self->calls.message_view = view;
                         } else if (g_strcmp0(name, bridge_messages::kCall) == 0) {
                             on_call_message(self->calls, message);
                         } else {
                             return FALSE;
                         }
                         return TRUE;
                     }),
                     impl.get());
    // The page (or the automation driver) asks the view to close: the window goes with it.
    g_signal_connect_swapped(impl->view, "close", G_CALLBACK(gtk_widget_destroy), window);

    // Null when there is no "event" service or it has another type; the event wiring below is then
    // skipped.
    impl->events = dynamic_cast<EventService*>(app.core_services().find("event"));
    if (impl->events != nullptr) {
        Impl* raw = impl.get();
        // The sink holds a raw pointer to Impl, cleared again in the destructor of Impl.
        impl->events->set_sink([raw](std::uint64_t callback, const nlohmann::json& data) {
            raw->send_to_page(callback, data);
        });
    }
    // A new document in the view has none of the old one's callbacks.
    g_signal_connect(impl->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         // Only the committed stage clears the listeners; the other load stages
                         // change nothing.
                         if (event == WEBKIT_LOAD_COMMITTED && self->events != nullptr) {
                             self->events->forget_listeners();
                         }
                     }),
                     impl.get());
    // Downloads are handled on the context whether or not drag and drop is enabled.
    impl->downloads = std::make_unique<DownloadHandler>(impl->context.get(), impl->events);
    if (settings.drag_drop_enabled) {
        // on_files_dropped is copied into the handler, so later changes to it do not reach drops.
        impl->drops = std::make_unique<DropHandler>(GTK_WIDGET(impl->view), impl->events,
                                                    app.on_files_dropped);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
    // The constructor is private, so make_unique cannot build it.
    auto self = std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
    // Connected with the MainWindow as data, which its destructor disconnects before destroying
    // the window; clearing window here makes that destructor skip it.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* me = static_cast<MainWindow*>(data);
                         me->impl_->window = nullptr;
                         if (me->on_closed) me->on_closed();
                     }),
                     self.get());

    // A url of "index.html" gives the page origin, a slash and "index.html".
    self->impl_->start_uri = std::string(kPageOrigin) + "/" + settings.url;
    // The page starts loading before the window is shown, and a hidden window still loads it.
    webkit_web_view_load_uri(self->impl_->view, self->impl_->start_uri.c_str());
    if (settings.visible) gtk_widget_show_all(window);
    // Probed after showing, so the warning can sit over the window; a hidden window leaves it
    // without a parent.
    if (!folder_takes_new_files(data_dir)) {
        tell_settings_cannot_be_kept(settings.visible ? GTK_WINDOW(window) : nullptr, data_dir);
    }
    return self;
}

}  // namespace gtk
}  // namespace velorin
