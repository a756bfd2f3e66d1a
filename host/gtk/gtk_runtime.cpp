#include "gtk_runtime.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include "main_window.hpp"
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

class GtkRuntime final : public Runtime {
public:
    explicit GtkRuntime(RuntimeOptions options) : options_(options) {}

    std::expected<void, std::string> create() override {
        g_set_prgname("velorin");
        g_set_application_name("Velorin");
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
        app.on_exit_requested = [] {
            g_idle_add(
                [](gpointer) -> gboolean {
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        };
        g_idle_add(&GtkRuntime::on_ready, this);
        gtk_main();
        window_.reset();
        return std::move(outcome_);
    }

private:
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
            struct Message {
                EventService* events;
                std::uint64_t callback;
                nlohmann::json data;
            };
            g_main_context_invoke(
                nullptr,
                [](gpointer p) -> gboolean {
                    std::unique_ptr<Message> m(static_cast<Message*>(p));
                    m->events->send_to_callback(m->callback, m->data);
                    return G_SOURCE_REMOVE;
                },
                new Message{events, callback, data});
        });
    }

    RuntimeOptions options_;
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
