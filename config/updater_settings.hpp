#pragma once
// The updater service's own reading of its settings entry.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "url.hpp"

namespace velorin {

struct UpdaterSettings {
    std::vector<ParsedUrl> endpoints;
    std::string pubkey;
};

/// Reads the "updater" entry; unknown keys are ignored. The error names the entry and the reason.
std::expected<UpdaterSettings, std::string> read_updater_settings(const nlohmann::json* entry);

}  // namespace velorin
