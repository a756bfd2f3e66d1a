/*
 * Serves the updater's page operations. check asks each configured endpoint over https with
 * libcurl, picks this platform's entry from the first usable release manifest and keeps it as a
 * PendingUpdate under a resource id. download fetches that entry's file into memory, reports
 * progress on an optional channel and verifies its signature, then keeps the bytes under a second
 * id or installs them. Installing writes the installer to a temporary folder, starts it through
 * the platform's launch hook and ends the process. Every operation runs on the service's task
 * pool; resources_ and sink_ are shared under mutex_, and stop_flag_ with every transfer.
 */
#include "updater_service.hpp"

#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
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

// Folds only ASCII capitals, adding 32, the distance from 'A' to 'a', so the result does not
// depend on the locale and other bytes must match exactly: "Content-Length" equals
// "content-length", and strings of different lengths are unequal at once.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Accepts only letters, digits and the listed punctuation; an empty name, or one with a space,
// colon or control byte, is refused, so a name cannot break the header line it is sent on.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!token) return false;
    }
    return true;
}

// Refuses control bytes other than tab, and DEL, which keeps carriage return and line feed out so
// a value cannot start a header line of its own; bytes from 0x80 up pass, and an empty value is
// allowed.
bool valid_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// A later pair with the same name, in any case, replaces the earlier one.
void set_header(HeaderList& headers, std::string name, std::string value) {
    // The stored name takes the later spelling too: [("Accept", "a")] followed by ("accept", "b")
    // gives [("accept", "b")] in the same place.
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

std::unexpected<CallError> invalid(std::string message) {
    return fail(ErrorKind::invalid_argument, std::move(message));
}

// base holds headers that the call's own override by name; download passes the headers kept from
// check. Absent or null headers return base unchanged, and the first malformed pair refuses the
// whole call.
std::expected<HeaderList, CallError> read_headers(const json& args, HeaderList base = {}) {
    const auto it = args.find("headers");
    if (it == args.end() || it->is_null()) return base;
    if (!it->is_array()) return invalid("invalid args `headers`: expected a list of pairs");
    for (const json& pair : *it) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return invalid("invalid args `headers`: expected a list of pairs");
        }
        const auto& name = pair[0].get_ref<const std::string&>();
        const auto& value = pair[1].get_ref<const std::string&>();
        if (!valid_header_name(name)) return invalid("invalid HTTP header name");
        if (!valid_header_value(value)) return invalid("failed to parse header value");
        set_header(base, name, value);
    }
    return base;
}

std::expected<std::optional<long>, CallError> read_timeout(const json& args) {
    const auto it = args.find("timeout");
    // Absent or null gives an empty timeout and the caller picks its own default; only unsigned
    // whole numbers pass, so a negative, fractional or non-numeric value is refused.
    if (it == args.end() || it->is_null()) return std::optional<long>();
    if (!it->is_number_unsigned())
        return invalid("invalid args `timeout`: expected whole milliseconds");
    return std::optional<long>(clamp_timeout_ms(it->get<std::uint64_t>()));
}

// The progress channel a download reports on: none when the call names none, an error when
// what it names is no channel.
std::expected<std::optional<std::uint64_t>, CallError> channel_of(const json& args,
                                                                  const char* key) {
    // Absent or null means that the call asked for no progress reports, which is not an error.
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    const auto refused = [key] {
        return invalid("invalid args `" + std::string(key) + "`: expected a channel");
    };
    if (!it->is_string()) return refused();
    std::string_view text = it->get_ref<const std::string&>();
    if (!text.starts_with(kChannelPrefix)) return refused();
    text.remove_prefix(kChannelPrefix.size());
    std::uint64_t id = 0;
    // The rest after the prefix must be decimal digits that fill it and fit in 64 bits: the prefix
    // followed by "17" gives 17, while "17x", an empty rest or a value past 64 bits is refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc{} || end != text.data() + text.size()) return refused();
    return id;
}

