/*
 * Implements the desktop services on GTK: opening an address in its default handler or in a given
 * program, showing the folder that holds an item in the file manager, and the file and message
 * dialogs. Every operation answers through the callback it receives; open_uri and reveal call it
 * before returning, while pick and message move it to the heap and call it from the dialog's
 * "response" handler, which also destroys the dialog. Launch failures become a CallError whose
 * kind and text come from the GLib error's domain and code. Dialogs appear over parent_, null
 * until set_parent is called.
 */
#include "desktop_gtk.hpp"

#include <cerrno>
#include <vector>

#include "gobject_ptr.hpp"
#include "main_window.hpp"
#include "open_programs.hpp"

namespace velorin::gtk {

namespace {

// "*.pdf" also matches "DOC.PDF": GTK's patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
    // Each letter becomes a bracket of both cases: "pdf" gives "*.[pP][dD][fF]".
    std::string pattern = "*.";
    for (char c : extension) {
        const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
        // Characters without case, such as the 3 of "mp3", come back unchanged from both
        // conversions and are copied as they are: "mp3" gives "*.[mM][pP]3".
        if (lower == upper) {
            pattern += c;
        } else {
            pattern += std::string("[") + lower + upper + "]";
        }
    }
    return pattern;
}

// The system error number behind a failure to start a program.
int spawn_errno(int code) {
    // A GLib spawn code with no errno counterpart, such as G_SPAWN_ERROR_FAILED, gives 0, which
    // launch_error takes as no known cause.
    switch (code) {
        case G_SPAWN_ERROR_NOENT:
            return ENOENT;
        case G_SPAWN_ERROR_ACCES:
            return EACCES;
        case G_SPAWN_ERROR_PERM:
            return EPERM;
        case G_SPAWN_ERROR_NOEXEC:
            return ENOEXEC;
        case G_SPAWN_ERROR_NOMEM:
            return ENOMEM;
        case G_SPAWN_ERROR_TOO_BIG:
            return E2BIG;
        case G_SPAWN_ERROR_INVAL:
            return EINVAL;
        case G_SPAWN_ERROR_ISDIR:
            return EISDIR;
        case G_SPAWN_ERROR_LIBBAD:
            return ELIBBAD;
        case G_SPAWN_ERROR_NAMETOOLONG:
            return ENAMETOOLONG;
        case G_SPAWN_ERROR_NOTDIR:
            return ENOTDIR;
        case G_SPAWN_ERROR_LOOP:
            return ELOOP;
        case G_SPAWN_ERROR_TXTBUSY:
            return ETXTBSY;
        case G_SPAWN_ERROR_IO:
            return EIO;
        case G_SPAWN_ERROR_NFILE:
            return ENFILE;
        case G_SPAWN_ERROR_MFILE:
            return EMFILE;
        default:
            return 0;
    }
}

// GLib's own messages come in the process's language: the text is made here from the error's
// domain and code, after `before`; `otherwise` stands for what no code tells.
CallError launch_error(const GError* error, std::string before, std::string_view otherwise) {
    // A spawn error that maps to no errno, an error of another domain or a null error all fall
    // through to the io result that ends with `otherwise`.
    if (error != nullptr && error->domain == G_SPAWN_ERROR) {
        if (const int err = spawn_errno(error->code); err != 0) {
            return {kind_of_errno(err), before + "it could not be started: " + errno_text(err)};
        }
    } else if (error != nullptr && error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_NOT_SUPPORTED:
                return {ErrorKind::not_found,
                        before + "No application is registered as handling this file"};
            case G_IO_ERROR_NOT_FOUND:
                return {ErrorKind::not_found, before + errno_text(ENOENT)};
            case G_IO_ERROR_PERMISSION_DENIED:
                return {ErrorKind::denied, before + errno_text(EACCES)};
            case G_IO_ERROR_CANCELLED:
                return {ErrorKind::cancelled, before + "the opening was cancelled"};
            default:
                break;
        }
    }
    // With a null error from show_folder, for example, this gives io with "failed to show /x: the
    // file manager could not be started".
    return {ErrorKind::io, before + std::string(otherwise)};
}

