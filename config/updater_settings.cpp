/*
 * Turns the service's "updater" settings entry into UpdaterSettings: a required string pubkey and
 * an optional list of endpoint URLs. Each URL is parsed by parse_url and kept only if its scheme
 * is https. The first problem ends the read, and its reason is prefixed with the entry's name.
 */
#include "updater_settings.hpp"

namespace velorin {

std::expected<UpdaterSettings, std::string> read_updater_settings(const nlohmann::json* entry) {
    const auto fail = [](const std::string& reason) {
        return std::unexpected("invalid settings entry `updater`: " + reason);
    };
    if (entry == nullptr || !entry->is_object()) return fail("expected an object");

    UpdaterSettings settings;
    const auto pubkey = entry->find("pubkey");
    if (pubkey == entry->end()) return fail("missing field `pubkey`");
    if (!pubkey->is_string()) return fail("field `pubkey` must be a string");
    settings.pubkey = pubkey->get<std::string>();

    // An absent endpoints field leaves the list empty without error; a present one must be an
    // array in which every item parses.
    if (const auto endpoints = entry->find("endpoints"); endpoints != entry->end()) {
        if (!endpoints->is_array()) return fail("field `endpoints` must be a list");
        for (const nlohmann::json& item : *endpoints) {
            if (!item.is_string()) return fail("every endpoint must be a URL string");
            auto url = parse_url(item.get<std::string>());
            if (!url) return fail(url.error());
            if (url->scheme != "https") {
                return fail(
                    "The configured updater endpoint must use a secure protocol like `https`.");
            }
            settings.endpoints.push_back(std::move(*url));
        }
    }
    return settings;
}

}  // namespace velorin
