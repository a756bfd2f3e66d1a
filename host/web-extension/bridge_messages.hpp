#pragma once
// What the host and its web-process extension share: the messages' names and the sealed
// memory files that carry large byte bodies between the two processes. A body passed as a
// file descriptor is copied once into the file and once out of it, where a message's own
// parameters would be copied several times on the way.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>

namespace velorin::bridge_messages {

/// Host -> page: the bytes of a large answer, "(t)" (its token) with the file of the bytes.
inline constexpr const char* kBytes = "velorin-bytes";
/// Page -> host, once per page: large answers can come as messages.
inline constexpr const char* kReady = "velorin-ready";
/// Page -> host: a call with a raw body, "(sssmsms)" (key, address, origin, path header,
/// options header) with the file of the body; answered "(us)" (one of the Reply kinds, text).
/// The bytes cross between the page's buffers and the files through a small buffer of the
/// bridge: the page never gets a buffer the engine's C interface has touched (such a buffer can
/// never be transferred), and no large buffer is made only to be copied again.
inline constexpr const char* kCall = "velorin-call";
/// The global the extension gives the main frame's page world, which the bridge takes.
inline constexpr const char* kSendFunction = "__velorinSendBytes";

enum Reply : std::uint32_t {
    kAnswer = 0,   // text: the answer as JSON, empty for none
    kError = 1,    // text: the call's error
    kRefused = 2,  // a call with a wrong key: nothing said (empty text)
};

/// The largest body a call may carry, as for a scheme request's body.
inline constexpr std::uint64_t kMaxBodySize = std::uint64_t{1} << 30;

/// The seals that make the file's content fixed once it is sent.
inline constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

/// An empty memory file that can be sealed; errno on failure.
inline std::expected<int, int> new_memory_file() {
    const int fd = memfd_create("velorin-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::unexpected(errno);
    return fd;
}

/// Appends the bytes to the file; errno on failure.
inline std::expected<void, int> append_to_file(int fd, const void* data, std::size_t size) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, from + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

/// Fixes the file's content for good; errno on failure.
inline std::expected<void, int> seal_file(int fd) {
    if (fcntl(fd, F_ADD_SEALS, kSeals) != 0) return std::unexpected(errno);
    return {};
}

/// A sealed memory file holding a copy of the bytes; errno on failure.
inline std::expected<int, int> sealed_file_of(const void* data, std::size_t size) {
    const auto fd = new_memory_file();
    if (!fd) return fd;
    auto done = append_to_file(*fd, data, size);
    if (done) done = seal_file(*fd);
    if (!done) {
        ::close(*fd);
        return std::unexpected(done.error());
    }
    return fd;
}

/// The size of a memory file whose content can no longer change; EPERM for one that can.
inline std::expected<std::uint64_t, int> sealed_size(int fd) {
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) return std::unexpected(errno);
    constexpr int kFixed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if ((seals & kFixed) != kFixed) return std::unexpected(EPERM);
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

/// Reads `size` bytes from `offset` of the file into `target`; errno on failure.
inline std::expected<void, int> read_file_into(int fd, void* target, std::size_t size,
                                               std::uint64_t offset = 0) {
    auto* to = static_cast<std::uint8_t*>(target);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, to + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace velorin::bridge_messages