std::optional<std::uint32_t> rid_of(const json& args, const char* key) {
    const auto it = args.find(key);
    // Absent, non-numeric, negative or past 32 bits all give no id, and callers answer
    // invalid_resource for each of them.
    if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::unexpected<CallError> invalid_resource(const json& args, const char* key) {
    const auto it = args.find(key);
    // The argument is shown as the page sent it, with invalid UTF-8 replaced so the dump cannot
    // throw, and a missing key reads as null: a rid of "x" gives The resource id "x" is invalid.
    const std::string shown =
        it == args.end() ? "null" : it->dump(-1, ' ', false, json::error_handler_t::replace);
    return invalid("The resource id " + shown + " is invalid.");
}

// "+" and digits only, fitting in 64 bits.
std::optional<std::uint64_t> content_length(std::string_view value) {
    // from_chars takes no sign for an unsigned type, so one leading '+' is removed here; "-5", "+"
    // alone, "12 3" and values past 64 bits all give no length.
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
    // Used in the download status message; a code not in the table gets the fixed placeholder
    // text.
    const auto it = kReasons.find(status);
    return it == kReasons.end() ? "<unknown status code>" : it->second;
}

// ---- HTTP: one GET with libcurl ----

struct HttpRequest {
    std::string url;
    HeaderList headers;
    long timeout_ms = 0;  // 0: no limit on the whole transfer
    std::optional<std::string> proxy;
    // The service sets it when it is destroyed; on_progress then aborts the transfer.
    std::shared_ptr<std::atomic<bool>> stop;
};

// sending: no usable response came back; body: a final response had arrived but the transfer broke
// off; timed_out: the whole-transfer limit ran out; too_large: the manifest limit was passed;
// refused: libcurl would not take an option, so nothing was sent.
enum class HttpFailure { sending, body, timed_out, too_large, refused };
struct HttpError {
    HttpFailure kind;
    long status = 0;     // a response had arrived when the body broke off
    std::string client;  // libcurl's own text for the failure, when it gave one
};

struct HttpResult {
    long status = 0;
    std::vector<std::uint8_t> body;  // only when no piece handler was given
};

// Called for each piece of a 2xx body; `length` is the final response's Content-Length.
using PieceHandler = std::function<void(std::span<const std::uint8_t> piece,
                                        std::optional<std::uint64_t> length)>;

// The state that libcurl's callbacks share through the header, write and progress data pointers;
// it lives on http_get's stack, which outlasts curl_easy_perform and so every callback.
struct Transfer {
    CURL* curl = nullptr;
    PieceHandler on_piece;
    HttpResult result;
    // Content-Length of the response being read in the redirect chain, reset at each status line.
    std::optional<std::uint64_t> length;
    // Set when a piece handler was given and the status is not 2xx; the write error that follows
    // then counts as a finished transfer.
    bool stopped_on_status = false;
    bool too_large = false;
    std::shared_ptr<std::atomic<bool>> stop;
};

size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::string_view line(data, size * count);
    // libcurl passes every header line of every response, redirects included. The status line
    // resets the length, so only the final response's is kept: a 301 with Content-Length 150
    // followed by a 200 with 5000 leaves 5000, and a final response without the header leaves
    // none.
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
        // A malformed value gives no length, the same as no header.
        self->length = content_length(value);
    }
    // Returning any other count would make libcurl end the transfer.
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t n = size * count;
    long status = 0;
    // The body callback sees only bytes, so the status of the response being read is asked for
    // each piece.
    curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
    if (self->on_piece) {
        if (status < 200 || status > 299) {
            // The status alone decides; the body of a failed download is not read.
            self->stopped_on_status = true;
            // Returning less than was given makes libcurl stop with CURLE_WRITE_ERROR; http_get
            // then returns the status as a result, and download turns it into a status failure.
            return 0;
        }
        self->on_piece({reinterpret_cast<const std::uint8_t*>(data), n}, self->length);
    } else if (status >= 200 && status <= 299) {
        // Without a piece handler the body is a manifest, and it stops growing at
        // kMaxManifestBytes: the transfer ends and too_large becomes an error of its own.
        if (self->result.body.size() + n > kMaxManifestBytes) {
            self->too_large = true;
            return 0;
        }
        self->result.body.insert(self->result.body.end(), data, data + n);
    }
    // The body of an error answer is never kept: only its status counts.
    return n;
}

int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(self_ptr);
    // A non-zero return makes libcurl abort the transfer, so setting the shared flag ends a
    // download that is still running.
    return self->stop && self->stop->load() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Every option must hold: an option libcurl refuses (https only above all) ends the check
