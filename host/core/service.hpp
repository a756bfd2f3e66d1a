#pragma once
// A native service as the page reaches it: named operations answered with a value or an error.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "call_error.hpp"

namespace velorin {

struct CompiledContext;
class HostControl;

/// One page call as it reaches a service.
struct CallRequest {
    std::string operation;
    nlohmann::json args = nlohmann::json::object();
    std::vector<std::uint8_t> body;  // raw body calls (fs write_file)
    /// A raw body that stays where it came (a mapped file), in place of `body` while its owner
    /// is set: a large write is not copied once more on its way to the disk.
    std::span<const std::uint8_t> body_view;
    std::shared_ptr<const void> body_owner;
    [[nodiscard]] std::span<const std::uint8_t> raw_body() const {
        return body_owner ? body_view : std::span<const std::uint8_t>(body);
    }
    std::map<std::string, std::string> headers;
    std::string window_label = "main";
};

/// A JSON value, or raw bytes answered as they are (fs read_file).
using CallValue = std::variant<nlohmann::json, std::vector<std::uint8_t>>;
using CallOutcome = std::expected<CallValue, CallError>;
/// Called exactly once per call, from any thread.
using Responder = std::function<void(CallOutcome)>;

/// The error a call answers for an exception its service let out: type and value errors (of
/// the JSON library, or std::invalid_argument and std::out_of_range) come from arguments that
/// were read without a check, and are invalid-argument ("invalid arguments: …"); anything
/// else, std::bad_alloc included, is internal.
CallError error_of_exception(std::exception_ptr exception) noexcept;

/// Runs `work` and answers what it answers, or the error of what it throws: for the parts of a
/// call that run on a worker thread or in a callback, where nothing else would catch it.
CallOutcome guarded(const std::function<CallOutcome()>& work) noexcept;

/// A responder that answers once, whatever its holders do: a second answer is dropped, and
/// when the last copy goes without an answer the call is answered with an internal error.
Responder answer_once(Responder respond);

/// What a service may use when it is initialised and while it runs.
struct ServiceEnv {
    const CompiledContext& context;
    const nlohmann::json* settings;  // the service's configuration entry, or null
    HostControl& host;
};

class Service {
public:
    explicit Service(std::string name) : name_(std::move(name)) {}
    virtual ~Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }

    /// Reads the service's settings; a failure stops the start of the application.
    virtual std::expected<void, std::string> initialise(const ServiceEnv& /*env*/) { return {}; }
    /// Scripts the service injects into every page, before the page's own.
    [[nodiscard]] virtual std::vector<std::string> page_scripts() const { return {}; }
    /// Runs one operation; an operation the service lacks is answered, never dropped.
    virtual void call(CallRequest request, Responder respond);

    static CallOutcome unknown_operation(std::string_view operation) {
        return fail(ErrorKind::unknown_command, "Command " + std::string(operation) + " not found");
    }
    /// The answer to a call that cannot run because the system has no thread left for it.
    static CallOutcome no_worker() {
        return fail(ErrorKind::internal, "no worker thread could be started");
    }

private:
    std::string name_;
};

/// An ordered list of uniquely named services. Registering a name again removes the earlier
/// service and appends the new one.
class ServiceList {
public:
    void add(std::unique_ptr<Service> service);
    [[nodiscard]] Service* find(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> names() const;
    [[nodiscard]] const std::vector<std::unique_ptr<Service>>& items() const { return items_; }

private:
    std::vector<std::unique_ptr<Service>> items_;
};

/// Requests the host may receive from services: ending the event loop, and restarting after it.
class HostControl {
public:
    virtual ~HostControl() = default;
    virtual void request_exit(int code) = 0;
    virtual void request_restart() = 0;
};

}  // namespace velorin
