#pragma once
// The one window with its web view, showing the compiled-in page.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "application.hpp"

typedef struct _GtkWindow GtkWindow;

namespace velorin::gtk {

struct WindowOptions {
    bool runtime_available = true;
    bool automation = false;
};

class MainWindow {
public:
    /// Creates the window and its web view and loads the start page.
    static std::expected<std::unique_ptr<MainWindow>, std::string> create(
        Application& app, const MainWindowSettings& settings, WindowOptions options);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    [[nodiscard]] GtkWindow* native() const;

    /// Called once the window has been destroyed.
    std::function<void()> on_closed;

    struct Impl;

private:
    explicit MainWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// Shows the notice of a missing web-view runtime and returns when the user closes it.
void show_missing_runtime_notice();

/// Hands an address to the system's default handler; false when nothing could open it.
bool open_with_default_handler(const std::string& uri);

}  // namespace velorin::gtk
