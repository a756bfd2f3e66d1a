#pragma once
// How a failed call shows in a test's messages: its kind beside its text.

#include <ostream>

#include "call_error.hpp"

namespace velorin {

inline std::ostream& operator<<(std::ostream& out, ErrorKind kind) {
    return out << wire_name(kind);
}

inline std::ostream& operator<<(std::ostream& out, const CallError& error) {
    return out << wire_name(error.kind) << ": " << error.message;
}

}  // namespace velorin
