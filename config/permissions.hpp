#pragma once
// Which page calls the host carries out, and with which scopes: the catalogue of every
// service's permissions, the table resolved from the product's grants, and the check of a call.

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "call_error.hpp"

namespace velorin {

/// A scope entry: a JSON object whose keys the owning service defines ("url", "path", ...).
using ScopeEntry = nlohmann::json;

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> allow;  // operation names
    std::vector<std::string> deny;
    std::optional<std::vector<ScopeEntry>> scope_allow;
    std::optional<std::vector<ScopeEntry>> scope_deny;
};

/// Members are names of the same manifest's permissions or sets; the manifest "core" names
/// other manifests' default sets in full ("core:path:default").
struct PermissionSetEntry {
    std::string identifier;
    std::vector<std::string> members;
};

struct ServiceManifest {
    PermissionSetEntry default_set;
    std::map<std::string, PermissionEntry> permissions;
    std::map<std::string, PermissionSetEntry> permission_sets;
};

/// Sixteen manifests keyed by name ("core", "core:app", ..., "fs", "updater").
struct PermissionCatalogue {
    std::map<std::string, ServiceManifest> manifests;
};

PermissionCatalogue build_permission_catalogue();

enum class ExecutionContext { local, remote };

struct CommandGrant {
    ExecutionContext context = ExecutionContext::local;
    std::string remote_url_pattern;  // remote grants only
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::size_t> command_scope;
    bool operator==(const CommandGrant&) const = default;
};

struct ServiceScope {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;
    bool operator==(const ServiceScope&) const = default;
};

struct PermissionTable {
    // Keyed by command address, ordered by its bytes.
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    std::map<std::size_t, ServiceScope> command_scopes;
    std::map<std::string, ServiceScope, std::less<>> global_scopes;  // by service name
};

/// Resolves grant identifiers ("fs:default", "fs:allow-read-file") for one window label.
/// Throws std::runtime_error on an identifier the catalogue does not hold.
PermissionTable resolve_permissions(const PermissionCatalogue& catalogue,
                                    std::span<const std::string_view> grants,
                                    std::string_view window_label);

/// The product's grant list, resolved for the window "main".
std::span<const std::string_view> product_grants();

/// Glob match of a window or web view label: "*" any run, "?" one character, else exact.
bool label_matches(std::string_view pattern, std::string_view label);

/// The permission piece of the compiled context; read-only after start-up.
struct PermissionAuthority {
    PermissionCatalogue catalogue;
    PermissionTable table;

    /// Whether a page call may reach its service: the denied map, then the allowed map by exact
    /// address, then a grant fitting the page (local or not) and the window or web view label.
    /// Refusal (forbidden): "Command " + address + " not allowed by ACL". A remote grant needs
    /// the page's address to match, which this check does not receive: it never matches.
    [[nodiscard]] std::expected<void, CallError> check(std::string_view address,
                                                       std::string_view window_label,
                                                       std::string_view webview_label,
                                                       bool local_page) const;

    /// The opener's or the file service's global scope; null for any other service.
    [[nodiscard]] const ServiceScope* global_scope(std::string_view service) const;
};

/// Catalogue and table of this product; called once on the start-up thread.
PermissionAuthority build_permission_authority();

}  // namespace velorin