// A program of the fixed list, by its absolute path, on one target: two separate arguments,
// no shell, no command line to parse. Failing to start it (gone, not runnable) is an error.
std::expected<void, CallError> start_program(const std::string& program,
                                             const std::string& target) {
    auto arguments = open_program_arguments(program, target);
    // A rejected program and target pair is passed on as invalid_argument with the message
    // open_program_arguments gave.
    if (!arguments) return fail(ErrorKind::invalid_argument, std::move(arguments.error()));
    std::vector<char*> argv;
    // argv points into the strings held by `arguments`, so they must outlive the g_spawn_async
    // call; data() gives the non-const char* it needs.
    for (std::string& a : *arguments) argv.push_back(a.data());
    // g_spawn_async reads argv up to this terminating null.
    argv.push_back(nullptr);
    GError* raw = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the program itself.
    const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr,
                                      nullptr, nullptr, &raw);
    // Wrapped at once so a set error is freed on every return path; on success raw stays null and
    // nothing is freed.
    GErrorPtr error(raw);
    if (ok) return {};
    // E.g. a missing program gives not_found with "failed to open <target> with <program>: it
    // could not be started: " and the ENOENT text.
    return std::unexpected(launch_error(error.get(),
                                        "failed to open " + target + " with " + program + ": ",
                                        "it could not be started"));
}

std::expected<void, CallError> launch(const std::string& uri,
                                      const std::optional<std::string>& program) {
    // With a program, the address is handed to it as its single argument; without one GIO chooses
    // the application, with no launch context.
    if (program) return start_program(*program, uri);
    GError* raw = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    GErrorPtr error(raw);
    if (ok) return {};
    return std::unexpected(launch_error(error.get(), "failed to open " + uri + ": ", "no handler"));
}

