#pragma once
// The host's core services that answer the page about the application, its window and the
// objects it holds for the page.
//
//   app        name, version, identifier, host_version, bundle_type ("deb" or null),
//              supports_multiple_windows (false), register_listener / remove_listener (null)
//   resources  close {rid}: drops an object the host keeps for the page
//   window     queries of the one window, {label?} naming it (the caller's window by default);
//              answered by the toolkit once the window exists
//   webview    get_all_webviews, webview_position, webview_size {label?},
//              internal_toggle_devtools (null: developer tools are not set up)

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application.hpp"
#include "service.hpp"

namespace velorin {

/// The version of the host's own library, as the page may ask it.
inline constexpr std::string_view kHostVersion = "2.1.2";

class AppService final : public Service {
  public:
    explicit AppService(const Application& app) : Service("app"), app_(app) {}
    void call(CallRequest request, Responder respond) override;

  private:
    const Application& app_;
};

/// Drops the resource with this id when it holds it; false when the id is not its own.
using ResourceCloser = std::function<bool(std::uint32_t rid)>;

class ResourcesService final : public Service {
  public:
    /// Each holder of page resources is asked in turn.
    explicit ResourcesService(std::vector<ResourceCloser> holders)
        : Service("resources"), holders_(std::move(holders)) {}
    void call(CallRequest request, Responder respond) override;

  private:
    std::vector<ResourceCloser> holders_;
};

/// What the toolkit answers about the window and its web view. Called on the main loop, with an
/// operation of `WindowService::toolkit_operations` and the call's arguments.
class WindowBackend {
  public:
    virtual ~WindowBackend() = default;
    virtual CallOutcome window_query(std::string_view operation, const nlohmann::json& args) = 0;
    virtual CallOutcome webview_query(std::string_view operation, const nlohmann::json& args) = 0;
};

/// The "window" or the "webview" service. It exists from the start, so the services keep their
/// order; the toolkit attaches its backend once the window is made.
class WindowService final : public Service {
  public:
    enum class Kind { window, webview };
    WindowService(const Application& app, Kind kind);

    void set_backend(std::shared_ptr<WindowBackend> backend);
    void call(CallRequest request, Responder respond) override;

    /// The operations the toolkit answers for this kind of service.
    static const std::vector<std::string_view>& toolkit_operations(Kind kind);

  private:
    CallOutcome run(const CallRequest& request);

    const Application& app_;
    Kind kind_;
    std::mutex mutex_;
    std::shared_ptr<WindowBackend> backend_;
};

/// The window or webview service among the application's core services, if registered.
WindowService* find_window_service(const Application& app, WindowService::Kind kind);

}  // namespace velorin
