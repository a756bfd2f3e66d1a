/*
 * Each download WebKit starts gets a Transfer, owned by the handler's list and given as data to
 * its three static callbacks. When WebKit asks for a destination, the Transfer creates an empty
 * file under the first free name in the download folder and points the download at it; any failure
 * is kept in `error` and cancels the download. "finished" hands the Transfer to
 * DownloadHandler::finish, which deletes the reserved file on failure, emits one kDownloadEvent,
 * disconnects and frees it. The device and inode noted at creation let release delete the file
 * only while it is still that same file.
 */
#include "downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>

#include "call_error.hpp"
#include "download_names.hpp"
#include "event_service.hpp"
#include "gobject_ptr.hpp"

namespace velorin::gtk {

struct DownloadHandler::Transfer {
    DownloadHandler* owner = nullptr;
    // Holds its own reference, taken in download-started, so the download outlives that signal.
    GObjectPtr<WebKitDownload> download;
    std::string url;
    std::string path;  // the file reserved for it, once chosen
    std::string name;
    std::string error;  // why it did not land; the host's own reason comes first
    // Device and inode of the reserved file, read by fstat just after it was created; release
    // compares them before deleting.
    dev_t device = 0;
    ino_t inode = 0;

    [[nodiscard]] bool reserved() const { return !path.empty(); }

    // The reason replaces any earlier one, and on_failed keeps it rather than writing its own.
    void refuse(std::string reason) {
        error = std::move(reason);
        webkit_download_cancel(download.get());
    }

    // Creates the file under the first free name, so that nothing made meanwhile by another
    // program can be replaced: WebKit writes a blob download over whatever lies at its
    // destination, whatever allow-overwrite says.
    void reserve(const std::string& folder, const char* suggested) {
        int failure = 0;
        std::string failed_path;
        // In the lambda, true marks a candidate as taken and moves on; false stops the search,
        // both once the file is created and when creating it failed.
        const auto chosen = downloads::first_free_name(
            suggested != nullptr ? suggested : "", [&](const std::string& candidate) {
                GCharPtr candidate_path(
                    g_build_filename(folder.c_str(), candidate.c_str(), nullptr));
                struct stat st {};
                if (::lstat(candidate_path.get(), &st) == 0) return true;  // a dangling link too
                const int fd = ::open(candidate_path.get(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                if (fd < 0) {
                    // Another program took the name in between: the next candidate is tried.
                    if (errno == EEXIST) return true;
                    // Any other error ends the search, keeping errno and the path for the message.
                    failure = errno;
                    failed_path = candidate_path.get();
                    return false;
                }
                if (::fstat(fd, &st) == 0) {
                    device = st.st_dev;
                    inode = st.st_ino;
                }
                ::close(fd);
                path = candidate_path.get();
                return false;
            });
        // A creation error is reported in preference to the missing-name message.
        if (failure != 0) {
            return refuse("could not create " + failed_path + ": " + errno_text(failure));
        }
        if (!chosen) return refuse("no free name left in " + folder);
        // The bare file name; the full path was already set inside the lambda.
        name = *chosen;
    }

    // The reserved file goes when the download failed, unless it is no longer ours.
    void release() {
        // lstat, not stat, so a link now standing at the path is compared itself rather than its
        // target, and a different file under the name is left alone.
        struct stat st {};
        if (reserved() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == device &&
            st.st_ino == inode) {
            ::unlink(path.c_str());
        }
    }

    // Returns TRUE on every path, refusals included, so WebKit takes the destination as decided
    // here.
    static gboolean on_decide(WebKitDownload*, const gchar* suggested, gpointer data) {
        auto* self = static_cast<Transfer*>(data);
        const std::string folder = download_folder();
        if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) {
            // errno is kept before building the message can change it.
            const int err = errno;
            self->refuse("could not create the download folder " + folder + ": " +
                         errno_text(err));
            return TRUE;
        }
        self->reserve(folder, suggested);
        // reserve reports failure only through `error`.
        if (!self->error.empty()) return TRUE;
        GError* raw = nullptr;
        GCharPtr uri(g_filename_to_uri(self->path.c_str(), nullptr, &raw));
        GErrorPtr error(raw);
        if (!uri) {
            // The reserved file is deleted first, since refuse only records and cancels.
            self->release();
            self->refuse("no address for " + self->path);
            return TRUE;
        }
        // The file at the destination is the one just reserved: downloads other than blobs
        // honour allow-overwrite and would fail on it.
        webkit_download_set_allow_overwrite(self->download.get(), TRUE);
        webkit_download_set_destination(self->download.get(), uri.get());
        return TRUE;
    }

    static void on_failed(WebKitDownload*, GError* error, gpointer data) {
        auto* self = static_cast<Transfer*>(data);
        // E.g. "download failed (g-io-error-quark N)", N being the error's code.
        if (self->error.empty())
            // GLib's messages follow the locale: the domain and code name the failure.
            self->error = error != nullptr ? "download failed (" + std::string(g_quark_to_string(error->domain)) +
                                                 " " + std::to_string(error->code) + ")"
                                           : "download failed";
    }

    // WebKit ends every download here, after "failed" when it failed: one notice each.
    static void on_finished(WebKitDownload*, gpointer data) {
        auto* self = static_cast<Transfer*>(data);
        self->owner->finish(self);
    }
};

std::string download_folder() {
    // A null or empty answer both fall back to the home folder's Downloads, e.g.
    // "/home/a/Downloads".
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        dir != nullptr && *dir) {
        return dir;
    }
    GCharPtr fallback(g_build_filename(g_get_home_dir(), "Downloads", nullptr));
    return fallback.get();
}

DownloadHandler::DownloadHandler(WebKitWebContext* context, EventService* events)
    : context_(context), events_(events) {
    // The handler is the signal's data, which is how the destructor finds this connection to
    // remove it.
    g_signal_connect(
        context_, "download-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
            auto* self = static_cast<DownloadHandler*>(data);
            // The Transfer lives in a unique_ptr, so its address, given to the signals, stays
            // valid until finish removes it from the list.
            auto transfer = std::make_unique<Transfer>();
            transfer->owner = self;
            transfer->download.reset(WEBKIT_DOWNLOAD(g_object_ref(download)));
            const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
            // A request with no URI is reported with an empty url.
            transfer->url = uri != nullptr ? uri : "";
            g_signal_connect(download, "decide-destination", G_CALLBACK(&Transfer::on_decide),
                             transfer.get());
            g_signal_connect(download, "failed", G_CALLBACK(&Transfer::on_failed), transfer.get());
            g_signal_connect(download, "finished", G_CALLBACK(&Transfer::on_finished),
                             transfer.get());
            self->transfers_.push_back(std::move(transfer));
        }),
        this);
}

