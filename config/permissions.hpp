#pragma once
// Which page calls the host carries out, and with which scopes.

#include <string>
#include <vector>

namespace velorin {

/// The permission piece of the compiled context: catalogue, resolved table and scopes.
struct PermissionAuthority {
    std::vector<std::string> allowed_commands;
};

}  // namespace velorin