// A folder, in the handler of folders (the file manager) whatever the address would choose.
std::expected<void, CallError> show_folder(const std::string& folder) {
    // The second argument FALSE means the handler need not accept URIs, though a URI is what it is
    // given below.
    GObjectPtr<GAppInfo> manager(g_app_info_get_default_for_type("inode/directory", FALSE));
    if (!manager)
        return fail(ErrorKind::not_found, "failed to show " + folder + ": no file manager");
    GObjectPtr<GFile> file(g_file_new_for_path(folder.c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    // A one-element list built on the stack; it only has to live through the launch call.
    GList uris{uri.get(), nullptr, nullptr};
    GError* raw = nullptr;
    const gboolean ok = g_app_info_launch_uris(manager.get(), &uris, nullptr, &raw);
    GErrorPtr error(raw);
    if (ok) return {};
    return std::unexpected(launch_error(error.get(), "failed to show " + folder + ": ",
                                        "the file manager could not be started"));
}

}  // namespace

void GtkDesktop::open_uri(const std::string& uri, const std::optional<std::string>& program,
                          OpenDone done) {
    done(launch(uri, program));
}

void GtkDesktop::reveal(const std::vector<std::string>& paths, OpenDone done) {
    // The folder that holds the first item; never the item itself, never a file.
    if (paths.empty()) return done(fail(ErrorKind::invalid_argument, "nothing to reveal"));
    const std::string& item = paths.front();
    GCharPtr folder(g_path_get_dirname(item.c_str()));
    // E.g. "/home/a/report.pdf" shows "/home/a"; a relative item, "/" (whose dirname is "/"
    // itself) or an item whose parent is not an existing directory is refused.
    if (!g_path_is_absolute(item.c_str()) || item == "/" ||
        !g_file_test(folder.get(), G_FILE_TEST_IS_DIR)) {
        return done(
            fail(ErrorKind::invalid_argument, "cannot reveal " + item + ": it is in no folder"));
    }
    done(show_folder(folder.get()));
}

void GtkDesktop::pick(const FileDialogOptions& options, PathsDone done) {
    // Defaults for the open mode; open_folder and save replace the action, the accept label and
    // the title.
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Ouvrir";
    const char* title = "Ouvrir des fichiers";
    if (options.mode == FileDialogOptions::Mode::open_folder) {
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "_Choisir";
        title = "Choisir un dossier";
    } else if (options.mode == FileDialogOptions::Mode::save) {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        accept = "_Enregistrer";
        title = "Enregistrer";
    }
    // The button list ends with nullptr; options.title, when given, replaces the mode's title.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        options.title ? options.title->c_str() : title, parent_, action, "_Annuler",
        GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Save always yields one path, whatever options.multiple says.
    gtk_file_chooser_set_select_multiple(chooser, options.multiple &&
                                                      options.mode != FileDialogOptions::Mode::save);
    if (options.mode == FileDialogOptions::Mode::save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    }
    // Without a start, the home folder rather than GTK's list of recent files.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    if (options.default_path) {
        const std::string& start = *options.default_path;
        // A directory start becomes the shown folder; in save mode any other start is split, e.g.
        // "/tmp/out.pdf" gives folder "/tmp" and name "out.pdf", the name being set even when the
        // folder is missing; in open modes an existing file is preselected; otherwise the home
        // folder set above stays.
        if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, start.c_str());
        } else if (options.mode == FileDialogOptions::Mode::save) {
            GCharPtr dir(g_path_get_dirname(start.c_str()));
            GCharPtr base(g_path_get_basename(start.c_str()));
            if (g_file_test(dir.get(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir.get());
            gtk_file_chooser_set_current_name(chooser, base.get());
        } else if (g_file_test(start.c_str(), G_FILE_TEST_EXISTS)) {
            gtk_file_chooser_set_filename(chooser, start.c_str());
        }
    }
    for (const FileFilter& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions) {
            // An extension of "*" matches every file; the temporary pattern string lives until the
            // call returns.
            gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : any_case_pattern(ext).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
    // The callback moves to the heap because the dialog answers after pick has returned; the
    // response handler takes it back and frees it.
    auto* callback = new PathsDone(std::move(done));
    // The + turns the captureless lambda into a plain function pointer that G_CALLBACK can cast.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         // Owned before anything else, so the callback is freed however the
                         // handler ends.
                         std::unique_ptr<PathsDone> finish(static_cast<PathsDone*>(data));
                         // Stays nullopt for cancel, closing the window or any answer but accept;
                         // accept gives a vector even if it holds no name.
                         std::optional<std::vector<std::string>> picked;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             picked.emplace();
                             // The list and its strings are newly allocated: each name is copied
                             // into a std::string, then all are freed below.
                             GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             for (GSList* n = names; n != nullptr; n = n->next) {
                                 picked->emplace_back(static_cast<char*>(n->data));
                             }
                             g_slist_free_full(names, g_free);
                         }
                         // The dialog is gone before the callback runs.
                         gtk_widget_destroy(GTK_WIDGET(d));
                         (*finish)(std::move(picked));
                     }),
                     callback);
    gtk_widget_show(dialog);
}

void GtkDesktop::message(const MessageOptions& options, ButtonDone done) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    // Only "warning" and "error" change the icon; any other kind, empty included, gives info.
    if (options.kind == "warning") type = GTK_MESSAGE_WARNING;
    if (options.kind == "error") type = GTK_MESSAGE_ERROR;
    // The message goes through "%s", so a % in it is shown as written rather than read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", options.message.c_str());
    if (options.title) gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
    for (std::size_t i = 0; i < options.buttons.size(); ++i) {
        // Each button's response id is its index: with buttons {"No", "Yes"}, "Yes" answers 1.
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.buttons[i].c_str(), static_cast<int>(i));
    }
    struct Pending {
        std::vector<std::string> buttons;
        ButtonDone done;
    };
    // The labels are copied because the response handler looks them up after message has returned.
    auto* pending = new Pending{options.buttons, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                         gtk_widget_destroy(GTK_WIDGET(d));
                         // GTK's own responses are negative, e.g. closing the window; they and
                         // unknown ids give nullopt, otherwise the label itself, not its index, is
                         // passed on.
                         if (response >= 0 && static_cast<std::size_t>(response) < p->buttons.size()) {
                             p->done(p->buttons[static_cast<std::size_t>(response)]);
                         } else {
                             p->done(std::nullopt);
                         }
                     }),
                     pending);
    gtk_widget_show(dialog);
}

}  // namespace velorin::gtk
