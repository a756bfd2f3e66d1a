#pragma once
// The updater service: check for a release, download and verify it, start its installer.
//
//   check                {headers?, timeout?, proxy?, target?, allowDowngrades?}
//                        -> null or {rid, currentVersion, version, date, body, rawJson}
//   download             {rid, onEvent, headers?, timeout?} -> rid of the verified bytes
//   install              {updateRid, bytesRid} -> no answer: the host ends
//   download_and_install {rid, onEvent, headers?, timeout?} -> no answer: the host ends
// An installer that could not be started fails the call instead; the host runs on and its file
// stays in the update folder the error names. `timeout` is in milliseconds, 0 for none.
// Progress goes to the channel named by onEvent ("__CHANNEL__:<id>") as {index, message} and
// a last {index, end: true}. Every operation runs on the service's workers.
// Error kinds: invalid_argument (arguments, resource ids), network (no connection, a failed
// status, no release offered), io (an answer or manifest that cannot be used), too_large,
// signature (the download's signature refused), and the system's for the installer's file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "installer.hpp"
#include "service.hpp"
#include "task_pool.hpp"
#include "update_manifest.hpp"
#include "updater_settings.hpp"

namespace velorin {

/// Bounds of every update transfer: connecting, and time without progress (under 1 byte/s).
inline constexpr long kConnectTimeoutMs = 15'000;
inline constexpr long kLowSpeedBytesPerSecond = 1;
inline constexpr long kLowSpeedSeconds = 30;
/// The whole check, when the caller names no limit of its own.
inline constexpr long kCheckTimeoutMs = 60'000;
/// The longest limit a caller may ask for (a day); longer values are held to it.
inline constexpr long kMaxTimeoutMs = 86'400'000;
/// A release manifest is small JSON; a larger answer is refused before it fills the memory.
inline constexpr std::size_t kMaxManifestBytes = 4u * 1024 * 1024;

/// A caller's `timeout` in milliseconds as libcurl takes it: 0 stays "no limit", anything
/// beyond kMaxTimeoutMs is held to it so it never wraps to a negative long.
constexpr long clamp_timeout_ms(std::uint64_t ms) {
    return ms > static_cast<std::uint64_t>(kMaxTimeoutMs) ? kMaxTimeoutMs : static_cast<long>(ms);
}

/// A release offered by a check, kept until the page closes it or the host ends.
struct PendingUpdate {
    std::string current_version;
    std::string version;
    std::optional<Rfc3339Time> date;
    std::optional<std::string> body;
    nlohmann::json raw_manifest;
    std::string download_url;
    std::string signature;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> proxy;
    std::string product_name;
};

/// Sends one message to a page callback; must be safe to call from a worker thread.
using ChannelSink = std::function<void(std::uint64_t callback, const nlohmann::json& data)>;
/// Hands out resource ids; shared by every holder of page resources so ids never collide.
using RidSource = std::function<std::uint32_t()>;

/// What the host platform does once an installer is placed; replaced in tests.
struct UpdaterPlatform {
    std::function<std::vector<std::string>()> current_arguments;
    /// Starts the installer; an error when it could not be handed over or started.
    std::function<std::expected<void, CallError>(const InstallerLaunch&)> launch;
    std::function<void()> before_exit;
    std::function<void(int)> exit_process;
    std::function<std::filesystem::path()> temp_dir;
    std::string target = "linux";
    std::string arch = "x86_64";
};
UpdaterPlatform default_updater_platform();

class UpdaterService final : public Service {
public:
    explicit UpdaterService(UpdaterPlatform platform = default_updater_platform(),
                            RidSource rids = {});
    ~UpdaterService() override;

    std::expected<void, std::string> initialise(const ServiceEnv& env) override;
    void call(CallRequest request, Responder respond) override;

    void set_channel_sink(ChannelSink sink);
    /// Drops a pending update or downloaded bytes; false when the rid is not this service's.
    bool close_resource(std::uint32_t rid);
    [[nodiscard]] bool holds_resource(std::uint32_t rid) const;

private:
    using Resource = std::variant<std::shared_ptr<const PendingUpdate>,
                                  std::shared_ptr<const std::vector<std::uint8_t>>>;
    CallOutcome check(const CallRequest& request);
    CallOutcome download(const CallRequest& request, bool then_install);
    CallOutcome install(const CallRequest& request);
    CallOutcome install_bytes(const PendingUpdate& update, std::span<const std::uint8_t> bytes);
    void send(std::optional<std::uint64_t> channel, const nlohmann::json& data);
    std::uint32_t keep(Resource resource);
    std::optional<Resource> find(std::uint32_t rid) const;

    UpdaterPlatform platform_;
    RidSource rids_;
    UpdaterSettings settings_;
    InstallMode install_mode_ = InstallMode::passive;
    std::vector<std::string> installer_args_;
    std::string product_name_;
    SemanticVersion current_version_;
    PackageKind package_kind_;

    mutable std::mutex mutex_;
    std::map<std::uint32_t, Resource> resources_;
    ChannelSink sink_;
    std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
    TaskPool pool_{4};  // last: its workers finish before the members above go
};

}  // namespace velorin
