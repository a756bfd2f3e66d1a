/*
 * Wraps libcurl's URL API: parse_url loads the text into a CURLU handle owned by a unique_ptr that
 * frees it, then copies out the normalised URL with its scheme, host, port and path.
 */
#include "url.hpp"

#include <curl/curl.h>

#include <memory>

namespace velorin {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    // A part libcurl cannot give, such as a port the URL does not state, becomes an empty string
    // rather than an error.
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return std::unexpected("out of memory");
    // curl_url_set needs a NUL-terminated string, which a string_view does not promise.
    const std::string owned(text);
    // Any scheme is accepted here; callers decide which ones they allow.
    const CURLUcode rc =
        curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        return std::unexpected("invalid URL `" + owned + "`: " + curl_url_strerror(rc));
    }
    ParsedUrl parsed;
    parsed.text = part(url.get(), CURLUPART_URL);
    parsed.scheme = part(url.get(), CURLUPART_SCHEME);
    parsed.host = part(url.get(), CURLUPART_HOST);
    parsed.port = part(url.get(), CURLUPART_PORT);
    parsed.path = part(url.get(), CURLUPART_PATH);
    return parsed;
}

}  // namespace velorin
