#pragma once
// The desktop behind the services: GIO's default handler and GTK's dialogs.

#include <gtk/gtk.h>

#include <memory>

#include "desktop.hpp"

namespace velorin::gtk {

class GtkDesktop final : public Desktop {
public:
    /// Dialogs are shown over this window once it exists.
    void set_parent(GtkWindow* parent) { parent_ = parent; }

    void open_uri(const std::string& uri, const std::optional<std::string>& program,
                  OpenDone done) override;
    void reveal(const std::vector<std::string>& paths, OpenDone done) override;
    void pick(const FileDialogOptions& options, PathsDone done) override;
    void message(const MessageOptions& options, ButtonDone done) override;

private:
    GtkWindow* parent_ = nullptr;
};

}  // namespace velorin::gtk
