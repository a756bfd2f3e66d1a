#pragma once
// The updater service: check for a release, download and verify it, start its installer.
//
//   check                {headers?, timeout?, proxy?, target?, allowDowngrades?}
//                        -> null or {rid, currentVersion, version, date, body, rawJson}
//   download             {rid, onEvent, headers?, timeout?} -> rid of the verified bytes
//   install              {updateRid, bytesRid} -> no answer: the host ends
//   download_and_install {rid, onEvent, headers?, timeout?} -> no answer: the host ends
// Progress goes to the channel named by onEvent ("__CHANNEL__:<id>") as {index, message} and
// a last {index, end: true}. Every operation runs on the service's workers.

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
    std::function<void(const InstallerLaunch&)> launch;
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
