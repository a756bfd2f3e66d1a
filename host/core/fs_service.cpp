#include "fs_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "native_names.hpp"

namespace velorin {

namespace {

using nlohmann::json;

// Refused opens of FIFOs, sockets and devices, which could wait forever.
constexpr int kNotRegular = -1;
// A link met on the way leads out of the grants.
constexpr int kForbidden = -2;

// The text is the C library's English one under any locale: the page decides on the kind.
std::string os_error(int err) {
    if (err == kNotRegular) return "not a regular file";
    return errno_text(err);
}

// The kind follows the error number, unless the call knows better: a file where the path
// itself had to be a folder is not_a_folder, where the same number on the way is not_found.
std::unexpected<CallError> failure(std::string_view what, const std::string& path, int err,
                                   std::optional<ErrorKind> kind = std::nullopt) {
    if (err == kForbidden) return fail(ErrorKind::forbidden, "forbidden path: " + quote_path(path));
    const ErrorKind found = err == kNotRegular ? ErrorKind::not_a_file : kind_of_errno(err);
    return fail(kind.value_or(found), "failed to " + std::string(what) + " at path: " +
                                          quote_path(path) + " with error: " + os_error(err));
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
    int release() { return std::exchange(fd_, -1); }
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

// The file a checked path names, found one part at a time from the root with the system
// following no link: a link met on the way is read and where it leads is checked against the
// grants again, so a link swapped after the check leads nowhere that is not granted.
struct Found {
    Fd parent;         // the folder holding the last part
    std::string name;  // the last part; empty for the root
    Fd at;             // a bare reference (O_PATH) to the last part; none when it does not exist
    std::string path;  // the checked path reached, after any link
    std::vector<std::string> missing;  // from `name` on, the parts that do not exist
};

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the kernel has openat2: the folder of a path opened in one call with no link followed
// anywhere on it. None when a link is on the way, the folder is missing, or the kernel lacks
// the call: the walk then finds out which.
Fd open_folder_without_links(const std::string& folder) {
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed)) return Fd();
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno == ENOSYS || errno == EPERM) unsupported.store(true, std::memory_order_relaxed);
    return Fd();
}

