#pragma once
// What a downloaded update is, where it is written, and how it is started.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "call_error.hpp"

namespace velorin {

/// zip: unpacked, the installer inside decides. deb and appimage are this platform's own kinds.
enum class InstallerKind { zip, setup_program, windows_installer, deb, appimage };

/// From the first bytes; "invalid updater binary format" for anything else.
std::expected<InstallerKind, std::string> recognise_installer(std::span<const std::uint8_t> bytes);

enum class InstallMode { passive, basic_ui, quiet };

/// One argument as the setup program's command line reads it.
std::string escape_setup_argument(std::string_view argument);
/// One argument as a Windows Installer property value (inside LAUNCHAPPARGS).
std::string escape_msi_property(std::string_view argument);
/// The parameters joined by single spaces.
std::string join_parameters(const std::vector<std::string>& parameters);

/// The setup program's parameters: mode, "/UPDATE", "/ARGS", the current arguments, extras.
std::vector<std::string> setup_program_parameters(InstallMode mode,
                                                  const std::vector<std::string>& current_args,
                                                  const std::vector<std::string>& installer_args);

struct InstallerCommand {
    std::string file;
    std::vector<std::string> parameters;
};
/// msiexec with the package; `systemroot` is the SYSTEMROOT variable, if set.
InstallerCommand windows_installer_command(const std::string& package_path, InstallMode mode,
                                           const std::vector<std::string>& current_args,
                                           const std::vector<std::string>& installer_args,
                                           const std::optional<std::string>& systemroot);

struct PlacedInstaller {
    InstallerKind kind;  // never zip: the installer found inside it
    std::filesystem::path folder;
    std::filesystem::path file;
};

/// Creates "<product>-<version>-updater-XXXXXX" under `temp_dir` and writes the installer there
/// (a ZIP archive is unpacked and its top-level .exe or .msi taken). Errors: the system's kind
/// for a file that cannot be written, too_large for an archive over the limits, io for bytes
/// that are no installer.
std::expected<PlacedInstaller, CallError> place_installer(std::span<const std::uint8_t> bytes,
                                                          std::string_view product,
                                                          std::string_view version,
                                                          const std::filesystem::path& temp_dir);

/// What an archive may unpack to: in all, and as a multiple of the archive's own size.
struct UnpackLimits {
    std::uint64_t max_total_bytes = 1ull << 30;
    std::uint64_t max_ratio = 200;
};

/// Unpacks a ZIP archive from memory into `folder`, entry by entry; names that leave it, links,
/// and archives that inflate beyond `limits` are refused.
std::expected<void, CallError> unpack_zip(std::span<const std::uint8_t> bytes,
                                          const std::filesystem::path& folder,
                                          UnpackLimits limits = {});

/// How the platform starts the installer: handed to the system's default handler with its
/// parameter text, or run directly with its arguments (an AppImage is the new program itself).
struct InstallerLaunch {
    enum class How { shell_open, execute };
    How how = How::shell_open;
    std::string file;
    std::string parameters;
    std::vector<std::string> arguments;
};

/// The absolute path of `name` in a PATH-like list of folders ("" parts are skipped, never the
/// working folder); a name holding "/" is taken only when absolute. Only executable files count.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

/// The argument list that starts `launch` here: an AppImage runs itself; anything else goes to
/// GIO's default handler (`gio` given as its absolute path). Relative programs are refused.
std::expected<std::vector<std::string>, std::string> launch_command(const InstallerLaunch& launch,
                                                                    const std::filesystem::path& gio,
                                                                    std::string_view search_path);

InstallerLaunch installer_launch(const PlacedInstaller& placed, InstallMode mode,
                                 const std::vector<std::string>& current_args,
                                 const std::vector<std::string>& installer_args,
                                 const std::optional<std::string>& systemroot);

}  // namespace velorin