// before anything is sent.
class Options {
public:
    // Only the first refused option is recorded and every later set is skipped, so failed_option
    // names the option that caused the failure.
    explicit Options(CURL* c) : c_(c) {}
    template <typename T>
    Options& set(CURLoption option, T value) {
        if (failed_ == CURLE_OK) {
            const CURLcode rc = curl_easy_setopt(c_, option, value);
            if (rc != CURLE_OK) {
                failed_ = rc;
                failed_option_ = option;
            }
        }
        return *this;
    }
    [[nodiscard]] CURLcode failed() const { return failed_; }
    [[nodiscard]] CURLoption failed_option() const { return failed_option_; }

private:
    CURL* c_;
    CURLcode failed_ = CURLE_OK;
    CURLoption failed_option_{};
};

// libcurl's own text is kept in the answer only for these TLS failures; for others the caller's
// wording stands alone.
bool tls_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// Makes one GET. With a piece handler each piece of a 2xx body goes to it and the result holds
// only the status; without one a 2xx body up to kMaxManifestBytes is kept in the result. Every
// option is set before anything is sent, and a refused option ends the call as refused.
std::expected<HttpResult, HttpError> http_get(const HttpRequest& request, PieceHandler on_piece = {}) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(HttpError{HttpFailure::sending, 0, {}});
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.on_piece = std::move(on_piece);
    transfer.stop = request.stop;

    CURL* c = curl.get();
    // libcurl writes a failure's text here during curl_easy_perform, so the buffer must stay alive
    // until that returns.
    char error_buffer[CURL_ERROR_SIZE] = {};
    Options options(c);
    options.set(CURLOPT_ERRORBUFFER, static_cast<char*>(error_buffer))
        .set(CURLOPT_URL, request.url.c_str())
        .set(CURLOPT_HTTPGET, 1L)
        .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
        // https only, redirects included: a redirect must never downgrade the connection.
        .set(CURLOPT_PROTOCOLS_STR, "https")
        .set(CURLOPT_REDIR_PROTOCOLS_STR, "https")
        .set(CURLOPT_FOLLOWLOCATION, 1L)
        .set(CURLOPT_MAXREDIRS, 10L)
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L)
        .set(CURLOPT_NOSIGNAL, 1L)
        // A transfer stopped at exit leaves a name look-up that has not answered behind
        // instead of waiting for it: an unanswering DNS server would hold the close for seconds.
        .set(CURLOPT_QUICK_EXIT, 1L)
        // A server that takes the connection and then says nothing, or trickles, ends the
        // transfer: no worker waits on it for good.
        .set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs)
        .set(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond)
        .set(CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds)
        .set(CURLOPT_TIMEOUT_MS, request.timeout_ms);
    // libcurl does not read SSL_CERT_FILE itself.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
        // Only a non-empty SSL_CERT_FILE is taken as the bundle; otherwise libcurl's default
        // bundle stays.
        options.set(CURLOPT_CAINFO, bundle);
    }
    if (request.proxy) options.set(CURLOPT_PROXY, request.proxy->c_str());
    const std::string agent(kUserAgent);
    options.set(CURLOPT_USERAGENT, agent.c_str());
    // No automatic Accept-Encoding: the body is the file's own bytes.
    std::unique_ptr<curl_slist, SlistDeleter> list;
    // ("X-Empty", "") is sent as "X-Empty;" and ("Accept", "a/b") as "Accept: a/b".
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // release hands the current list to curl_slist_append and reset takes back the list it
        // returns, so one owner frees the whole list when http_get returns, after the transfer
        // that uses it.
        list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    options.set(CURLOPT_HTTPHEADER, list.get())
        .set(CURLOPT_HEADERFUNCTION, &on_header)
        .set(CURLOPT_HEADERDATA, &transfer)
        .set(CURLOPT_WRITEFUNCTION, &on_body)
        .set(CURLOPT_WRITEDATA, &transfer)
        .set(CURLOPT_NOPROGRESS, 0L)
        .set(CURLOPT_XFERINFOFUNCTION, &on_progress)
        .set(CURLOPT_XFERINFODATA, &transfer);
    if (options.failed() != CURLE_OK) {
        // A refused protocol option means this libcurl cannot keep the transfer to https, which
        // gets its own text; any other refused option names libcurl's error.
        const bool https_only = options.failed_option() == CURLOPT_PROTOCOLS_STR ||
                                options.failed_option() == CURLOPT_REDIR_PROTOCOLS_STR;
        return std::unexpected(HttpError{
            HttpFailure::refused, 0,
            https_only ? std::string("this HTTP client cannot restrict the connection to https")
                       : std::string("the HTTP client refused an option: ") +
                             curl_easy_strerror(options.failed())});
    }

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    // The status is read whatever the outcome, so a failure can report the response it came after;
    // it is 0 when none arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    transfer.result.status = status;
    // A stop on a non-2xx status is a finished request: the caller sees the status and an empty
    // body.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.stopped_on_status)) {
        return std::move(transfer.result);
    }
    // The buffer's text is more specific than the code's generic description, so it is preferred
    // when libcurl wrote one.
    std::string client = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
    // too_large is tested before the code because the size stop also reaches libcurl as a write
    // error.
    if (transfer.too_large) return std::unexpected(HttpError{HttpFailure::too_large, status, {}});
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        return std::unexpected(HttpError{HttpFailure::timed_out, status, std::move(client)});
    }
    // A redirect's own status is no answer: the failure came while following it.
    const bool redirected = status >= 300 && status <= 399;
    // A 200 followed by a dropped connection is a body failure with status 200; no response at
    // all, too many redirects, or a failure while following a 302 is a sending failure.
    const bool had_response = status != 0 && !redirected && rc != CURLE_TOO_MANY_REDIRECTS &&
                              rc != CURLE_UNSUPPORTED_PROTOCOL;
    if (!tls_failure(rc)) client.clear();
    return std::unexpected(HttpError{had_response ? HttpFailure::body : HttpFailure::sending, status,
                                     std::move(client)});
}

