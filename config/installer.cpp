/*
 * Turns a downloaded update into a runnable installer and the command that starts it.
 * recognise_installer sorts the bytes by their leading signature, place_installer writes them into
 * a fresh private temporary folder (unpacking a ZIP archive through unpack_zip and choosing a
 * top-level .exe or .msi inside), and installer_launch then builds an InstallerLaunch from the
 * placed file, the install mode and the arguments. launch_command finally turns that into an argv
 * for this platform, resolving bare program names through find_program. The escaping helpers shape
 * each argument for the Windows setup program or Windows Installer command line that receives it.
 */
#include "installer.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>

namespace velorin {

namespace fs = std::filesystem;

namespace {

// True only when `bytes` holds at least the whole prefix; a shorter buffer never matches, so a
// truncated signature is simply not recognised.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// Of the kind the error number says, with the C library's English text under any locale.
CallError io_error(const std::string& what, const fs::path& path, int error) {
    // The error kind comes from the errno value, and the message reads like "failed to create
    // /tmp/x: <system text>".
    return {kind_of_errno(error), what + " " + path.string() + ": " + errno_text(error)};
}

// The archive itself is unusable; libzip's texts are its own, never translated. (It reads
// from memory here, so it reports no system errors.)
std::unexpected<CallError> bad_archive(std::string text) {
    // Every archive problem is reported as ErrorKind::io with a common "invalid Zip archive: "
    // prefix.
    return fail(ErrorKind::io, "invalid Zip archive: " + std::move(text));
}

// O_EXCL and O_NOFOLLOW: nothing already in the folder is followed or replaced.
std::expected<int, CallError> create_new_file(const fs::path& path, mode_t mode) {
    // Because of O_EXCL a path that already exists fails with EEXIST, so a ZIP that names the same
    // file twice stops at the second entry.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(io_error("failed to create", path, errno));
    return fd;
}

std::expected<void, CallError> write_all(int fd, const fs::path& path,
                                         std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A short write is not an error: the loop resumes from `done` until every byte is out.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A write interrupted by a signal is retried from the same offset.
            if (errno == EINTR) continue;
            return std::unexpected(io_error("failed to write", path, errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Closes the descriptor when the scope ends unless close() already did; the copy operations are
// deleted so the descriptor is never closed twice.
struct FdCloser {
    int fd;
    explicit FdCloser(int f) : fd(f) {}
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    std::expected<void, CallError> close(const fs::path& path) {
        // Setting fd to -1 right after the call keeps the destructor from closing the same number
        // again, even when close reports an error.
        const int rc = ::close(fd);
        fd = -1;
        // A failing close is reported as a write failure, so the caller does not treat the file as
        // completely written.
        if (rc != 0) return std::unexpected(io_error("failed to write", path, errno));
        return {};
    }
};

std::expected<void, CallError> write_new_file(const fs::path& path,
                                              std::span<const std::uint8_t> bytes, mode_t mode) {
    // On a write error the closer's destructor still closes the descriptor; the partly written
    // file stays on disk for the caller's cleanup to remove.
    auto fd = create_new_file(path, mode);
    if (!fd) return std::unexpected(fd.error());
    FdCloser closer{*fd};
    if (auto written = write_all(*fd, path, bytes); !written) return written;
    return closer.close(path);
}

// A name that stays inside the folder: relative, never above it, no NUL.
std::optional<fs::path> enclosed_name(std::string_view name) {
    // An absolute name, an empty name or one holding a NUL is refused before any part is looked
    // at.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    fs::path out;
    std::size_t start = 0;
    // Running i up to name.size() inclusive makes the end of the text act as a last separator, so
    // the final part is handled like the others.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i != name.size() && name[i] != '/') continue;
        const std::string_view part = name.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        // ".." removes the last kept part. With nothing kept it would rise above the folder, so it
        // is refused: "a/../b" gives "b", while "../x" gives none.
        if (part == "..") {
            if (!out.has_relative_path()) return std::nullopt;
            out = out.parent_path();
            continue;
        }
        out /= std::string(part);
    }
    // A name that reduces to nothing, such as "a/.." or "./", is refused as well.
    if (out.empty()) return std::nullopt;
    return out;
}

struct ZipCloser {
    // zip_discard closes the archive without writing anything back, which suits an archive opened
    // read-only from memory.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

std::expected<InstallerKind, std::string> recognise_installer(std::span<const std::uint8_t> bytes) {
    using namespace std::string_view_literals;
    // The ZIP prefixes are tested first, so bytes matching several signatures are treated as ZIP.
    if (starts_with(bytes, "PK\x03\x04"sv) || starts_with(bytes, "PK\x05\x06"sv) ||
        starts_with(bytes, "PK\x07\x08"sv) || starts_with(bytes, "PK00PK\x03\x04"sv)) {
        return InstallerKind::zip;
    }
    if (starts_with(bytes, "MZ"sv)) return InstallerKind::setup_program;
    if (starts_with(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) {
        return InstallerKind::windows_installer;
    }
    if (starts_with(bytes, "!<arch>\ndebian-binary"sv)) return InstallerKind::deb;
    // The AppImage test reads bytes 8 to 10, so the explicit size check guards those reads after
    // the four-byte prefix has matched.
    if (starts_with(bytes, "\x7F" "ELF"sv) && bytes.size() >= 11 && bytes[8] == 'A' &&
        bytes[9] == 'I' && bytes[10] == 2) {
        return InstallerKind::appimage;
    }
    return std::unexpected(std::string("invalid updater binary format"));
}

std::string escape_setup_argument(std::string_view argument) {
    const std::string text = sanitize_utf8(argument);
    // The argument is wrapped in quotes when it is empty or holds a space, tab or "/". Without the
    // quotes an empty argument would disappear.
    const bool wrap = text.empty() || text.find_first_of(" \t/") != std::string::npos;
    std::string out;
    if (wrap) out += '"';
    std::size_t backslashes = 0;
    // Backslashes are counted rather than copied, because their meaning depends on what follows
    // them. Before a quote they are doubled and one more escapes the quote, so x\"y becomes
    // x\\\"y; before any other byte they stay as they are.
    for (const char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    if (wrap) {
        out.append(2 * backslashes, '\\');
        out += '"';
    } else {
        out.append(backslashes, '\\');
    }
    return out;
}

std::string escape_msi_property(std::string_view argument) {
    // An empty value becomes four quote characters, which leaves an empty quoted item inside
    // LAUNCHAPPARGS.
    if (argument.empty()) return "\"\"\"\"";
    // Values without a space or quote are passed through unchanged.
    if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
    std::string quoted;
    for (const char c : argument) {
        if (c == '"') {
            // Each embedded quote becomes four quotes, because the value sits inside the already
            // quoted LAUNCHAPPARGS property.
            quoted += "\"\"\"\"";
        } else {
            quoted += c;
        }
    }
    const std::size_t equals = quoted.find('=');
    // A value that starts with '-' and holds '=' keeps its name outside the quoting, so -k=a b
    // becomes -k=""a b"", while a plain a b becomes ""a b"".
    if (quoted.front() == '-' && equals != std::string::npos) {
        return quoted.substr(0, equals) + "=\"\"" + quoted.substr(equals + 1) + "\"\"";
    }
    return "\"\"" + quoted + "\"\"";
}

std::string join_parameters(const std::vector<std::string>& parameters) {
    std::string out;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) out += ' ';
        out += parameters[i];
    }
    return out;
}

std::vector<std::string> setup_program_parameters(InstallMode mode,
                                                  const std::vector<std::string>& current_args,
                                                  const std::vector<std::string>& installer_args) {
    std::vector<std::string> out;
    // basic_ui adds no mode flags, so its list begins with "/UPDATE".
    if (mode == InstallMode::passive) out = {"/P", "/R"};
    if (mode == InstallMode::quiet) out = {"/S", "/R"};
    out.emplace_back("/UPDATE");
    out.emplace_back("/ARGS");
    // Only the current arguments are escaped; installer_args are appended exactly as given, after
    // them.
    for (const std::string& arg : current_args) out.push_back(escape_setup_argument(arg));
    out.insert(out.end(), installer_args.begin(), installer_args.end());
    return out;
}

InstallerCommand windows_installer_command(const std::string& package_path, InstallMode mode,
                                           const std::vector<std::string>& current_args,
                                           const std::vector<std::string>& installer_args,
                                           const std::optional<std::string>& systemroot) {
    InstallerCommand command;
    // Without SYSTEMROOT the bare name "msiexec.exe" is left for launch_command to look up on the
    // search path.
    command.file = systemroot ? *systemroot + "\\System32\\msiexec.exe" : "msiexec.exe";
    const char* mode_arg = mode == InstallMode::passive ? "/passive"
                           : mode == InstallMode::quiet ? "/quiet"
                                                        : "/qb+";
    command.parameters = {"/i", package_path, mode_arg, "/promptrestart"};
    command.parameters.insert(command.parameters.end(), installer_args.begin(), installer_args.end());
    command.parameters.emplace_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> escaped;
    for (const std::string& arg : current_args) escaped.push_back(escape_msi_property(arg));
    // The escaped current arguments are joined and wrapped in one more pair of quotes, forming a
    // single property value.
    command.parameters.push_back("LAUNCHAPPARGS=\"" + join_parameters(escaped) + "\"");
    return command;
}

std::expected<void, CallError> unpack_zip(std::span<const std::uint8_t> bytes,
                                          const fs::path& folder, UnpackLimits limits) {
    std::uint64_t inflated = 0;
    // The ratio cap is archive size times max_ratio, limited to max_total_bytes. The division test
    // avoids overflowing that product: with the defaults a 1 MiB archive may inflate to 200 MiB,
    // while a 10 MiB archive is past 1 GiB / 200 and gets the 1 GiB cap. max(…, 1) keeps a zero
    // ratio from dividing by zero.
    const std::uint64_t ratio_cap =
        bytes.size() > limits.max_total_bytes / std::max<std::uint64_t>(limits.max_ratio, 1)
            ? limits.max_total_bytes
            : static_cast<std::uint64_t>(bytes.size()) * limits.max_ratio;
    zip_error_t error;
    zip_error_init(&error);
    // The buffer is borrowed, not copied (freep 0), so `bytes` must stay alive until the archive
    // is discarded.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return bad_archive(std::move(text));
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        // On success the opened archive owns the source; on failure it does not, so the source is
        // freed here by hand.
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return bad_archive(std::move(text));
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        // A missing name is treated like a failed stat, because the name is needed to place the
        // entry.
        if (zip_stat_index(archive.get(), index, 0, &stat) != 0 || stat.name == nullptr) {
            return bad_archive(zip_strerror(archive.get()));
        }
        const std::string_view name = stat.name;
        const auto relative = enclosed_name(name);
        if (!relative) {
            return bad_archive("entry `" + std::string(name) + "` leads outside the update folder");
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes);
        // For Unix-made entries the high 16 bits of the external attributes hold the file mode,
        // which is used both for the link check and for the executable bit.
        const mode_t unix_mode = static_cast<mode_t>(attributes >> 16);
        if (opsys == ZIP_OPSYS_UNIX && S_ISLNK(unix_mode)) {
            // Links are never made: one could point anywhere on the disk.
            return bad_archive("entry `" + std::string(name) + "` is a symbolic link");
        }
        const fs::path target = folder / *relative;
        std::error_code ec;
        // The original name decides between folder and file, since enclosed_name has already
        // dropped the trailing "/". The name is never empty here, so back() is valid.
        if (name.back() == '/') {
            fs::create_directories(target, ec);
            if (ec) return std::unexpected(io_error("failed to create", target, ec.value()));
            continue;
        }
        // Parent folders are created for every file, because an archive need not list its folders
        // as separate entries.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(io_error("failed to create", target.parent_path(), ec.value()));
        std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), index, 0));
        if (!file) {
            return bad_archive(zip_strerror(archive.get()));
        }
        // Any execute bit on a Unix-made entry gives 0755; every other entry, including all
        // entries from other systems, gets 0644.
        const mode_t mode = (opsys == ZIP_OPSYS_UNIX && (unix_mode & 0111) != 0) ? 0755 : 0644;
        auto fd = create_new_file(target, mode);
        if (!fd) return std::unexpected(fd.error());
        FdCloser closer{*fd};
        // Piece by piece to the disk, counted against the caps as it inflates: a small archive
        // of zeros never reaches the memory or the disk whole.
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
            if (n < 0) {
                return bad_archive(zip_file_strerror(file.get()));
            }
            if (n == 0) break;
            // `inflated` runs across all entries, so both caps limit the whole archive and not
            // each file.
            inflated += static_cast<std::uint64_t>(n);
            // Over the host's limits rather than broken.
            if (inflated > limits.max_total_bytes) {
                return fail(ErrorKind::too_large, "invalid Zip archive: it unpacks to more than " +
                                                      std::to_string(limits.max_total_bytes) +
                                                      " bytes");
            }
            // The ratio cap is tested after the total cap, so when both are exceeded the
            // total-size message is the one reported.
            if (inflated > ratio_cap) {
                return fail(ErrorKind::too_large, "invalid Zip archive: it unpacks to more than " +
                                                      std::to_string(limits.max_ratio) +
                                                      " times its size");
            }
            const auto piece = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(n));
            if (auto written = write_all(*fd, target, piece); !written) return written;
        }
        if (auto closed = closer.close(target); !closed) return closed;
    }
    return {};
}

