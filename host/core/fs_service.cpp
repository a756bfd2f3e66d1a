#include "fs_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <variant>

namespace velorin {

namespace {

using nlohmann::json;

std::string os_error(int err) {
    char buffer[256];
    // GNU strerror_r: answers a pointer that may or may not be the buffer.
    return ::strerror_r(err, buffer, sizeof buffer);
}

std::unexpected<std::string> failure(std::string_view what, const std::string& path, int err) {
    return std::unexpected("failed to " + std::string(what) + " at path: " + path +
                           " with error: " + os_error(err));
}

// A file descriptor closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Closing reports the last write-back error on some file systems.
    int close() {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

int open_fd(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Every byte to the end; the error number on failure.
std::expected<std::vector<std::uint8_t>, int> read_all(int fd) {
    std::vector<std::uint8_t> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        out.insert(out.end(), chunk, chunk + n);
    }
}

int write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

bool valid_utf8(std::string_view s, std::size_t& bad) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            bad = i;
            return false;
        }
        if (i + len > s.size()) {
            bad = i;
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                bad = i;
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                              (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            bad = i;
            return false;
        }
        i += len;
    }
    return true;
}

// File names are bytes; JSON text must be UTF-8. Undecodable bytes become U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    std::size_t bad = 0;
    while (!valid_utf8(s, bad)) {
        out.append(s.substr(0, bad));
        out += "\xEF\xBF\xBD";
        s.remove_prefix(bad + 1);
    }
    out.append(s);
    return out;
}

mode_t process_umask() {
    // umask() can only be read by changing it, which races other threads; Linux shows it here.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    return 022;
}

std::expected<std::string, std::string> string_arg(const CallRequest& request,
                                                   std::string_view name) {
    const auto it = request.args.find(name);
    if (it == request.args.end() || !it->is_string()) {
        return std::unexpected("invalid args for command " + request.operation + ": `" +
                               std::string(name) + "` must be a text");
    }
    return it->get<std::string>();
}

bool flag(const json& options, std::string_view name, bool fallback = false) {
    if (!options.is_object()) return fallback;
    const auto it = options.find(name);
    return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<mode_t> mode_option(const json& options) {
    if (!options.is_object()) return std::nullopt;
    const auto it = options.find("mode");
    if (it == options.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) {
        return std::nullopt;
    }
    return static_cast<mode_t>(it->get<std::uint32_t>() & 07777);
}

json options_of(const CallRequest& request) {
    const auto it = request.args.find("options");
    return it == request.args.end() ? json::object() : *it;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_folder(const std::string& folder) {
    Fd dir(open_fd(folder, O_RDONLY | O_DIRECTORY));
    if (dir.valid()) ::fsync(dir.get());
}

CallOutcome exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return json(true);
    if (errno == ENOENT || errno == ENOTDIR) return json(false);
    return failure("check existence", path, errno);
}

CallOutcome make_folder(const std::string& path, const json& options) {
    const mode_t mode = mode_option(options).value_or(0777);
    if (!flag(options, "recursive")) {
        if (::mkdir(path.c_str(), mode) != 0) return failure("create directory", path, errno);
        return json(nullptr);
    }
    // Each missing folder from the top down; existing folders are fine.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), mode) == 0) continue;
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return failure("create directory", path, err == EEXIST ? ENOTDIR : err);
    }
    return json(nullptr);
}

CallOutcome read_folder(const std::string& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
    if (!dir) return failure("read directory", path, errno);
    std::vector<std::pair<std::string, json>> entries;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = (path == "/" ? "" : path) + "/" + std::string(name);
        struct stat link {}, target {};
        const bool is_link = ::lstat(full.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        const bool resolved = ::stat(full.c_str(), &target) == 0;
        entries.emplace_back(std::string(name),
                             json{{"name", lossy_utf8(name)},
                                  {"isDirectory", resolved && S_ISDIR(target.st_mode)},
                                  {"isFile", resolved && S_ISREG(target.st_mode)},
                                  {"isSymlink", is_link}});
        errno = 0;
    }
    if (errno != 0) return failure("read directory", path, errno);
    std::ranges::sort(entries, {}, &std::pair<std::string, json>::first);
    json list = json::array();
    for (auto& [name, entry] : entries) list.push_back(std::move(entry));
    return list;
}

CallOutcome read_whole(const std::string& path) {
    Fd fd(open_fd(path, O_RDONLY));
    if (!fd.valid()) return failure("open file", path, errno);
    auto bytes = read_all(fd.get());
    if (!bytes) return failure("read file", path, bytes.error());
    return CallValue(std::move(*bytes));
}

