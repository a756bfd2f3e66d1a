#include "updater_service.hpp"

#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "compiled_context.hpp"
#include "minisign.hpp"

extern char** environ;

namespace velorin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kUserAgent = "velorin-updater/2.10.1";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!token) return false;
    }
    return true;
}

bool valid_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// A later pair with the same name, in any case, replaces the earlier one.
void set_header(HeaderList& headers, std::string name, std::string value) {
    for (auto& [n, v] : headers) {
        if (ascii_iequal(n, name)) {
            n = std::move(name);
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (ascii_iequal(n, name)) return true;
    }
    return false;
}

std::expected<HeaderList, std::string> read_headers(const json& args, HeaderList base = {}) {
    const auto it = args.find("headers");
    if (it == args.end() || it->is_null()) return base;
    if (!it->is_array()) return std::unexpected(std::string("invalid args `headers`: expected a list of pairs"));
    for (const json& pair : *it) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return std::unexpected(std::string("invalid args `headers`: expected a list of pairs"));
        }
        const auto& name = pair[0].get_ref<const std::string&>();
        const auto& value = pair[1].get_ref<const std::string&>();
        if (!valid_header_name(name)) return std::unexpected(std::string("invalid HTTP header name"));
        if (!valid_header_value(value)) return std::unexpected(std::string("failed to parse header value"));
        set_header(base, name, value);
    }
    return base;
}

std::expected<std::optional<long>, std::string> read_timeout(const json& args) {
    const auto it = args.find("timeout");
    if (it == args.end() || it->is_null()) return std::optional<long>();
    if (!it->is_number_unsigned()) {
        return std::unexpected(std::string("invalid args `timeout`: expected whole milliseconds"));
    }
    return std::optional<long>(static_cast<long>(it->get<std::uint64_t>()));
}

std::optional<std::uint64_t> channel_of(const json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    std::string_view text = it->get_ref<const std::string&>();
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    text.remove_prefix(kChannelPrefix.size());
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return id;
}

std::optional<std::uint32_t> rid_of(const json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// "+" and digits only, fitting in 64 bits.
std::optional<std::uint64_t> content_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return n;
}

std::string_view reason_phrase(long status) {
    static const std::map<long, std::string_view> kReasons = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"},
        {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
        {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"}};
    const auto it = kReasons.find(status);
    return it == kReasons.end() ? "<unknown status code>" : it->second;
}

// ---- HTTP: one GET with libcurl ----

struct HttpRequest {
    std::string url;
    HeaderList headers;
    std::optional<long> timeout_ms;
    std::optional<std::string> proxy;
    std::shared_ptr<std::atomic<bool>> stop;
};

enum class HttpFailure { sending, body };
struct HttpError {
    HttpFailure kind;
    long status = 0;  // a response had arrived when the body broke off
};

struct HttpResult {
    long status = 0;
    std::vector<std::uint8_t> body;  // only when no piece handler was given
};

// Called for each piece of a 2xx body; `length` is the final response's Content-Length.
using PieceHandler = std::function<void(std::span<const std::uint8_t> piece,
                                        std::optional<std::uint64_t> length)>;

struct Transfer {
    CURL* curl = nullptr;
    PieceHandler on_piece;
    HttpResult result;
    std::optional<std::uint64_t> length;
    bool stopped_on_status = false;
    std::shared_ptr<std::atomic<bool>> stop;
};

size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        self->length.reset();  // a new response of the redirect chain
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos &&
               ascii_iequal(line.substr(0, colon), "content-length")) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                  value.back() == '\t')) {
            value.remove_suffix(1);
        }
        self->length = content_length(value);
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
    if (self->on_piece) {
        if (status < 200 || status > 299) {
            // The status alone decides; the body of a failed download is not read.
            self->stopped_on_status = true;
            return 0;
        }
        self->on_piece({reinterpret_cast<const std::uint8_t*>(data), n}, self->length);
    } else {
        self->result.body.insert(self->result.body.end(), data, data + n);
    }
    return n;
}

int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(self_ptr);
    return self->stop && self->stop->load() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::expected<HttpResult, HttpError> http_get(const HttpRequest& request, PieceHandler on_piece = {}) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(HttpError{HttpFailure::sending});
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.on_piece = std::move(on_piece);
    transfer.stop = request.stop;

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // https only, redirects included: a redirect must never downgrade the connection.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // libcurl does not read SSL_CERT_FILE itself.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
    }
    if (request.timeout_ms) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, *request.timeout_ms);
    if (request.proxy) curl_easy_setopt(c, CURLOPT_PROXY, request.proxy->c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // No automatic Accept-Encoding: the body is the file's own bytes.
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    transfer.result.status = status;
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.stopped_on_status)) {
        return std::move(transfer.result);
    }
    const bool had_response = status != 0 && rc != CURLE_TOO_MANY_REDIRECTS &&
                              rc != CURLE_UNSUPPORTED_PROTOCOL;
    return std::unexpected(HttpError{had_response ? HttpFailure::body : HttpFailure::sending, status});
}