// ("error sending request", U, "") gives "error sending request for url (U)"; a non-empty client
// text is appended after a colon.
std::string http_error_text(std::string_view kind, std::string_view url, std::string_view client = {}) {
    std::string text = std::string(kind) + " for url (" + std::string(url) + ")";
    if (!client.empty()) text += ": " + std::string(client);
    return text;
}

// The failures that are not about the answer's content, with the client's text kept.
std::optional<CallError> transport_error(const HttpError& error, std::string_view url) {
    switch (error.kind) {
        case HttpFailure::timed_out:
            return CallError{
                ErrorKind::network,
                http_error_text("the update server did not answer in time", url, error.client)};
        case HttpFailure::too_large:
            // The limit is shown in whole MiB, rounded down by the integer division.
            return CallError{ErrorKind::too_large,
                             "the update manifest at " + std::string(url) + " is larger than " +
                                 std::to_string(kMaxManifestBytes / (1024 * 1024)) + " MiB"};
        case HttpFailure::refused:
            // This client cannot make the connection safe: no server is to blame.
            return CallError{ErrorKind::internal, error.client};
        case HttpFailure::sending:
        case HttpFailure::body:
            return std::nullopt;
    }
    return std::nullopt;
}

// Only these exact spellings are accepted; initialise refuses any other.
std::optional<InstallMode> install_mode_from(std::string_view text) {
    if (text == "passive") return InstallMode::passive;
    if (text == "basicUi") return InstallMode::basic_ui;
    if (text == "quiet") return InstallMode::quiet;
    return std::nullopt;
}

// Each argument is followed by a null byte, so "prog\0-a\0b\0" becomes ["-a", "b"]; bytes after
// the last null byte are not taken, and an unreadable file gives no arguments.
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

// A normal exit with 3 gives "exited with status 3", and an end by signal 9 gives "was ended by
// signal 9".
std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "stopped";
}