// Creates or replaces the whole file: a temporary file in the same folder, synced, renamed
// over the target, so the target is never seen half written.
CallOutcome replace_file(std::string target, std::span<const std::uint8_t> content,
                         const json& options) {
    const std::string shown = target;
    struct stat st {};
    bool existed = ::lstat(target.c_str(), &st) == 0;
    if (existed && S_ISLNK(st.st_mode)) {
        // Write through a link to the file it names (checked with the path), keeping the link.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr),
                                                         &std::free);
        if (!real) return failure("open file", shown, errno);
        target = real.get();
        existed = ::stat(target.c_str(), &st) == 0;
    }
    if (existed && S_ISDIR(st.st_mode)) return failure("open file", shown, EISDIR);
    // A rename would replace a file the user may not write; refuse as writing in place would.
    if (existed && ::access(target.c_str(), W_OK) != 0) return failure("open file", shown, errno);
    const bool create_new = flag(options, "createNew");
    if (existed && create_new) return failure("open file", shown, EEXIST);
    if (!existed && !flag(options, "create", true) && !create_new) {
        return failure("open file", shown, ENOENT);
    }

    std::string temp = parent_of(target);
    temp += (temp == "/" ? "" : "/");
    temp += ".velorin-write-XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return failure("open file", shown, errno);
    const auto fail = [&](std::string_view what, int err) {
        ::unlink(temp.c_str());
        return failure(what, shown, err);
    };

    const mode_t mode = existed ? (st.st_mode & 07777)
                                : (mode_option(options).value_or(0666) & ~process_umask());
    if (::fchmod(fd.get(), mode) != 0) return fail("write file", errno);
    if (existed) {
        // Keeps the group (and owner, when allowed); a refusal changes nothing else.
        [[maybe_unused]] const int ignored = ::fchown(fd.get(), st.st_uid, st.st_gid);
    }
    if (const int err = write_all(fd.get(), content)) return fail("write file", err);
    if (::fsync(fd.get()) != 0) return fail("write file", errno);
    if (fd.close() != 0) return fail("write file", errno);

    if (create_new) {
        // link() refuses an existing name, so a file made meanwhile is not replaced.
        if (::link(temp.c_str(), target.c_str()) != 0) return fail("open file", errno);
        ::unlink(temp.c_str());
    } else if (::rename(temp.c_str(), target.c_str()) != 0) {
        return fail("write file", errno);
    }
    sync_folder(parent_of(target));
    return json(nullptr);
}

CallOutcome append_file(const std::string& path, std::span<const std::uint8_t> content,
                        const json& options) {
    int flags = O_WRONLY | O_APPEND;
    if (flag(options, "create", true)) flags |= O_CREAT;
    Fd fd(open_fd(path, flags, mode_option(options).value_or(0666)));
    if (!fd.valid()) return failure("open file", path, errno);
    if (const int err = write_all(fd.get(), content)) return failure("write file", path, err);
    if (::fsync(fd.get()) != 0) return failure("write file", path, errno);
    if (fd.close() != 0) return failure("write file", path, errno);
    return json(nullptr);
}