DownloadHandler::~DownloadHandler() {
    g_signal_handlers_disconnect_matched(context_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         this);
    // Still running as the window goes: stopped, so no half-written file keeps its name.
    for (const auto& transfer : transfers_) {
        // Disconnected before the cancel, so signals the cancel raises no longer reach this
        // Transfer or finish.
        g_signal_handlers_disconnect_matched(transfer->download.get(), G_SIGNAL_MATCH_DATA, 0, 0,
                                             nullptr, nullptr, transfer.get());
        webkit_download_cancel(transfer->download.get());
        transfer->release();
    }
}

void DownloadHandler::finish(Transfer* transfer) {
    // No reason and no reserved file means the download ended without a destination being decided.
    if (transfer->error.empty() && !transfer->reserved()) {
        transfer->error = "the download had no destination";
    }
    if (!transfer->error.empty()) transfer->release();
    // Without an event service the outcome is not reported, but the rest of the clean-up still
    // runs.
    if (events_ != nullptr) {
        events_->emit_window_event(
            kDownloadEvent, transfer->error.empty()
                                ? downloads::landed(transfer->url, transfer->path, transfer->name)
                                : downloads::failed(transfer->url, transfer->error));
    }
    // Disconnected before the Transfer is freed, so no later signal reaches freed data.
    g_signal_handlers_disconnect_matched(transfer->download.get(), G_SIGNAL_MATCH_DATA, 0, 0,
                                         nullptr, nullptr, transfer);
    // Destroying the unique_ptr frees the Transfer and its download reference; transfer must not
    // be used after this.
    transfers_.remove_if([transfer](const auto& t) { return t.get() == transfer; });
}

}  // namespace velorin::gtk
