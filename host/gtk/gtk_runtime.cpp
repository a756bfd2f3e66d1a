#include "gtk_runtime.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "gobject_ptr.hpp"
#include "main_loop.hpp"
#include "main_window.hpp"
#include "renderer_choice.hpp"
#include "run.hpp"
#include "event_service.hpp"
#include "updater_service.hpp"
#include "window_service.hpp"

namespace velorin::gtk {

bool webview_runtime_available() {
    const char* configured = g_getenv("WEBKIT_EXEC_PATH");
    const std::string folder =
        configured != nullptr && *configured != '\0' ? configured : VELORIN_WEBKIT_HELPER_DIR;
    for (const char* helper : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
        const std::string path = folder + "/" + helper;
        if (access(path.c_str(), X_OK) != 0) return false;
    }
    return true;
}

namespace {

// Waits for the program that asked for this restart to have ended: until then it still holds
// the data folder, and its window is no longer there to be shown.
void wait_for_restarting_parent() {
    const char* from = g_getenv(kRestartedFromVariable);
    if (from == nullptr) return;
    const pid_t parent = static_cast<pid_t>(g_ascii_strtoll(from, nullptr, 10));
    g_unsetenv(kRestartedFromVariable);
    for (int waited_ms = 0; parent > 1 && waited_ms < 10000; waited_ms += 50) {
        if (kill(parent, 0) != 0 && errno == ESRCH) return;
        g_usleep(50 * 1000);
    }
}

// The lock of the data folder, held for the life of the process (never with a window).
bool hold_data_folder_lock(const std::string& dir) {
    g_mkdir_with_parents(dir.c_str(), 0700);
    const int fd = open((dir + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A folder that takes no new file is told of on its own; nothing can be saved there anyway.
    if (fd < 0) return true;
    for (int waited_ms = 0; waited_ms <= 3000; waited_ms += 100) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return true;
        g_usleep(100 * 1000);
    }
    close(fd);
    return false;
}

void show_already_running_notice() {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "Velorin est déjà ouvert.");
    gtk_window_set_title(GTK_WINDOW(dialog), "Velorin : déjà ouvert");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                             "Utilisez la fenêtre déjà ouverte.");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

class GtkRuntime final : public Runtime {
public:
    explicit GtkRuntime(RuntimeOptions options) : options_(options) {}

    std::expected<void, std::string> create() override {
        g_set_prgname("velorin");
        g_set_application_name("Velorin");
        // Read by WebKit when the first web view is made, and by its processes, which inherit
        // it: on a machine without a GPU its DMA-BUF renderer showed the page's first picture
        // 1.5 s late and redrew slowly, where its older path draws at once.
        if (dmabuf_renderer_should_be_off(g_getenv(kDmabufRendererVariable), "/dev/dri")) {
            g_setenv(kDmabufRendererVariable, "1", FALSE);
        }
        if (!gtk_init_check(nullptr, nullptr)) {
            return std::unexpected("failed to initialise GTK: cannot open the display");
        }
        // Decided once: WebKit ends the whole process when its helpers are missing, so the
        // check must come before the first web view.
        runtime_available_ = webview_runtime_available();
        return {};
    }

    LoopOutcome run_event_loop(Application& app) override {
        app_ = &app;
        // One program per data folder: two web views on one storage lose each other's saves.
        // A second start shows the running window and ends.
        if (another_program_has_the_data_folder()) return std::move(outcome_);
        app.on_exit_requested = [] {
            g_idle_add(
                [](gpointer) -> gboolean {
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        };
        g_idle_add(&GtkRuntime::on_ready, this);
        // Asked to end by the system (log-out, kill, Ctrl+C): the same road as closing the window.
        std::vector<guint> signal_sources;
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            signal_sources.push_back(g_unix_signal_add(signal, &GtkRuntime::on_end_signal, this));
        }
        gtk_main();
        for (const guint source : signal_sources) g_source_remove(source);
        window_.reset();
        return std::move(outcome_);
    }

private:
    bool another_program_has_the_data_folder() {
        wait_for_restarting_parent();
        const char* base = g_get_user_data_dir();
        // A relative folder stops the start when the window is made.
        if (!g_path_is_absolute(base)) return false;
        const std::string dir = std::string(base) + "/" + app_->context().configuration.identifier;
        // The session bus finds the running program and asks it to show itself; the name is
        // the data folder's, since each folder may have its program.
        GCharPtr digest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, dir.c_str(), -1));
        const std::string id = app_->context().configuration.identifier + ".d" +
                               std::string(digest.get()).substr(0, 16);
        if (g_application_id_is_valid(id.c_str())) {
            unique_.reset(g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
            GError* raw = nullptr;
            const bool registered = g_application_register(unique_.get(), nullptr, &raw);
            GErrorPtr error(raw);
            if (registered && g_application_get_is_remote(unique_.get())) {
                g_application_activate(unique_.get());
                if (GDBusConnection* bus = g_application_get_dbus_connection(unique_.get())) {
                    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
                }
                return true;
            }
            if (registered) {
                g_signal_connect(unique_.get(), "activate", G_CALLBACK(&GtkRuntime::on_activated), this);
            } else {
                unique_.reset();
            }
        }
        // Without a bus (or beside a program started without one) the folder's lock decides.
        if (hold_data_folder_lock(dir)) return false;
        show_already_running_notice();
        return true;
    }

    static void on_activated(GApplication*, gpointer self_ptr) {
        auto* self = static_cast<GtkRuntime*>(self_ptr);
        if (self->window_ && self->window_->native() != nullptr) gtk_window_present(self->window_->native());
    }

    static gboolean on_end_signal(gpointer self_ptr) {
        auto* self = static_cast<GtkRuntime*>(self_ptr);
        if (self->window_ && self->window_->native() != nullptr) {
            gtk_widget_destroy(GTK_WIDGET(self->window_->native()));
        } else {
            gtk_main_quit();
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_ready(gpointer self_ptr) {
        auto* self = static_cast<GtkRuntime*>(self_ptr);
        auto window = MainWindow::create(*self->app_, self->app_->context().configuration.windows.front(),
                                         {self->runtime_available_, self->options_.automation});
        if (!window) {
            self->outcome_.setup = std::unexpected(window.error());
            gtk_main_quit();
        } else {
            self->window_ = std::move(*window);
            attach_window_services(*self->app_, self->window_->native());
            self->connect_channels();
            if (self->options_.desktop) self->options_.desktop->set_parent(self->window_->native());
            self->window_->on_closed = [] { gtk_main_quit(); };
        }
        return G_SOURCE_REMOVE;
    }

    // Channel messages come from worker threads; the page is reached on the main loop.
    void connect_channels() {
        auto* updater = dynamic_cast<UpdaterService*>(app_->native_services().find("updater"));
        auto* events = dynamic_cast<EventService*>(app_->core_services().find("event"));
        if (updater == nullptr || events == nullptr) return;
        updater->set_channel_sink([events](std::uint64_t callback, const nlohmann::json& data) {
            queue_on_main_loop([events, callback, data] { events->send_to_callback(callback, data); });
        });
    }

    RuntimeOptions options_;
    GObjectPtr<GApplication> unique_;
    bool runtime_available_ = false;
    Application* app_ = nullptr;
    std::unique_ptr<MainWindow> window_;
    LoopOutcome outcome_;
};

}  // namespace

std::unique_ptr<Runtime> make_gtk_runtime(RuntimeOptions options) {
    return std::make_unique<GtkRuntime>(options);
}

}  // namespace velorin::gtk