std::optional<std::uint32_t> rid_of(const CallRequest& request) {
    if (const auto it = request.args.find("rid");
        it != request.args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
        it->get<std::int64_t>() <= UINT32_MAX) {
        return it->get<std::uint32_t>();
    }
    if (const auto h = request.headers.find("rid"); h != request.headers.end()) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(h->second.c_str(), &end, 10);
        if (!h->second.empty() && *end == '\0' && value <= UINT32_MAX) {
            return static_cast<std::uint32_t>(value);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const auto hex = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

struct FsService::Resource {
    std::mutex mutex;
    Fd fd;
    std::string path;
    bool lines = false;      // a line reader rather than a file handle
    std::string pending;     // line reader: bytes read past the last line handed out
    bool at_end = false;
};

FsService::FsService(std::shared_ptr<FileAccessGrants> grants, std::size_t workers)
    : Service("fs"), grants_(std::move(grants)), pool_(workers) {}

FsService::~FsService() = default;

void FsService::call(CallRequest request, Responder respond) {
    static constexpr std::string_view kOperations[] = {
        "exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "open", "write", "write_file"};
    if (std::ranges::find(kOperations, request.operation) == std::end(kOperations)) {
        respond(unknown_operation(request.operation));
        return;
    }
    pool_.post([this, request = std::move(request), respond = std::move(respond)]() mutable {
        CallOutcome outcome = std::unexpected(std::string("internal error"));
        try {
            outcome = run(request);
        } catch (const std::exception& e) {
            outcome = std::unexpected(std::string(e.what()));
        }
        respond(std::move(outcome));
    });
}

CallOutcome FsService::run(const CallRequest& request) {
    const std::string& op = request.operation;
    if (op == "read_text_file_lines_next") return next_line(request);
    if (op == "write") return write(request);

    std::string argument;
    json options = json::object();
    if (op == "write_file") {
        const auto header = request.headers.find("path");
        if (header == request.headers.end()) {
            return std::unexpected(std::string("missing header `path` for command write_file"));
        }
        auto decoded = percent_decode(header->second);
        if (!decoded) return std::unexpected(std::string("invalid header `path`: malformed escape"));
        argument = std::move(*decoded);
        if (const auto h = request.headers.find("options");
            h != request.headers.end() && !h->second.empty()) {
            options = json::parse(h->second, nullptr, false);
            if (options.is_discarded() || !(options.is_object() || options.is_null())) {
                return std::unexpected(std::string("invalid header `options`: not a JSON object"));
            }
        }
    } else {
        auto path = string_arg(request, "path");
        if (!path) return std::unexpected(path.error());
        argument = std::move(*path);
        options = options_of(request);
    }
    auto checked = grants_->check(argument);
    if (!checked) return std::unexpected(checked.error());
    const std::string& path = *checked;

    if (op == "exists") return exists(path);
    if (op == "mkdir") return make_folder(path, options);
    if (op == "read_dir") return read_folder(path);
    if (op == "read_file" || op == "read_text_file") return read_whole(path);
    if (op == "read_text_file_lines") {
        Fd fd(open_fd(path, O_RDONLY));
        if (!fd.valid()) return failure("open file", path, errno);
        auto reader = std::make_shared<Resource>();
        reader->fd = std::move(fd);
        reader->path = path;
        reader->lines = true;
        return json(keep(std::move(reader)));
    }
    if (op == "open") {
        bool read = flag(options, "read");
        const bool write = flag(options, "write"), append = flag(options, "append");
        const bool truncate = flag(options, "truncate"), create = flag(options, "create");
        const bool create_new = flag(options, "createNew");
        if (!read && !write && !append) read = true;
        if ((truncate || create || create_new) && !write && !append) {
            return std::unexpected(std::string("invalid open options: creating or truncating needs write or append"));
        }
        int flags = read && (write || append) ? O_RDWR : (write || append) ? O_WRONLY : O_RDONLY;
        if (append) flags |= O_APPEND;
        if (truncate) flags |= O_TRUNC;
        if (create) flags |= O_CREAT;
        if (create_new) flags |= O_CREAT | O_EXCL;
        Fd fd(open_fd(path, flags, mode_option(options).value_or(0666)));
        if (!fd.valid()) return failure("open file", path, errno);
        auto handle = std::make_shared<Resource>();
        handle->fd = std::move(fd);
        handle->path = path;
        return json(keep(std::move(handle)));
    }
    // write_file
    if (flag(options, "append")) return append_file(path, request.body, options);
    return replace_file(path, request.body, options);
}

CallOutcome FsService::next_line(const CallRequest& request) {
    const auto rid = rid_of(request);
    auto reader = rid ? find(*rid) : nullptr;
    if (!reader || !reader->lines) return std::unexpected(std::string("resource id is invalid"));
    const std::lock_guard lock(reader->mutex);
    std::size_t newline = reader->pending.find('\n');
    while (newline == std::string::npos && !reader->at_end) {
        char chunk[65536];
        const ssize_t n = ::read(reader->fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("read file", reader->path, errno);
        }
        if (n == 0) {
            reader->at_end = true;
            break;
        }
        const std::size_t from = reader->pending.size();
        reader->pending.append(chunk, static_cast<std::size_t>(n));
        newline = reader->pending.find('\n', from);
    }
    if (newline == std::string::npos && reader->pending.empty()) {
        close_resource(*rid);
        return json(nullptr);
    }
    std::string line = reader->pending.substr(0, newline);
    reader->pending.erase(0, newline == std::string::npos ? std::string::npos : newline + 1);
    if (line.ends_with('\r')) line.pop_back();
    std::size_t bad = 0;
    if (!valid_utf8(line, bad)) {
        return std::unexpected("failed to read file at path: " + reader->path +
                               " with error: stream did not contain valid UTF-8");
    }
    return json(std::move(line));
}

CallOutcome FsService::write(const CallRequest& request) {
    const auto rid = rid_of(request);
    auto handle = rid ? find(*rid) : nullptr;
    if (!handle || handle->lines) return std::unexpected(std::string("resource id is invalid"));
    std::vector<std::uint8_t> from_json;
    std::span<const std::uint8_t> data = request.body;
    if (const auto it = request.args.find("data"); it != request.args.end()) {
        if (!it->is_array()) return std::unexpected(std::string("invalid args for command write: `data` must be a list of bytes"));
        for (const json& v : *it) {
            if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) {
                return std::unexpected(std::string("invalid args for command write: `data` must be a list of bytes"));
            }
            from_json.push_back(v.get<std::uint8_t>());
        }
        data = from_json;
    }
    const std::lock_guard lock(handle->mutex);
    if (const int err = write_all(handle->fd.get(), data)) {
        return failure("write file", handle->path, err);
    }
    return json(data.size());
}

std::uint32_t FsService::keep(std::shared_ptr<Resource> resource) {
    const std::lock_guard lock(resources_mutex_);
    const std::uint32_t rid = next_rid_++;
    resources_.emplace(rid, std::move(resource));
    return rid;
}

std::shared_ptr<FsService::Resource> FsService::find(std::uint32_t rid) const {
    const std::lock_guard lock(resources_mutex_);
    const auto it = resources_.find(rid);
    return it == resources_.end() ? nullptr : it->second;
}

bool FsService::close_resource(std::uint32_t rid) {
    const std::lock_guard lock(resources_mutex_);
    return resources_.erase(rid) > 0;
}

bool FsService::holds_resource(std::uint32_t rid) const { return find(rid) != nullptr; }

}  // namespace velorin