std::string http_error_text(std::string_view kind, std::string_view url) {
    return std::string(kind) + " for url (" + std::string(url) + ")";
}

std::optional<InstallMode> install_mode_from(std::string_view text) {
    if (text == "passive") return InstallMode::passive;
    if (text == "basicUi") return InstallMode::basic_ui;
    if (text == "quiet") return InstallMode::quiet;
    return std::nullopt;
}

std::vector<std::string> arguments_from_proc() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    if (!args.empty()) args.erase(args.begin());  // the program's own path
    return args;
}

void spawn_detached(const std::vector<std::string>& argv, bool search_path) {
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (search_path) {
        posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
    } else {
        posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
    }
}

}  // namespace

UpdaterPlatform default_updater_platform() {
    UpdaterPlatform platform;
    platform.current_arguments = arguments_from_proc;
    platform.launch = [](const InstallerLaunch& launch) {
        if (launch.how == InstallerLaunch::How::execute) {
            std::vector<std::string> argv{launch.file};
            argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
            spawn_detached(argv, false);
        } else {
            // GIO's default handler for the file, as for any file the shell opens.
            spawn_detached({"gio", "open", launch.file}, true);
        }
    };
    platform.before_exit = [] {};
    platform.exit_process = [](int code) { std::_Exit(code); };
    platform.temp_dir = [] { return fs::temp_directory_path(); };
    return platform;
}

