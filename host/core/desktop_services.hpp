#pragma once
// The opener, dialog and shell services: the desktop's handler and dialogs behind the scopes.

#include <filesystem>
#include <memory>

#include "desktop.hpp"
#include "file_grants.hpp"
#include "scopes.hpp"
#include "service.hpp"

namespace velorin {

/// What several services share while the program runs.
struct HostState {
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<FileAccessGrants> grants = std::make_shared<FileAccessGrants>();
    std::shared_ptr<OpenPathScope> open_paths = std::make_shared<OpenPathScope>();
    /// File that remembers the last folder picked in the folder dialog; empty: not kept.
    std::filesystem::path last_folder_file;
    /// File that lists the temporary files of writes under way; empty: not kept.
    std::filesystem::path pending_writes_file;
};

/// The folder picked last in an earlier run, granted again (its direct entries) and openable.
void restore_last_picked_folder(const HostState& state);

std::unique_ptr<Service> make_opener_service(std::shared_ptr<HostState> state, std::size_t script);
std::unique_ptr<Service> make_dialog_service(std::shared_ptr<HostState> state, std::size_t script);
std::unique_ptr<Service> make_shell_service(std::shared_ptr<HostState> state, std::size_t script);

}  // namespace velorin
