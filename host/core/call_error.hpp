#pragma once
// What a failed page call answers: a kind that code on either side decides on, and a text for
// people. Kinds are fixed words; texts are English whatever the process's locale, and may
// change.
//
// Header-only: the web-process extension answers its own failures in the same form.

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velorin {

enum class ErrorKind {
    not_found,         // ENOENT; ENOTDIR met on the way to a path
    exists,            // EEXIST
    denied,            // the system refused: EACCES, EPERM, EROFS
    forbidden,         // the host's own rules refused (grants, permission table, scopes)
    not_a_file,        // a folder, FIFO, socket or device where a file was wanted
    not_a_folder,      // a file where a folder was wanted
    too_large,         // EFBIG, a body or file over the host's limits
    no_space,          // ENOSPC, EDQUOT
    invalid_argument,  // missing or mistyped arguments, malformed headers, bad values
    unknown_command,   // no such service or operation
    network,           // an update connection failed
    signature,         // an update's signature was refused
    cancelled,
    io,        // any other system or transport failure
    internal,  // an unexpected exception, an allocation failure
};

/// The kind's name on the wire: lower-case words joined by hyphens.
constexpr std::string_view wire_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found:
            return "not-found";
        case ErrorKind::exists:
            return "exists";
        case ErrorKind::denied:
            return "denied";
        case ErrorKind::forbidden:
            return "forbidden";
        case ErrorKind::not_a_file:
            return "not-a-file";
        case ErrorKind::not_a_folder:
            return "not-a-folder";
        case ErrorKind::too_large:
            return "too-large";
        case ErrorKind::no_space:
            return "no-space";
        case ErrorKind::invalid_argument:
            return "invalid-argument";
        case ErrorKind::unknown_command:
            return "unknown-command";
        case ErrorKind::network:
            return "network";
        case ErrorKind::signature:
            return "signature";
        case ErrorKind::cancelled:
            return "cancelled";
        case ErrorKind::io:
            return "io";
        case ErrorKind::internal:
            return "internal";
    }
    return "internal";
}

struct CallError {
    ErrorKind kind = ErrorKind::internal;
    std::string message;

    friend bool operator==(const CallError&, const CallError&) = default;
};

/// A failure for a std::expected result.
inline std::unexpected<CallError> fail(ErrorKind kind, std::string message) {
    return std::unexpected(CallError{kind, std::move(message)});
}

/// The kind of a system error number. ENOTDIR is taken as met on the way to the path; where a
/// folder was wanted at the path itself, the caller says not_a_folder.
constexpr ErrorKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return ErrorKind::not_found;
        case EEXIST:
            return ErrorKind::exists;
        case EACCES:
        case EPERM:
        case EROFS:
            return ErrorKind::denied;
        case EISDIR:
            return ErrorKind::not_a_file;
        case EFBIG:
            return ErrorKind::too_large;
        case ENOSPC:
        case EDQUOT:
            return ErrorKind::no_space;
        case ECANCELED:
            return ErrorKind::cancelled;
        case ENOMEM:
            return ErrorKind::internal;
        default:
            return ErrorKind::io;
    }
}

/// The C library's English description of a system error number ("No such file or
/// directory"), never its translation under the process's locale.
inline std::string errno_text(int err) {
    if (const char* text = ::strerrordesc_np(err)) return text;
    return "Unknown error " + std::to_string(err);
}

/// A failure of the system, of the kind its error number says.
inline std::unexpected<CallError> fail_errno(int err, std::string_view before) {
    return fail(kind_of_errno(err), std::string(before) + errno_text(err));
}

/// The wire form, {"kind": ..., "message": ...} as JSON text. Bytes of the text that are not
/// UTF-8 are replaced, so that any text can be sent.
inline std::string error_json(const CallError& error) {
    const nlohmann::json value{{"kind", wire_name(error.kind)}, {"message", error.message}};
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velorin