UpdaterService::UpdaterService(UpdaterPlatform platform, RidSource rids)
    : Service("updater"), platform_(std::move(platform)), rids_(std::move(rids)) {
    if (!rids_) {
        // Far from the file service's own ids until one counter serves every holder.
        rids_ = [next = std::make_shared<std::atomic<std::uint32_t>>(0x4000'0000u)] {
            return next->fetch_add(1);
        };
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

UpdaterService::~UpdaterService() { stop_flag_->store(true); }

std::expected<void, std::string> UpdaterService::initialise(const ServiceEnv& env) {
    auto settings = read_updater_settings(env.settings);
    if (!settings) return std::unexpected(settings.error());
    settings_ = std::move(*settings);
    if (env.settings != nullptr) {
        if (const auto windows = env.settings->find("windows");
            windows != env.settings->end() && windows->is_object()) {
            if (const auto mode = windows->find("installMode"); mode != windows->end()) {
                const auto parsed = mode->is_string() ? install_mode_from(mode->get<std::string>())
                                                      : std::nullopt;
                if (!parsed) return std::unexpected(std::string("invalid settings entry `updater`: unknown `installMode`"));
                install_mode_ = *parsed;
            }
            if (const auto extra = windows->find("installerArgs"); extra != windows->end()) {
                if (!extra->is_array()) return std::unexpected(std::string("invalid settings entry `updater`: `installerArgs` must be a list"));
                for (const json& a : *extra) {
                    if (!a.is_string()) return std::unexpected(std::string("invalid settings entry `updater`: `installerArgs` must be a list"));
                    installer_args_.push_back(a.get<std::string>());
                }
            }
        }
    }
    product_name_ = env.context.identity.name;
    current_version_ = env.context.identity.version;
    package_kind_ = package_kind_from_setting(updater_build_settings().package_kind);
    return {};
}

void UpdaterService::set_channel_sink(ChannelSink sink) {
    const std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void UpdaterService::send(std::optional<std::uint64_t> channel, const json& data) {
    if (!channel) return;
    ChannelSink sink;
    {
        const std::lock_guard lock(mutex_);
        sink = sink_;
    }
    // Undeliverable messages are dropped; the download goes on.
    if (sink) sink(*channel, data);
}

std::uint32_t UpdaterService::keep(Resource resource) {
    const std::uint32_t rid = rids_();
    const std::lock_guard lock(mutex_);
    resources_.emplace(rid, std::move(resource));
    return rid;
}

std::optional<UpdaterService::Resource> UpdaterService::find(std::uint32_t rid) const {
    const std::lock_guard lock(mutex_);
    const auto it = resources_.find(rid);
    if (it == resources_.end()) return std::nullopt;
    return it->second;
}

bool UpdaterService::close_resource(std::uint32_t rid) {
    const std::lock_guard lock(mutex_);
    return resources_.erase(rid) > 0;
}

bool UpdaterService::holds_resource(std::uint32_t rid) const { return find(rid).has_value(); }

void UpdaterService::call(CallRequest request, Responder respond) {
    const std::string& op = request.operation;
    if (op != "check" && op != "download" && op != "install" && op != "download_and_install") {
        return respond(unknown_operation(op));
    }
    pool_.post([this, request = std::move(request), respond = std::move(respond)] {
        CallOutcome outcome;
        try {
            if (request.operation == "check") {
                outcome = check(request);
            } else if (request.operation == "download") {
                outcome = download(request, false);
            } else if (request.operation == "download_and_install") {
                outcome = download(request, true);
            } else {
                outcome = install(request);
            }
        } catch (const std::exception& e) {
            outcome = std::unexpected(std::string(e.what()));
        }
        respond(std::move(outcome));
    });
}

CallOutcome UpdaterService::check(const CallRequest& request) {
    const json& args = request.args;
    auto headers = read_headers(args);
    if (!headers) return std::unexpected(headers.error());
    auto timeout = read_timeout(args);
    if (!timeout) return std::unexpected(timeout.error());
    std::optional<std::string> proxy;
    if (const auto it = args.find("proxy"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string("invalid args `proxy`: expected a URL"));
        auto url = parse_url(it->get<std::string>());
        if (!url) return std::unexpected(url.error());
        proxy = it->get<std::string>();
    }
    std::optional<std::string> caller_target;
    if (const auto it = args.find("target"); it != args.end() && it->is_string()) {
        caller_target = it->get<std::string>();
    }
    bool allow_downgrades = false;
    if (const auto it = args.find("allowDowngrades"); it != args.end() && it->is_boolean()) {
        allow_downgrades = it->get<bool>();
    }

    if (settings_.endpoints.empty()) {
        return std::unexpected(std::string("Updater does not have any endpoints set."));
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    if (exe.parent_path().empty()) {
        return std::unexpected(std::string("Failed to determine updater package extract path."));
    }

    const TemplateValues values{current_version_.to_string(),
                                caller_target.value_or(platform_.target), platform_.arch,
                                package_kind_.bundle_type};
    HeaderList request_headers = *headers;
    if (!has_header(request_headers, "Accept")) request_headers.emplace_back("Accept", "application/json");

    std::optional<std::string> last_error;
    std::optional<std::pair<json, ReleaseManifest>> found;
    for (const ParsedUrl& endpoint : settings_.endpoints) {
        const std::string filled = fill_endpoint_template(endpoint.text, values);
        auto url = parse_url(filled);
        if (!url) return std::unexpected(url.error());
        const HttpRequest http{url->text, request_headers, *timeout, proxy, stop_flag_};
        auto response = http_get(http);
        if (!response) {
            if (response.error().kind == HttpFailure::body && response.error().status >= 200 &&
                response.error().status <= 299) {
                return std::unexpected(http_error_text("error decoding response body", url->text));
            }
            if (response.error().kind == HttpFailure::sending) {
                last_error = http_error_text("error sending request", url->text);
            }
            continue;
        }
        if (response->status == 204) return json(nullptr);
        if (response->status < 200 || response->status > 299) continue;
        json raw = json::parse(response->body.begin(), response->body.end(), nullptr, false);
        if (raw.is_discarded()) {
            return std::unexpected(http_error_text("error decoding response body", url->text));
        }
        auto manifest = read_release_manifest(raw);
        if (!manifest) {
            last_error = manifest.error();
            continue;
        }
        last_error.reset();
        found.emplace(std::move(raw), std::move(*manifest));
        break;
    }
    if (last_error) return std::unexpected(*last_error);
    if (!found) return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));

    const auto& [raw, manifest] = *found;
    const auto keys = platform_keys(values.target, platform_.arch, package_kind_.installer_name,
                                    caller_target);
    auto entry = select_platform(manifest, keys, caller_target);
    if (!entry) return std::unexpected(entry.error());
    if (!should_offer(current_version_, manifest.version, allow_downgrades)) return json(nullptr);

    auto update = std::make_shared<PendingUpdate>();
    update->current_version = current_version_.to_string();
    update->version = manifest.version.to_string();
    update->date = manifest.pub_date;
    update->body = manifest.notes;
    update->raw_manifest = raw;
    update->download_url = entry->url;
    update->signature = entry->signature;
    update->headers = *headers;
    update->proxy = proxy;
    update->product_name = product_name_;
    const std::uint32_t rid = keep(std::shared_ptr<const PendingUpdate>(update));

    json answer = json::object();
    answer["rid"] = rid;
    answer["currentVersion"] = update->current_version;
    answer["version"] = update->version;
    answer["date"] = update->date ? json(format_rfc3339(*update->date)) : json(nullptr);
    answer["body"] = update->body ? json(*update->body) : json(nullptr);
    answer["rawJson"] = raw;
    return answer;
}

CallOutcome UpdaterService::download(const CallRequest& request, bool then_install) {
    const json& args = request.args;
    const auto rid = rid_of(args, "rid");
    const auto resource = rid ? find(*rid) : std::nullopt;
    const auto* held = resource ? std::get_if<std::shared_ptr<const PendingUpdate>>(&*resource) : nullptr;
    if (held == nullptr) {
        const std::string shown = args.contains("rid") ? args["rid"].dump() : "null";
        return std::unexpected("The resource id " + shown + " is invalid.");
    }
    const std::shared_ptr<const PendingUpdate> update = *held;
    auto headers = read_headers(args, update->headers);
    if (!headers) return std::unexpected(headers.error());
    auto timeout = read_timeout(args);
    if (!timeout) return std::unexpected(timeout.error());
    if (!has_header(*headers, "Accept")) headers->emplace_back("Accept", "application/octet-stream");
    const auto channel = channel_of(args, "onEvent");

    std::vector<std::uint8_t> bytes;
    bool started = false;
    std::uint64_t index = 0;
    const auto message = [&](const json& m) { send(channel, json{{"index", index++}, {"message", m}}); };
    const HttpRequest http{update->download_url, *headers, *timeout, update->proxy, stop_flag_};
    auto response = http_get(http, [&](std::span<const std::uint8_t> piece,
                                       std::optional<std::uint64_t> length) {
        if (!started) {
            started = true;
            message({{"event", "Started"},
                     {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
        }
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        message({{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
    });
    const auto end_channel = [&] { send(channel, json{{"index", index}, {"end", true}}); };
    if (!response) {
        end_channel();
        const bool body = response.error().kind == HttpFailure::body;
        if (body && (response.error().status < 200 || response.error().status > 299)) {
            const long s = response.error().status;
            return std::unexpected("`Download request failed with status: " + std::to_string(s) +
                                   " " + std::string(reason_phrase(s)) + "`");
        }
        return std::unexpected(http_error_text(body ? "request or response body error" : "error sending request",
                                               update->download_url));
    }
    if (response->status < 200 || response->status > 299) {
        end_channel();
        return std::unexpected("`Download request failed with status: " +
                               std::to_string(response->status) + " " +
                               std::string(reason_phrase(response->status)) + "`");
    }
    message({{"event", "Finished"}});
    end_channel();

    if (auto verified = verify_update_signature(settings_.pubkey, update->signature, bytes); !verified) {
        return std::unexpected(verified.error());
    }
    if (!then_install) {
        return json(keep(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))));
    }
    return install_bytes(*update, bytes);
}

CallOutcome UpdaterService::install(const CallRequest& request) {
    const auto invalid = [&](const char* key) {
        const std::string shown = request.args.contains(key) ? request.args[key].dump() : "null";
        return std::unexpected("The resource id " + shown + " is invalid.");
    };
    const auto update_rid = rid_of(request.args, "updateRid");
    const auto update = update_rid ? find(*update_rid) : std::nullopt;
    const auto* pending = update ? std::get_if<std::shared_ptr<const PendingUpdate>>(&*update) : nullptr;
    if (pending == nullptr) return invalid("updateRid");
    const auto bytes_rid = rid_of(request.args, "bytesRid");
    const auto bytes = bytes_rid ? find(*bytes_rid) : std::nullopt;
    const auto* kept = bytes ? std::get_if<std::shared_ptr<const std::vector<std::uint8_t>>>(&*bytes) : nullptr;
    if (kept == nullptr) return invalid("bytesRid");
    // Hold both while installing, even if the page closes them meanwhile.
    const auto update_ref = *pending;
    const auto bytes_ref = *kept;
    return install_bytes(*update_ref, *bytes_ref);
}

CallOutcome UpdaterService::install_bytes(const PendingUpdate& update,
                                          std::span<const std::uint8_t> bytes) {
    auto placed = place_installer(bytes, update.product_name, update.version, platform_.temp_dir());
    if (!placed) return std::unexpected(placed.error());
    std::optional<std::string> systemroot;
    if (const char* root = std::getenv("SYSTEMROOT"); root != nullptr) systemroot = root;
    const InstallerLaunch launch = installer_launch(*placed, install_mode_, platform_.current_arguments(),
                                                    installer_args_, systemroot);
    {
        const std::lock_guard lock(mutex_);
        resources_.clear();
    }
    platform_.before_exit();
    platform_.launch(launch);
    platform_.exit_process(0);
    // Only reached when the exit is replaced (tests): the page gets no answer of substance.
    return json(nullptr);
}

}  // namespace velorin