std::expected<PlacedInstaller, CallError> place_installer(std::span<const std::uint8_t> bytes,
                                                          std::string_view product,
                                                          std::string_view version,
                                                          const fs::path& temp_dir) {
    auto kind = recognise_installer(bytes);
    // Unrecognised bytes become an io error that carries recognise_installer's text.
    if (!kind) return fail(ErrorKind::io, std::move(kind.error()));

    const std::string stem = std::string(product) + "-" + std::string(version);
    // mkdtemp's six characters are letters and digits, and the folder is ours alone (0700).
    std::string pattern = (temp_dir / (stem + "-updater-XXXXXX")).string();
    // mkdtemp rewrites the X's in `pattern` in place, so `pattern` afterwards names the folder
    // that was created.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(io_error("failed to create", pattern, errno));
    }
    PlacedInstaller placed{*kind, fs::path(pattern), {}};
    // A refused or broken install leaves nothing of itself behind.
    struct RemoveOnFailure {
        // This refers to placed.folder; cleanup is declared after `placed`, so it is destroyed
        // first and the reference is still valid in the destructor.
        const fs::path& folder;
        bool keep = false;
        ~RemoveOnFailure() {
            std::error_code ec;
            // Every return runs this destructor. Only done() sets keep, so each error return
            // removes the whole folder along with whatever was already written into it.
            if (!keep) fs::remove_all(folder, ec);
        }
    } cleanup{placed.folder};
    // Marks the folder to keep, then returns a copy of `placed` as the result.
    const auto done = [&]() -> std::expected<PlacedInstaller, CallError> {
        cleanup.keep = true;
        return placed;
    };

    const auto write_as = [&](const std::string& suffix,
                              mode_t mode) -> std::expected<void, CallError> {
        // placed.file is set before the write, so the path is known even when the write fails.
        placed.file = placed.folder / (stem + "-installer." + suffix);
        return write_new_file(placed.file, bytes, mode);
    };
    switch (*kind) {
        case InstallerKind::setup_program:
            if (auto r = write_as("exe", 0644); !r) return std::unexpected(r.error());
            return done();
        case InstallerKind::windows_installer:
            if (auto r = write_as("msi", 0644); !r) return std::unexpected(r.error());
            return done();
        case InstallerKind::deb:
            if (auto r = write_as("deb", 0644); !r) return std::unexpected(r.error());
            return done();
        case InstallerKind::appimage:
            // Only the AppImage is written executable, because installer_launch runs it directly
            // instead of handing it to a handler.
            if (auto r = write_as("AppImage", 0755); !r) return std::unexpected(r.error());
            return done();
        case InstallerKind::zip:
            break;
    }
    if (auto unpacked = unpack_zip(bytes, placed.folder); !unpacked) {
        return std::unexpected(unpacked.error());
    }
    std::error_code ec;
    // The listing covers only the top level of the folder, and files in subfolders are never
    // chosen. The first .exe or .msi in iteration order wins, and the extension test is
    // case-sensitive, so ".EXE" is not taken.
    for (const fs::directory_entry& entry : fs::directory_iterator(placed.folder, ec)) {
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        const std::string extension = entry.path().extension().string();
        if (extension == ".exe" || extension == ".msi") {
            placed.kind = extension == ".exe" ? InstallerKind::setup_program
                                              : InstallerKind::windows_installer;
            placed.file = entry.path();
            return done();
        }
    }
    // If listing the folder failed, the loop body never ran and the error is reported here instead
    // of "not found".
    if (ec) return std::unexpected(io_error("failed to list", placed.folder, ec.value()));
    return fail(ErrorKind::io, "binary for the current target not found in the archive");
}

