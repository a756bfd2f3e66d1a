#pragma once
// The file service: the page's reads and writes, limited to the paths in its grants.
//
// Operations (arguments as JSON unless said otherwise; every path goes through the grants):
//   exists                    {path} -> true or false
//   mkdir                     {path, options?: {recursive, mode}} -> null
//   read_dir                  {path} -> [{name, isDirectory, isFile, isSymlink}], by name;
//                             isDirectory/isFile follow links whose target is granted too
//                             (both false for a link leading out), isSymlink does not
//   read_file                 {path} -> raw bytes
//   read_text_file            {path} -> raw bytes of the text (the page decodes UTF-8)
//   read_text_file_lines      {path} -> rid of a line reader
//   read_text_file_lines_next {rid} -> the next line as text (no "\n", no trailing "\r"), or
//                             null after the last one, when the reader is dropped
//   open                      {path, options?: {read, write, append, truncate, create,
//                             createNew, mode}} -> rid of a file handle (read only by default)
//   write                     rid in the header "rid" (or {rid}), the bytes as the raw body (or
//                             {data: [numbers]}) -> the count of bytes written
//   write_file                raw body = content; header "path" = percent-encoded UTF-8 path;
//                             header "options" = JSON text, "{}" or absent -> null.
//                             Without options the file is created or replaced whole through a
//                             temporary file in the same folder renamed over it; an existing
//                             file keeps its permissions. {append}, {createNew} and
//                             {create: false} are honoured; mode applies to a new file.
// Errors carry a kind and an English text whatever the locale, e.g. not_found and "failed to
// open file at path: /x/y with error: No such file or directory"; a path in an error text is
// cut after 300 bytes with "…". Options of the wrong type are refused, not taken as their
// defaults. Every operation runs on the service's worker threads and answers from there.
//
// Paths: after the grants' check, a path is found one part at a time from the root with no
// link followed by the system (openat2 without links where the kernel has it, else openat
// with O_NOFOLLOW); a link met on the way is read and where it leads is checked again, and
// the call works on the descriptors found, so the file checked is the file used.
//
// Bounds: only regular files are opened for reading or writing (a FIFO or a device would
// wait for ever: "… with error: not a regular file"), and read_dir takes only a folder. The
// workers grow from `workers` to kMaxWorkers while calls wait, and at most kCallsPerFolder
// calls under one folder run at once, so a stalled mount never holds every worker. At most
// kMaxOpenResources file handles and line readers are open at once (nothing tells the
// service of a page reload: the page's own close calls release them). Modes the page gives
// are permission bits only (& 0777), and the umask applies. When the service goes, calls not
// started are dropped and a call stuck in the system is left to the end of the process.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "file_grants.hpp"
#include "service.hpp"
#include "task_pool.hpp"

namespace velorin {

/// The path a call names and its options, taken from the call in one place: the "path"
/// argument, or for write_file the percent-encoded "path" header and the "options" header.
struct PathArgument {
    std::string path;  // raw bytes, as the page sent them
    nlohmann::json options = nlohmann::json::object();
};
std::expected<PathArgument, CallError> path_argument(const CallRequest& request);

class FsService final : public Service {
public:
    static constexpr std::size_t kMaxWorkers = 32;
    static constexpr std::size_t kCallsPerFolder = 3;
    static constexpr std::size_t kMaxOpenResources = 256;

    explicit FsService(std::shared_ptr<FileAccessGrants> grants = std::make_shared<FileAccessGrants>(),
                       std::size_t workers = 4);
    ~FsService() override;

    /// Shared with the dialog service and the window-drop hook, which add the grants.
    [[nodiscard]] const std::shared_ptr<FileAccessGrants>& grants() const { return grants_; }

    void call(CallRequest request, Responder respond) override;
    /// Keeps the list of temporary files of writes under way in this file, and has the first
    /// call remove those that an earlier run listed and never finished. Set before any call.
    void list_pending_writes_in(std::string file);

    /// Drops an open file or a line reader this service handed out; false for an unknown rid.
    bool close_resource(std::uint32_t rid);
    [[nodiscard]] bool holds_resource(std::uint32_t rid) const;
    /// Worker threads started so far.
    [[nodiscard]] std::size_t worker_count() const;

    struct Resource;
    struct Core;

private:
    std::shared_ptr<FileAccessGrants> grants_;
    std::shared_ptr<Core> core_;  // held by the workers too
    std::unique_ptr<TaskPool> pool_;
};

/// The percent-decoded text of a header value; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace velorin