// `missing_tail`: a path whose last parts do not exist is found up to its last existing folder
// (otherwise only the last part may be missing).
std::expected<Found, int> find_beneath(const FileAccessGrants& grants, std::string path,
                                       bool missing_tail = false) {
    for (int links = 0; links < 40; ++links) {
        std::vector<std::string> parts;
        for (std::size_t from = 0; from < path.size();) {
            const std::size_t to = std::min(path.find('/', from), path.size());
            if (to > from) parts.emplace_back(path.substr(from, to - from));
            from = to + 1;
        }
        Fd dir(open_fd("/", O_PATH | O_DIRECTORY));
        if (!dir.valid()) return std::unexpected(errno);
        if (parts.empty()) {
            Fd root(open_fd("/", O_PATH | O_DIRECTORY));
            return Found{std::move(dir), {}, std::move(root), path, {}};
        }
        // No link before the last part: its folder in one call, the last part looked at here.
        if (Fd folder = open_folder_without_links(parent_of(path)); folder.valid()) {
            Fd at(::openat(folder.get(), parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!at.valid() && errno == ENOENT) {
                return Found{std::move(folder), parts.back(), Fd(), path, {parts.back()}};
            }
            if (at.valid() && ::fstat(at.get(), &st) == 0 && !S_ISLNK(st.st_mode)) {
                return Found{std::move(folder), parts.back(), std::move(at), path, {}};
            }
            // A link at the end, or a failure the walk reports as it finds it.
        }
        bool rewritten = false;
        for (std::size_t i = 0; i < parts.size() && !rewritten; ++i) {
            const bool last = i + 1 == parts.size();
            Fd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                if (errno != ENOENT || (!last && !missing_tail)) return std::unexpected(errno);
                std::vector<std::string> missing(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
                return Found{std::move(dir), parts[i], Fd(), path, std::move(missing)};
            }
            struct stat st {};
            if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
            if (S_ISLNK(st.st_mode)) {
                char target[PATH_MAX];
                const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
                if (n < 0 || n == sizeof target) return std::unexpected(n < 0 ? errno : ENAMETOOLONG);
                std::string through;
                if (target[0] != '/') {
                    for (std::size_t k = 0; k < i; ++k) through += "/" + parts[k];
                    through += '/';
                }
                through.append(target, static_cast<std::size_t>(n));
                for (std::size_t k = i + 1; k < parts.size(); ++k) through += "/" + parts[k];
                auto checked = grants.check(through);
                if (!checked) return std::unexpected(kForbidden);
                path = std::move(*checked);
                rewritten = true;
                continue;
            }
            if (last) return Found{std::move(dir), parts[i], std::move(next), path, {}};
            if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
            dir = std::move(next);
        }
    }
    return std::unexpected(ELOOP);
}

// A regular file opened with `flags`; the error number (kNotRegular, kForbidden) otherwise.
// Opening a FIFO or a device could wait for ever, so an existing file is looked at through its
// bare reference (which never waits) and only then reopened for real: the same file, whatever
// happens to its name meanwhile.
std::expected<Fd, int> open_regular(const FileAccessGrants& grants, const std::string& path,
                                    int flags, mode_t mode = 0) {
    auto found = find_beneath(grants, path);
    if (!found) return std::unexpected(found.error());
    struct stat st {};
    if (found->at.valid()) {
        if (::fstat(found->at.get(), &st) != 0) return std::unexpected(errno);
        if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
        if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegular);
        if ((flags & O_EXCL) != 0) return std::unexpected(EEXIST);
        Fd fd(open_fd("/proc/self/fd/" + std::to_string(found->at.get()), flags & ~(O_CREAT | O_EXCL)));
        if (fd.valid()) return fd;
        if (errno != ENOENT) return std::unexpected(errno);
        // No /proc: by name from the folder, never waiting or following, and looked at again.
        flags &= ~(O_CREAT | O_EXCL);
    } else if ((flags & O_CREAT) == 0) {
        return std::unexpected(ENOENT);
    }
    Fd fd(::openat(found->parent.get(), found->name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   mode));
    if (!fd.valid()) return std::unexpected(errno);
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return std::unexpected(errno);
    if (S_ISDIR(now.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(now.st_mode)) return std::unexpected(kNotRegular);
    if (found->at.valid() && (now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        return std::unexpected(kForbidden);
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The largest file read whole: the page can write no larger body back, so a larger file
// could never be stamped, and reading it would only take the memory first.
constexpr std::uint64_t kMaxReadSize = std::uint64_t{1} << 30;

// Every byte to the end; the error number on failure (EFBIG above kMaxReadSize, also for a
// file that grows past it while it is read).
std::expected<std::vector<std::uint8_t>, int> read_all(int fd) {
    std::vector<std::uint8_t> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > kMaxReadSize) return std::unexpected(EFBIG);
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        if (out.size() + static_cast<std::size_t>(n) > kMaxReadSize) return std::unexpected(EFBIG);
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

std::unexpected<CallError> invalid_args(const CallRequest& request, std::string_view name,
                                        std::string_view must) {
    return fail(ErrorKind::invalid_argument, "invalid args for command " + request.operation +
                                                 ": `" + std::string(name) + "` must be " +
                                                 std::string(must));
}

std::expected<std::string, CallError> string_arg(const CallRequest& request,
                                                 std::string_view name) {
    const auto it = request.args.find(name);
    if (it == request.args.end() || !it->is_string()) return invalid_args(request, name, "a text");
    return it->get<std::string>();
}

bool flag(const json& options, std::string_view name, bool fallback = false) {
    if (!options.is_object()) return fallback;
    const auto it = options.find(name);
    return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

constexpr std::int64_t kLargestMode = 07777;

std::optional<mode_t> mode_option(const json& options) {
    if (!options.is_object()) return std::nullopt;
    const auto it = options.find("mode");
    if (it == options.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() > kLargestMode) {
        return std::nullopt;
    }
    // Permission bits only: the page never makes a setuid, setgid or sticky file or folder.
    return static_cast<mode_t>(it->get<std::int64_t>() & 0777);
}

// The options a call may give, each of its type: a mistyped one is refused rather than taken
// as its default, which could write where the page meant to read.
std::expected<json, CallError> checked_options(const CallRequest& request, json options) {
    if (options.is_null()) return json::object();
    if (!options.is_object()) return invalid_args(request, "options", "an object");
    for (const char* name :
         {"read", "write", "append", "truncate", "create", "createNew", "recursive"}) {
        if (const auto it = options.find(name);
            it != options.end() && !it->is_boolean() && !it->is_null()) {
            return invalid_args(request, std::string("options.") + name, "true or false");
        }
    }
    if (const auto it = options.find("mode"); it != options.end() && !it->is_null()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
            it->get<std::int64_t>() > kLargestMode) {
            return invalid_args(request, "options.mode", "permission bits (0 to 0o7777)");
        }
    }
    return options;
}

std::expected<json, CallError> options_of(const CallRequest& request) {
    const auto it = request.args.find("options");
    return checked_options(request, it == request.args.end() ? json::object() : *it);
}

CallOutcome exists(const FileAccessGrants& grants, const std::string& path) {
    auto found = find_beneath(grants, path);
    if (found) return json(found->at.valid());
    if (found.error() == ENOENT || found.error() == ENOTDIR) return json(false);
    return failure("check existence", path, found.error());
}

CallOutcome make_folder(const FileAccessGrants& grants, const std::string& path,
                        const json& options) {
    const mode_t mode = mode_option(options).value_or(0777);
    const bool recursive = flag(options, "recursive");
    auto found = find_beneath(grants, path, recursive);
    if (!found) return failure("create directory", path, found.error());
    if (found->at.valid()) {
        if (!recursive) return failure("create directory", path, EEXIST);
        struct stat st {};
        if (::fstat(found->at.get(), &st) != 0) return failure("create directory", path, errno);
        if (!S_ISDIR(st.st_mode)) {
            return failure("create directory", path, ENOTDIR, ErrorKind::not_a_folder);
        }
        return json(nullptr);
    }
    // Each missing folder from the top down, each in the one made before it.
    Fd dir = std::move(found->parent);
    for (const std::string& name : found->missing) {
        if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && (errno != EEXIST || !recursive)) {
            return failure("create directory", path, errno);
        }
        Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (!next.valid()) {
            // Something other than a folder was put there meanwhile.
            if (errno == ELOOP || errno == ENOTDIR) {
                return failure("create directory", path, ENOTDIR, ErrorKind::not_a_folder);
            }
            return failure("create directory", path, errno);
        }
        dir = std::move(next);
    }
    return json(nullptr);
}

// Entries by name. A link's target type is told only when the target is granted too: the
// listing must not show what lies outside.
CallOutcome read_folder(const std::string& path, const FileAccessGrants& grants) {
    auto found = find_beneath(grants, path);
    if (!found) return failure("read directory", path, found.error());
    if (!found->at.valid()) return failure("read directory", path, ENOENT);
    Fd ref(::openat(found->at.get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!ref.valid()) {
        // The path itself is no folder.
        if (errno == ENOTDIR)
            return failure("read directory", path, errno, ErrorKind::not_a_folder);
        return failure("read directory", path, errno);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(ref.get()), &::closedir);
    if (!dir) return failure("read directory", path, errno);
    (void)ref.release();
    std::vector<std::pair<std::string, json>> entries;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat link {}, target {};
        const bool is_link = ::fstatat(::dirfd(dir.get()), e->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISLNK(link.st_mode);
        bool resolved = false;
        if (is_link) {
            const std::string full = (path == "/" ? "" : path) + "/" + std::string(name);
            const auto linked = find_beneath(grants, full);
            resolved = linked && linked->at.valid() && ::fstat(linked->at.get(), &target) == 0;
        } else {
            resolved = true;
            target = link;
        }
        auto shown = encode_native_name(name);
        if (!shown) return fail(ErrorKind::io, std::move(shown.error()));
        entries.emplace_back(std::string(name),
                             json{{"name", std::move(*shown)},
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

CallOutcome read_whole(const FileAccessGrants& grants, const std::string& path) {
    auto fd = open_regular(grants, path, O_RDONLY);
    if (!fd) return failure(fd.error() == EISDIR ? "read file" : "open file", path, fd.error());
    auto bytes = read_all(fd->get());
    if (!bytes) return failure("read file", path, bytes.error());
    return CallValue(std::move(*bytes));
}

constexpr std::string_view kTempPrefix = ".velorin-write-";  // a literal: .data() ends in NUL
constexpr std::size_t kTempRandomDigits = 12;

// A path whose last part is one of our temporary names, and nothing else.
bool is_temp_path(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == std::string_view::npos) return false;
    const std::string_view name = path.substr(slash + 1);
    if (name.size() != kTempPrefix.size() + kTempRandomDigits || !name.starts_with(kTempPrefix)) {
        return false;
    }
    return std::ranges::all_of(name.substr(kTempPrefix.size()), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// Temporary files of writes under way, removed if the process ends before the rename. They
// are also listed in a file of the data folder, so that the temporary files of a run that
// ended abruptly (killed, crashed, a power cut) are removed by the next run.
struct PendingTemps {
    static constexpr std::size_t kMaxListSize = 1 << 20;

    std::mutex mutex;
    std::set<std::string> names;
    std::string list_file;  // empty: not listed
    std::once_flag earlier_taken;

    void add(const std::string& name) {
        const std::lock_guard lock(mutex);
        names.insert(name);
        save();
    }
    void remove(const std::string& name) {
        const std::lock_guard lock(mutex);
        names.erase(name);
        save();
    }
    void forget_all() {
        const std::lock_guard lock(mutex);
        names.clear();
        save();
    }

    // The names an earlier run left listed, now taken off the list; only our own temporary
    // names are given, whatever the stored list holds.
    std::vector<std::string> take_earlier() {
        const std::lock_guard lock(mutex);
        std::vector<std::string> earlier;
        if (list_file.empty()) return earlier;
        Fd fd(::open(list_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            std::string text(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxListSize), '\0');
            const ssize_t n = ::read(fd.get(), text.data(), text.size());
            text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t end = std::min(text.find('\0', at), text.size());
                std::string name = text.substr(at, end - at);
                if (is_temp_path(name) && !names.contains(name)) earlier.push_back(std::move(name));
                at = end + 1;
            }
        }
        save();
        return earlier;
    }

private:
    // Under the lock. A failure is let go: the list only helps a later run.
    void save() const {
        if (list_file.empty()) return;
        std::string text;
        for (const std::string& name : names) {
            text += name;
            text += '\0';
        }
        const std::string next = list_file + ".new";
        Fd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return;
        const bool written = write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(text.data()),
                                                  text.size()}) == 0;
        if (fd.close() == 0 && written) ::rename(next.c_str(), list_file.c_str());
    }
};

// A free temporary name in the folder, made and opened there; none on failure.
std::optional<std::pair<Fd, std::string>> make_temp(int folder) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != sizeof random) return std::nullopt;
        char name[40];
        std::snprintf(name, sizeof name, "%s%0*llx", kTempPrefix.data(),
                      static_cast<int>(kTempRandomDigits),
                      static_cast<unsigned long long>(random & ((1ull << (4 * kTempRandomDigits)) - 1)));
        Fd fd(::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid()) return std::make_pair(std::move(fd), std::string(name));
        if (errno != EEXIST) return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

// Creates or replaces the whole file: a temporary file in the same folder, synced, renamed
// over the target, so the target is never seen half written.
CallOutcome replace_file(const FileAccessGrants& grants, const std::string& target,
                         std::span<const std::uint8_t> content, const json& options,
                         PendingTemps& temps) {
    const std::string& shown = target;
    const bool create_new = flag(options, "createNew");
    // The name itself first: it is taken whatever lies there, a link to nothing included.
    auto named = find_beneath(grants, parent_of(target));
    if (!named) return failure("open file", shown, named.error());
    if (!named->at.valid()) return failure("open file", shown, ENOENT);
    const std::string name = target.substr(target.rfind('/') + 1);
    struct stat st {};
    bool existed = ::fstatat(named->at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && create_new) return failure("open file", shown, EEXIST);
    // Through a link, the file it names is written (its place checked again), keeping the link.
    auto found = find_beneath(grants, target);
    if (!found) return failure("open file", shown, found.error());
    existed = found->at.valid() && ::fstat(found->at.get(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) return failure("open file", shown, EISDIR);
    const int folder = found->parent.get();
    // A rename would replace a file the user may not write; refuse as writing in place would.
    if (existed && ::faccessat(folder, found->name.c_str(), W_OK, 0) != 0) {
        return failure("open file", shown, errno);
    }
    if (!existed && !flag(options, "create", true) && !create_new) {
        return failure("open file", shown, ENOENT);
    }

    auto made = make_temp(folder);
    if (!made) return failure("open file", shown, errno);
    Fd fd = std::move(made->first);
    const std::string temp = made->second;
    const std::string temp_path = parent_of(found->path) + (parent_of(found->path) == "/" ? "" : "/") + temp;
    temps.add(temp_path);
    struct Forget {
        PendingTemps& temps;
        const std::string& name;
        ~Forget() { temps.remove(name); }
    } forget{temps, temp_path};
    const auto fail = [&](std::string_view what, int err) {
        ::unlinkat(folder, temp.c_str(), 0);
        return failure(what, shown, err);
    };

    const mode_t mode = existed ? (st.st_mode & 0777)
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
        // linkat() refuses an existing name, so a file made meanwhile is not replaced.
        if (::linkat(folder, temp.c_str(), folder, found->name.c_str(), 0) != 0) {
            return fail("open file", errno);
        }
        ::unlinkat(folder, temp.c_str(), 0);
    } else if (::renameat(folder, temp.c_str(), folder, found->name.c_str()) != 0) {
        return fail("write file", errno);
    }
    Fd sync(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync.valid()) ::fsync(sync.get());
    return json(nullptr);
}

CallOutcome append_file(const FileAccessGrants& grants, const std::string& path,
                        std::span<const std::uint8_t> content, const json& options) {
    int flags = O_WRONLY | O_APPEND;
    if (flag(options, "create", true)) flags |= O_CREAT;
    auto fd = open_regular(grants, path, flags, mode_option(options).value_or(0666));
    if (!fd) return failure("open file", path, fd.error());
    if (const int err = write_all(fd->get(), content)) return failure("write file", path, err);
    if (::fsync(fd->get()) != 0) return failure("write file", path, errno);
    if (fd->close() != 0) return failure("write file", path, errno);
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

// What the calls work on, shared with the workers: one left stuck in a system call when the
// service goes finds it still there when the call returns.
struct FsService::Core {
    std::shared_ptr<FileAccessGrants> grants;
    mutable std::mutex resources_mutex;
    std::map<std::uint32_t, std::shared_ptr<Resource>> resources;
    std::uint32_t next_rid = 1;
    PendingTemps temps;

    CallOutcome run(const CallRequest& request, PathArgument argument);
    CallOutcome next_line(const CallRequest& request);
    CallOutcome write(const CallRequest& request);
    std::expected<std::uint32_t, CallError> keep(std::shared_ptr<Resource> resource);
    std::shared_ptr<Resource> find(std::uint32_t rid) const;
    bool close(std::uint32_t rid);
};

namespace {

// Calls of these take no path: they work on a resource this service handed out.
bool takes_a_resource(std::string_view op) {
    return op == "read_text_file_lines_next" || op == "write";
}

// The folder a call works in, as the page wrote it: calls under one folder (one stalled
// mount, say) share a limit, so that they never hold every worker.
std::string lane_of(const CallRequest& request, const std::expected<PathArgument, CallError>& arg) {
    // One handle's calls share a limit; other handles are not held back by them.
    if (takes_a_resource(request.operation)) {
        const auto rid = rid_of(request);
        return rid ? "resource " + std::to_string(*rid) : std::string("resource");
    }
    if (!arg) return {};
    const std::string_view path = arg->path;
    return std::string(path.substr(0, std::min<std::size_t>(path.rfind('/'), 4096)));
}

}  // namespace

std::expected<PathArgument, CallError> path_argument(const CallRequest& request) {
    PathArgument out;
    if (request.operation == "write_file") {
        const auto header = request.headers.find("path");
        if (header == request.headers.end()) {
            return fail(ErrorKind::invalid_argument,
                        "missing header `path` for command write_file");
        }
        auto decoded = percent_decode(header->second);
        if (!decoded)
            return fail(ErrorKind::invalid_argument, "invalid header `path`: malformed escape");
        out.path = std::move(*decoded);
        if (const auto h = request.headers.find("options");
            h != request.headers.end() && !h->second.empty()) {
            json options = json::parse(h->second, nullptr, false);
            if (options.is_discarded() || !(options.is_object() || options.is_null())) {
                return fail(ErrorKind::invalid_argument,
                            "invalid header `options`: not a JSON object");
            }
            auto checked = checked_options(request, std::move(options));
            if (!checked) return std::unexpected(std::move(checked.error()));
            out.options = std::move(*checked);
        }
        return out;
    }
    auto path = string_arg(request, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    out.path = std::move(*path);
    auto options = options_of(request);
    if (!options) return std::unexpected(std::move(options.error()));
    out.options = std::move(*options);
    return out;
}

FsService::FsService(std::shared_ptr<FileAccessGrants> grants, std::size_t workers)
    : Service("fs"),
      grants_(grants),
      core_(std::make_shared<Core>()),
      pool_(std::make_unique<TaskPool>(TaskPool::Limits{
          workers, kMaxWorkers, kCallsPerFolder, std::chrono::milliseconds(300)})) {
    core_->grants = std::move(grants);
}

FsService::~FsService() {
    // Waits a moment for the calls under way, then leaves any stuck one behind.
    pool_.reset();
    // A write cut short leaves its temporary file: removed here, unless the disk is stuck
    // too, in which case the process does not wait for it.
    auto core = core_;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    try {
        std::thread([core, done] {
            // The list of them lets the next run remove what this cannot.
            try {
                std::set<std::string> names;
                {
                    const std::lock_guard lock(core->temps.mutex);
                    names = core->temps.names;
                }
                for (const std::string& name : names) ::unlink(name.c_str());
                core->temps.forget_all();
            } catch (...) {
            }
            done->set_value();
        }).detach();
    } catch (const std::system_error&) {
        return;  // no thread to be had: the list of them lets the next run remove them
    }
    finished.wait_for(std::chrono::milliseconds(200));
}

void FsService::list_pending_writes_in(std::string file) { core_->temps.list_file = std::move(file); }

void FsService::call(CallRequest request, Responder respond) {
    static constexpr std::string_view kOperations[] = {
        "exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "open", "write", "write_file"};
    if (std::ranges::find(kOperations, request.operation) == std::end(kOperations)) {
        respond(unknown_operation(request.operation));
        return;
    }
    std::expected<PathArgument, CallError> argument = PathArgument{};
    if (!takes_a_resource(request.operation)) argument = path_argument(request);
    // The first call of a run also removes what an earlier run's abrupt end left behind.
    std::call_once(core_->temps.earlier_taken, [this] {
        [[maybe_unused]] const bool queued = pool_->post(
            "\x01"
            "earlier writes",
            [core = core_] {
                // No call waits on this: a failure (no memory for the list) only leaves the files.
                try {
                    for (const std::string& name : core->temps.take_earlier())
                        ::unlink(name.c_str());
                } catch (...) {
                }
            });
    });
    std::string lane = lane_of(request, argument);
    auto answer = std::make_shared<Responder>(std::move(respond));
    const bool queued =
        pool_->post(std::move(lane), [core = core_, request = std::move(request),
                                      argument = std::move(argument), answer]() mutable {
            // On the worker, nothing else catches what the call throws.
            CallOutcome outcome = guarded([&]() -> CallOutcome {
                if (!argument) return std::unexpected(std::move(argument.error()));
                return core->run(request, std::move(*argument));
            });
            // A large write's body (a mapped file) is let go before the answer, not after it.
            request = CallRequest{};
            (*answer)(std::move(outcome));
        });
    if (!queued) (*answer)(no_worker());
}

CallOutcome FsService::Core::run(const CallRequest& request, PathArgument argument) {
    const std::string& op = request.operation;
    if (op == "read_text_file_lines_next") return next_line(request);
    if (op == "write") return write(request);

    const json& options = argument.options;
    auto checked = grants->check(argument.path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const std::string& path = *checked;

    if (op == "exists") return exists(*grants, path);
    if (op == "mkdir") return make_folder(*grants, path, options);
    if (op == "read_dir") return read_folder(path, *grants);
    if (op == "read_file" || op == "read_text_file") return read_whole(*grants, path);
    if (op == "read_text_file_lines") {
        auto fd = open_regular(*grants, path, O_RDONLY);
        if (!fd) return failure("open file", path, fd.error());
        auto reader = std::make_shared<Resource>();
        reader->fd = std::move(*fd);
        reader->path = path;
        reader->lines = true;
        auto rid = keep(std::move(reader));
        if (!rid) return std::unexpected(std::move(rid.error()));
        return json(*rid);
    }
    if (op == "open") {
        bool read = flag(options, "read");
        const bool write = flag(options, "write"), append = flag(options, "append");
        const bool truncate = flag(options, "truncate"), create = flag(options, "create");
        const bool create_new = flag(options, "createNew");
        if (!read && !write && !append) read = true;
        if ((truncate || create || create_new) && !write && !append) {
            return fail(ErrorKind::invalid_argument,
                        "invalid open options: creating or truncating needs write or append");
        }
        int flags = read && (write || append) ? O_RDWR : (write || append) ? O_WRONLY : O_RDONLY;
        if (append) flags |= O_APPEND;
        if (truncate) flags |= O_TRUNC;
        if (create) flags |= O_CREAT;
        if (create_new) flags |= O_CREAT | O_EXCL;
        auto fd = open_regular(*grants, path, flags, mode_option(options).value_or(0666));
        if (!fd) return failure("open file", path, fd.error());
        auto handle = std::make_shared<Resource>();
        handle->fd = std::move(*fd);
        handle->path = path;
        auto rid = keep(std::move(handle));
        if (!rid) return std::unexpected(std::move(rid.error()));
        return json(*rid);
    }
    // write_file
    if (flag(options, "append")) return append_file(*grants, path, request.raw_body(), options);
    return replace_file(*grants, path, request.raw_body(), options, temps);
}

CallOutcome FsService::Core::next_line(const CallRequest& request) {
    const auto rid = rid_of(request);
    auto reader = rid ? find(*rid) : nullptr;
    if (!reader || !reader->lines)
        return fail(ErrorKind::invalid_argument, "resource id is invalid");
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
        close(*rid);
        return json(nullptr);
    }
    std::string line = reader->pending.substr(0, newline);
    reader->pending.erase(0, newline == std::string::npos ? std::string::npos : newline + 1);
    if (line.ends_with('\r')) line.pop_back();
    std::size_t bad = 0;
    if (!valid_utf8(line, bad)) {
        return fail(ErrorKind::io, "failed to read file at path: " + quote_path(reader->path) +
                                       " with error: stream did not contain valid UTF-8");
    }
    return json(std::move(line));
}

CallOutcome FsService::Core::write(const CallRequest& request) {
    const auto rid = rid_of(request);
    auto handle = rid ? find(*rid) : nullptr;
    if (!handle || handle->lines)
        return fail(ErrorKind::invalid_argument, "resource id is invalid");
    std::vector<std::uint8_t> from_json;
    std::span<const std::uint8_t> data = request.raw_body();
    if (const auto it = request.args.find("data"); it != request.args.end()) {
        if (!it->is_array()) return invalid_args(request, "data", "a list of bytes");
        for (const json& v : *it) {
            if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) {
                return invalid_args(request, "data", "a list of bytes");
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

std::expected<std::uint32_t, CallError> FsService::Core::keep(std::shared_ptr<Resource> resource) {
    const std::lock_guard lock(resources_mutex);
    if (resources.size() >= kMaxOpenResources) {
        return fail(ErrorKind::io,
                    "too many open files: at most " + std::to_string(kMaxOpenResources) +
                        " file handles and line readers may be open at once; close one first");
    }
    const std::uint32_t rid = next_rid++;
    resources.emplace(rid, std::move(resource));
    return rid;
}

std::shared_ptr<FsService::Resource> FsService::Core::find(std::uint32_t rid) const {
    const std::lock_guard lock(resources_mutex);
    const auto it = resources.find(rid);
    return it == resources.end() ? nullptr : it->second;
}

bool FsService::Core::close(std::uint32_t rid) {
    const std::lock_guard lock(resources_mutex);
    return resources.erase(rid) > 0;
}

bool FsService::close_resource(std::uint32_t rid) { return core_->close(rid); }

bool FsService::holds_resource(std::uint32_t rid) const { return core_->find(rid) != nullptr; }

std::size_t FsService::worker_count() const { return pool_->thread_count(); }

}  // namespace velorin