std::optional<fs::path> find_program(std::string_view name, std::string_view search_path) {
    const auto executable = [](const fs::path& path) -> std::optional<fs::path> {
        std::error_code ec;
        // is_regular_file follows symlinks, and access(X_OK) checks the execute permission for the
        // real user and group.
        if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
        return path;
    };
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    // A name with a slash is never searched: an absolute one is checked as it stands, and a
    // relative one such as "bin/x" is refused.
    if (name.find('/') != std::string_view::npos) {
        return name.front() == '/' ? executable(fs::path(name)) : std::nullopt;
    }
    std::size_t start = 0;
    // Using <= lets a trailing ':' produce one last empty part, so "/usr/bin::bin" searches
    // "/usr/bin" and skips both "" and "bin".
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        const std::string_view folder = search_path.substr(start, end - start);
        start = end + 1;
        // An empty or relative part would mean the working folder: never searched.
        if (folder.empty() || folder.front() != '/') continue;
        if (auto found = executable(fs::path(folder) / std::string(name))) return found;
    }
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> launch_command(const InstallerLaunch& launch,
                                                                    const fs::path& gio,
                                                                    std::string_view search_path) {
    std::string file = launch.file;
    // A relative file, such as msiexec.exe without SYSTEMROOT, is replaced by the absolute path
    // found on the search path, or the launch fails.
    if (file.empty() || file.front() != '/') {
        // msiexec.exe without SYSTEMROOT: only a program found on the PATH, never one beside us.
        const auto found = find_program(file, search_path);
        if (!found) return std::unexpected("the program `" + file + "` was not found");
        file = found->string();
    }
    if (launch.how == InstallerLaunch::How::execute) {
        std::vector<std::string> argv{file};
        argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
        return argv;
    }
    // The handler is given only the file; the parameter text in `launch` does not enter this argv.
    if (gio.empty() || !gio.is_absolute()) {
        return std::unexpected(std::string("the program `gio` was not found"));
    }
    return std::vector<std::string>{gio.string(), "open", file};
}