// Starts argv[0] (an absolute path) and watches it for `watch`: a child that fails within it
// was not started. With `until_exit`, its exit is awaited (a handler that hands the file over
// and ends) and its error output is kept for the text.
std::expected<void, CallError> spawn_watched(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds watch, bool until_exit) {
    std::vector<char*> raw;
    // posix_spawn takes non-const pointers; the strings belong to argv, which outlives the call.
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe is made only when the exit is awaited. O_CLOEXEC keeps both original ends out of
    // the child, while the dup2 copy on standard error has no such flag, so the child writes its
    // errors into the pipe. If pipe2 fails, the child keeps this process's standard error and no
    // text is kept.
    if (until_exit && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing this process's write end lets read see end of file once the child's copy closes.
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    const auto read_errors = [&] {
        std::string text;
        if (pipe_fds[0] < 0) return text;
        // Reads stop once at least 4096 bytes are held; with 1024-byte reads the text is at most
        // 5119 bytes.
        char buffer[1024];
        ssize_t n = 0;
        // A few KB at most: enough to say why.
        while (text.size() < 4096 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
        pipe_fds[0] = -1;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    };
    if (rc != 0) {
        read_errors();
        // posix_spawn returns the error number itself instead of setting errno, and it is passed
        // on as is.
        return fail_errno(rc, "`" + argv[0] + "` could not be started: ");
    }
    const auto deadline = std::chrono::steady_clock::now() + watch;
    for (;;) {
        int status = 0;
        // Polled every 20 ms without blocking, so a 2 s watch makes about 100 checks; a child that
        // ends within the watch decides the answer, and only exit code 0 is success.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            const std::string errors = read_errors();
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            std::string text = "`" + argv[0] + "` " + exit_text(status);
            if (!errors.empty()) text += ": " + errors;
            return fail(ErrorKind::io, std::move(text));
        }
        // A waitpid failure other than an interruption ends the watch, and the child counts as
        // started.
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child still running at the deadline has its error output no longer read.
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    // Still running: a handler that did not end in time took the file; a program runs.
    return {};
}

}  // namespace

// The hooks for this system: arguments from /proc, launching through spawn_watched, no step before
// exit, an immediate std::_Exit and the system's temporary folder.
UpdaterPlatform default_updater_platform() {
    UpdaterPlatform platform;
    platform.current_arguments = arguments_from_proc;
    platform.launch = [](const InstallerLaunch& launch) -> std::expected<void, CallError> {
        const char* path = std::getenv("PATH");
        // When PATH is unset, the fallback list is searched instead.
        const std::string search = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        // GIO's default handler for the file, as for any file the shell opens.
        const auto gio = find_program("gio", search);
        auto argv = launch_command(launch, gio.value_or(fs::path()), search);
        // Its only failure: a program it needs is not there.
        if (!argv) return fail(ErrorKind::not_found, std::move(argv.error()));
        // A file executed directly is watched for 2 s without reading its errors; one opened
        // through a handler is watched for 20 s, with its exit awaited and its error output kept
        // for the message.
        if (launch.how == InstallerLaunch::How::execute) {
            return spawn_watched(*argv, std::chrono::seconds(2), false);
        }
        return spawn_watched(*argv, std::chrono::seconds(20), true);
    };
    platform.before_exit = [] {};
    // std::_Exit runs no destructors or exit handlers, so nothing of the service is torn down
    // after the installer has started.
    platform.exit_process = [](int code) { std::_Exit(code); };
    platform.temp_dir = [] { return fs::temp_directory_path(); };
    return platform;
}

UpdaterService::UpdaterService(UpdaterPlatform platform, RidSource rids)
    : Service("updater"), platform_(std::move(platform)), rids_(std::move(rids)) {
    // Without a given source, ids come from a counter starting at 0x40000000 in a shared atomic,
    // so every copy of the function draws from one sequence and concurrent draws get distinct ids.
    if (!rids_) {
        // Far from the file service's own ids until one counter serves every holder.
        rids_ = [next = std::make_shared<std::atomic<std::uint32_t>>(0x4000'0000u)] {
            return next->fetch_add(1);
        };
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

// Transfers still running on workers hold a copy of this flag and abort at their next progress
// call.
UpdaterService::~UpdaterService() { stop_flag_->store(true); }

// The shared settings are read first, then the optional windows entry: installMode must be one of
// the three known names and installerArgs a list of strings, or the returned text stops the start
// of the application. The product name and version come from the compiled context.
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
    // The sink is copied under the lock and called after releasing it, so a slow sink does not
    // hold mutex_ while other workers keep or find resources.
    ChannelSink sink;
    {
        const std::lock_guard lock(mutex_);
        sink = sink_;
    }
    // Undeliverable messages are dropped; the download goes on.
    if (sink) sink(*channel, data);
}

std::uint32_t UpdaterService::keep(Resource resource) {
    // The id is drawn before the lock is taken, and the id source has its own atomic counter;
    // emplace keeps an existing entry with the same id.
    const std::uint32_t rid = rids_();
    const std::lock_guard lock(mutex_);
    resources_.emplace(rid, std::move(resource));
    return rid;
}

std::optional<UpdaterService::Resource> UpdaterService::find(std::uint32_t rid) const {
    const std::lock_guard lock(mutex_);
    const auto it = resources_.find(rid);
    if (it == resources_.end()) return std::nullopt;
    // A copy of the variant is returned, so the shared pointer inside keeps the resource alive
    // even if the page closes its id afterwards.
    return it->second;
}

bool UpdaterService::close_resource(std::uint32_t rid) {
    const std::lock_guard lock(mutex_);
    return resources_.erase(rid) > 0;
}

bool UpdaterService::holds_resource(std::uint32_t rid) const { return find(rid).has_value(); }

void UpdaterService::call(CallRequest request, Responder respond) {
    const std::string& op = request.operation;
    // Unknown operations are answered at once on the calling thread, without the pool.
    if (op != "check" && op != "download" && op != "install" && op != "download_and_install") {
        return respond(unknown_operation(op));
    }
    // The responder sits behind a shared pointer so that it can still answer no_worker after a
    // refused task has been dropped with its captures.
    auto answer = std::make_shared<Responder>(std::move(respond));
    const bool queued = pool_.post([this, request = std::move(request), answer] {
        // On the worker, nothing else catches what the call throws.
        CallOutcome outcome = guarded([&]() -> CallOutcome {
            if (request.operation == "check") return check(request);
            if (request.operation == "download") return download(request, false);
            if (request.operation == "download_and_install") return download(request, true);
            return install(request);
        });
        (*answer)(std::move(outcome));
    });
    if (!queued) (*answer)(no_worker());
}

CallOutcome UpdaterService::check(const CallRequest& request) {
    const json& args = request.args;
    auto headers = read_headers(args);
    if (!headers) return std::unexpected(std::move(headers.error()));
    auto timeout = read_timeout(args);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    std::optional<std::string> proxy;
    // The proxy must parse as a URL; the text as sent is what is kept.
    if (const auto it = args.find("proxy"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return invalid("invalid args `proxy`: expected a URL");
        auto url = parse_url(it->get<std::string>());
        if (!url) return invalid(std::move(url.error()));
        proxy = it->get<std::string>();
    }
    std::optional<std::string> caller_target;
    if (const auto it = args.find("target"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return invalid("invalid args `target`: expected a target name");
        caller_target = it->get<std::string>();
    }
    bool allow_downgrades = false;
    if (const auto it = args.find("allowDowngrades"); it != args.end() && !it->is_null()) {
        if (!it->is_boolean())
            return invalid("invalid args `allowDowngrades`: expected true or false");
        allow_downgrades = it->get<bool>();
    }

    // The build, not the call or the server, lacks these.
    if (settings_.endpoints.empty()) {
        return fail(ErrorKind::internal, "Updater does not have any endpoints set.");
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // An unreadable /proc/self/exe fails the check with the system's error text.
    if (ec) return fail_errno(ec.value(), "");
    if (exe.parent_path().empty()) {
        return fail(ErrorKind::internal, "Failed to determine updater package extract path.");
    }

    // The caller's target replaces the platform's in the endpoint template.
    const TemplateValues values{current_version_.to_string(),
                                caller_target.value_or(platform_.target), platform_.arch,
                                package_kind_.bundle_type};
    HeaderList request_headers = *headers;
    // Accept is added only to this request's list; the headers kept for download are the call's
    // own.
    if (!has_header(request_headers, "Accept")) request_headers.emplace_back("Accept", "application/json");

    // A manifest the server sent that cannot be used is an io error; a server that could not
    // be reached or gave no release, a network one.
    std::optional<CallError> last_error;
    std::optional<std::pair<json, ReleaseManifest>> found;
    // Endpoints are asked in order. A timeout or sending failure is remembered and the next
    // endpoint tried; a non-2xx answer is skipped without touching what is remembered; a too-large
    // or refused transfer, a broken 2xx body, an unparsable body and a 204 end the check at once;
    // an unusable manifest is remembered; the first usable one clears the remembered error and
    // ends the loop.
    for (const ParsedUrl& endpoint : settings_.endpoints) {
        const std::string filled = fill_endpoint_template(endpoint.text, values);
        auto url = parse_url(filled);
        // Only the caller's target varies in the address.
        if (!url) return invalid(std::move(url.error()));
        // No limit given: the check still ends; 0 asks for none.
        const HttpRequest http{url->text, request_headers, timeout->value_or(kCheckTimeoutMs), proxy,
                               stop_flag_};
        auto response = http_get(http);
        if (!response) {
            if (auto error = transport_error(response.error(), url->text)) {
                if (response.error().kind != HttpFailure::timed_out)
                    return std::unexpected(std::move(*error));
                last_error = std::move(*error);
                continue;
            }
            if (response.error().kind == HttpFailure::body && response.error().status >= 200 &&
                response.error().status <= 299) {
                return fail(ErrorKind::io,
                            http_error_text("error decoding response body", url->text));
            }
            if (response.error().kind == HttpFailure::sending) {
                last_error = CallError{
                    ErrorKind::network,
                    http_error_text("error sending request", url->text, response.error().client)};
            }
            continue;
        }
        // 204 means the server offers no update: the answer is null and no later endpoint is
        // asked.
        if (response->status == 204) return json(nullptr);
        if (response->status < 200 || response->status > 299) continue;
        // Parsing with exceptions off returns a discarded value for bad JSON instead of throwing.
        json raw = json::parse(response->body.begin(), response->body.end(), nullptr, false);
        if (raw.is_discarded()) {
            return fail(ErrorKind::io, http_error_text("error decoding response body", url->text));
        }
        auto manifest = read_release_manifest(raw);
        if (!manifest) {
            last_error = CallError{ErrorKind::io, std::move(manifest.error())};
            continue;
        }
        last_error.reset();
        found.emplace(std::move(raw), std::move(*manifest));
        break;
    }
    // A remembered error wins: if the first endpoint timed out and the second answered 404, the
    // timeout is returned, while two 404s give the network error below.
    if (last_error) return std::unexpected(std::move(*last_error));
    if (!found)
        return fail(ErrorKind::network, "Could not fetch a valid release JSON from the remote");

    const auto& [raw, manifest] = *found;
    // The manifest entry is chosen from keys built from the target, the architecture and the
    // installer name; no matching entry is an io error.
    const auto keys = platform_keys(values.target, platform_.arch, package_kind_.installer_name,
                                    caller_target);
    auto entry = select_platform(manifest, keys, caller_target);
    if (!entry) return fail(ErrorKind::io, std::move(entry.error()));
    // When no update is offered, the answer is null and nothing is kept.
    if (!should_offer(current_version_, manifest.version, allow_downgrades)) return json(nullptr);

    auto update = std::make_shared<PendingUpdate>();
    update->current_version = current_version_.to_string();
    update->version = manifest.version.to_string();
    update->date = manifest.pub_date;
    update->body = manifest.notes;
    update->raw_manifest = raw;
    update->download_url = entry->url;
    update->signature = entry->signature;
    // The call's own headers, without the added Accept, so download starts from what the page
    // sent.
    update->headers = *headers;
    update->proxy = proxy;
    update->product_name = product_name_;
    // The update is kept as const, so every later holder shares it read-only.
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
    // The id must name a PendingUpdate: a bytes id, a closed id and a malformed one are all
    // answered as an invalid resource.
    const auto resource = rid ? find(*rid) : std::nullopt;
    const auto* held = resource ? std::get_if<std::shared_ptr<const PendingUpdate>>(&*resource) : nullptr;
    if (held == nullptr) return invalid_resource(args, "rid");
    const std::shared_ptr<const PendingUpdate> update = *held;
    // Headers given here override those kept from check by name.
    auto headers = read_headers(args, update->headers);
    if (!headers) return std::unexpected(std::move(headers.error()));
    auto timeout = read_timeout(args);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    // octet-stream is the default only when neither call set Accept.
    if (!has_header(*headers, "Accept")) headers->emplace_back("Accept", "application/octet-stream");
    const auto named_channel = channel_of(args, "onEvent");
    if (!named_channel) return std::unexpected(std::move(named_channel.error()));
    const std::optional<std::uint64_t> channel = *named_channel;

    std::vector<std::uint8_t> bytes;
    bool started = false;
    std::uint64_t index = 0;
    // Each message carries the next index, starting at 0; the end message carries the index after
    // the last without using it up: Started 0, Progress 1 and 2, Finished 3, end 4.
    const auto message = [&](const json& m) { send(channel, json{{"index", index++}, {"message", m}}); };
    // With no timeout given the limit is 0, none on the whole transfer; the connect and low-speed
    // limits set in http_get still end a stalled download.
    const HttpRequest http{update->download_url, *headers, timeout->value_or(0), update->proxy,
                           stop_flag_};
    auto response = http_get(http, [&](std::span<const std::uint8_t> piece,
                                       std::optional<std::uint64_t> length) {
        // Started goes with the first piece only, carrying the final response's Content-Length or
        // null.
        if (!started) {
            started = true;
            message({{"event", "Started"},
                     {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
        }
        // The whole file is held in memory because the signature is checked over all of it before
        // anything is kept or installed.
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        message({{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
    });
    const auto end_channel = [&] { send(channel, json{{"index", index}, {"end", true}}); };
    const auto status_failure = [](long status) {
        return fail(ErrorKind::network,
                    "`Download request failed with status: " + std::to_string(status) + " " +
                        std::string(reason_phrase(status)) + "`");
    };
    // The channel's end message is sent on every path, failed ones included, before the answer.
    if (!response) {
        end_channel();
        if (auto error = transport_error(response.error(), update->download_url)) {
            return std::unexpected(std::move(*error));
        }
        const bool body = response.error().kind == HttpFailure::body;
        // A failure after a non-2xx status is reported as that status with its reason phrase, such
        // as 404 Not Found.
        if (body && (response.error().status < 200 || response.error().status > 299)) {
            return status_failure(response.error().status);
        }
        return fail(
            ErrorKind::network,
            http_error_text(body ? "request or response body error" : "error sending request",
                            update->download_url, response.error().client));
    }
    // A non-2xx status that stopped the body without error lands here.
    if (response->status < 200 || response->status > 299) {
        end_channel();
        return status_failure(response->status);
    }
    message({{"event", "Finished"}});
    end_channel();

    // The signature is checked against the configured public key; on a mismatch nothing is kept.
    if (auto verified = verify_update_signature(settings_.pubkey, update->signature, bytes); !verified) {
        return fail(ErrorKind::signature, std::move(verified.error()));
    }
    if (!then_install) {
        // The answer is the new bytes id, for a later install call.
        return json(keep(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))));
    }
    // download_and_install goes straight to the installer without keeping the bytes.
    return install_bytes(*update, bytes);
}

CallOutcome UpdaterService::install(const CallRequest& request) {
    // updateRid must name a PendingUpdate and bytesRid downloaded bytes; the first id that fails
    // is the one reported.
    const auto update_rid = rid_of(request.args, "updateRid");
    const auto update = update_rid ? find(*update_rid) : std::nullopt;
    const auto* pending = update ? std::get_if<std::shared_ptr<const PendingUpdate>>(&*update) : nullptr;
    if (pending == nullptr) return invalid_resource(request.args, "updateRid");
    const auto bytes_rid = rid_of(request.args, "bytesRid");
    const auto bytes = bytes_rid ? find(*bytes_rid) : std::nullopt;
    const auto* kept = bytes ? std::get_if<std::shared_ptr<const std::vector<std::uint8_t>>>(&*bytes) : nullptr;
    if (kept == nullptr) return invalid_resource(request.args, "bytesRid");
    // Hold both while installing, even if the page closes them meanwhile.
    const auto update_ref = *pending;
    const auto bytes_ref = *kept;
    return install_bytes(*update_ref, *bytes_ref);
}

CallOutcome UpdaterService::install_bytes(const PendingUpdate& update,
                                          std::span<const std::uint8_t> bytes) {
    // The installer is written into the temporary folder first; a failure here returns before
    // anything runs.
    auto placed = place_installer(bytes, update.product_name, update.version, platform_.temp_dir());
    if (!placed) return std::unexpected(std::move(placed.error()));
    std::optional<std::string> systemroot;
    // SYSTEMROOT is passed on only when it is set.
    if (const char* root = std::getenv("SYSTEMROOT"); root != nullptr) systemroot = root;
    const InstallerLaunch launch = installer_launch(*placed, install_mode_, platform_.current_arguments(),
                                                    installer_args_, systemroot);
    if (auto started = platform_.launch(launch); !started) {
        // The program stays open and the file stays where it was written, for the user.
        return fail(started.error().kind,
                    "The installer could not be started (" + started.error().message +
                        "). The update file is kept in " + placed->folder.string() + "/");
    }
    {
        const std::lock_guard lock(mutex_);
        // Every kept update and downloaded file is released before the process ends.
        resources_.clear();
    }
    // before_exit runs first; with the default hooks exit_process then ends the process with code
    // 0 and does not return.
    platform_.before_exit();
    platform_.exit_process(0);
    // Only reached when the exit is replaced (tests): the page gets no answer of substance.
    return json(nullptr);
}

}  // namespace velorin
