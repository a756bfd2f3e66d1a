#pragma once
// The file service: the page's reads and writes, limited to the paths in its grants.
//
// Operations (arguments as JSON unless said otherwise; every path goes through the grants):
//   exists                    {path} -> true or false
//   mkdir                     {path, options?: {recursive, mode}} -> null
//   read_dir                  {path} -> [{name, isDirectory, isFile, isSymlink}], by name;
//                             isDirectory/isFile follow links, isSymlink does not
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
// Errors are plain texts, e.g. "failed to open file at path: /x/y with error: No such file or
// directory". Every operation runs on the service's worker threads and answers from there.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "file_grants.hpp"
#include "service.hpp"
#include "task_pool.hpp"

namespace velorin {

class FsService final : public Service {
public:
    explicit FsService(std::shared_ptr<FileAccessGrants> grants = std::make_shared<FileAccessGrants>(),
                       std::size_t workers = 4);
    ~FsService() override;

    /// Shared with the dialog service and the window-drop hook, which add the grants.
    [[nodiscard]] const std::shared_ptr<FileAccessGrants>& grants() const { return grants_; }

    void call(CallRequest request, Responder respond) override;

    /// Drops an open file or a line reader this service handed out; false for an unknown rid.
    bool close_resource(std::uint32_t rid);
    [[nodiscard]] bool holds_resource(std::uint32_t rid) const;

    struct Resource;

private:
    CallOutcome run(const CallRequest& request);
    CallOutcome open_file(const CallRequest& request);
    CallOutcome read_lines(const CallRequest& request);
    CallOutcome next_line(const CallRequest& request);
    CallOutcome write(const CallRequest& request);
    std::uint32_t keep(std::shared_ptr<Resource> resource);
    std::shared_ptr<Resource> find(std::uint32_t rid) const;

    std::shared_ptr<FileAccessGrants> grants_;
    mutable std::mutex resources_mutex_;
    std::map<std::uint32_t, std::shared_ptr<Resource>> resources_;
    std::uint32_t next_rid_ = 1;
    TaskPool pool_;  // last: its workers finish before the members above go
};

/// The percent-decoded text of a header value; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace velorin