InstallerLaunch installer_launch(const PlacedInstaller& placed, InstallMode mode,
                                 const std::vector<std::string>& current_args,
                                 const std::vector<std::string>& installer_args,
                                 const std::optional<std::string>& systemroot) {
    InstallerLaunch launch;
    // Each kind keeps the default shell_open except appimage, the only kind that is executed
    // directly and the only one given `arguments` instead of a parameter text.
    switch (placed.kind) {
        case InstallerKind::windows_installer: {
            const InstallerCommand command = windows_installer_command(
                placed.file.string(), mode, current_args, installer_args, systemroot);
            launch.file = command.file;
            launch.parameters = join_parameters(command.parameters);
            break;
        }
        case InstallerKind::appimage:
            launch.how = InstallerLaunch::How::execute;
            launch.file = placed.file.string();
            launch.arguments = current_args;
            break;
        case InstallerKind::deb:
            // The desktop's package installer takes the package; it has no parameters.
            launch.file = placed.file.string();
            break;
        case InstallerKind::setup_program:
        // zip shares the setup program's parameters; place_installer never returns this kind,
        // because it sets the kind of the installer it found inside the archive.
        case InstallerKind::zip:
            launch.file = placed.file.string();
            launch.parameters =
                join_parameters(setup_program_parameters(mode, current_args, installer_args));
            break;
    }
    return launch;
}

}  // namespace velorin
