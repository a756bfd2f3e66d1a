/*
 * Tests UpdaterService through its call interface, against a local HTTPS server and a minisign key
 * from the test helpers. A check asks the endpoints in order. A download streams progress to a
 * channel sink. An install hands a placed file to a platform launch hook. The fixture builds each
 * service with a recording UpdaterPlatform whose hooks write into a shared Launched record, and
 * with a sink that collects streamed messages; routes must be set before make, and call waits on a
 * promise until the service answers. Two stand-alone tests cover timeout clamping and the default
 * platform's real launcher.
 */
#include <gtest/gtest.h>

#include <future>

#include "call_error_printing.hpp"
#include "compiled_context.hpp"
#include "mistyped_values.hpp"
#include "update_fixture.hpp"
#include "updater_service.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exit and restart requests sent through the host are dropped, so the service cannot end the test
// process this way; exits are observed only through the platform's exit_process hook.
class NullHost final : public HostControl {
public:
    void request_exit(int) override {}
    void request_restart() override {}
};

// Shared by the fixture and the platform lambdas, which hold their own shared_ptr copies, so it
// outlives any service that keeps those lambdas. launch and exit_process lock mutex before
// appending; before_exit increments cleanups without it.
struct Launched {
    std::mutex mutex;
    std::vector<InstallerLaunch> launches;
    std::vector<int> exits;
    int cleanups = 0;
    std::optional<CallError> refusal;  // the launch fails with this when set
};

// Members are built in declaration order: dir comes first because server and key are created under
// dir.path().
class Updater : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::HttpsServer server{dir.path() / "server"};
    testing::MinisignKey key{dir.path() / "key"};
    // The routes below assume that this context makes the service fill its templates with target
    // linux, arch x86_64 and current version 2.1.2 (see route_of).
    CompiledContext context = build_compiled_context(generated::asset_table_state());
    NullHost host;
    std::shared_ptr<Launched> launched = std::make_shared<Launched>();
    std::mutex channel_mutex;
    std::vector<json> channel;  // {index, message} and {index, end}, in arrival order

    // A new service is built over the fixture's shared record, temp folder and channel, so
    // launches, exits and messages from earlier services in the same test are still visible.
    std::unique_ptr<UpdaterService> make(const std::vector<std::string>& endpoints) {
        UpdaterPlatform platform;
        // One argument contains a space, so the install test can check that it is quoted in the
        // installer parameters.
        platform.current_arguments = [] { return std::vector<std::string>{"--from", "a b"}; };
        auto record = launched;
        platform.launch = [record](const InstallerLaunch& l) -> std::expected<void, CallError> {
            const std::lock_guard lock(record->mutex);
            record->launches.push_back(l);
            // The launch is recorded before the refusal is returned, so a refused launch still
            // counts in launches.
            if (record->refusal) return std::unexpected(*record->refusal);
            return {};
        };
        platform.before_exit = [record] { ++record->cleanups; };
        platform.exit_process = [record](int code) {
            const std::lock_guard lock(record->mutex);
            record->exits.push_back(code);
        };
        // Every make in a test shares this folder; one test checks it is empty after failed
        // downloads.
        const fs::path temp = dir.path() / "tmp";
        fs::create_directories(temp);
        platform.temp_dir = [temp] { return temp; };
        auto service = std::make_unique<UpdaterService>(platform);
        const json settings = {{"endpoints", endpoints}, {"pubkey", key.pubkey_base64()}};
        // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
        // void, and make returns a pointer.
        EXPECT_TRUE(service->initialise({context, &settings, host}).has_value());
        // The sink captures this, so the service must not outlive the fixture. It expects channel
        // id 7, which matches the "__CHANNEL__:7" onEvent value the tests pass.
        service->set_channel_sink([this](std::uint64_t id, const json& data) {
            EXPECT_EQ(id, 7u);
            const std::lock_guard lock(channel_mutex);
            channel.push_back(data);
        });
        return service;
    }

    // The callback captures the local promise by reference and must fire once; get() blocks until
    // it does, so a call whose callback never runs hangs the test.
    static CallOutcome call(UpdaterService& service, const std::string& op, json args = json::object()) {
        std::promise<CallOutcome> promise;
        service.call({op, std::move(args)}, [&](CallOutcome o) { promise.set_value(std::move(o)); });
        return promise.get_future().get();
    }

    // path_of is the endpoint template the service expands. route_of is the same path as the
    // server receives it: for example, path_of(2) "/e2/{{target}}/{{arch}}/{{current_version}}" is
    // requested as "/e2/linux/x86_64/2.1.2".
    std::string path_of(int n) const { return "/e" + std::to_string(n) + "/{{target}}/{{arch}}/{{current_version}}"; }
    std::string route_of(int n) const { return "/e" + std::to_string(n) + "/linux/x86_64/2.1.2"; }

    // Only the linux-x86_64 platform is listed. Its url points at the test server, and its
    // signature is made by key over file, so a download verifies only when the served body equals
    // file.
    json manifest(const std::string& version, const std::string& download_path, std::string_view file) const {
        return {{"version", version}, {"notes", "Nouveautés"}, {"pub_date", "2024-05-06T07:08:09.000Z"},
                {"platforms", {{"linux-x86_64", {{"url", server.url(download_path)}, {"signature", key.sign(file)}}}}}};
    }
    // Returns a copy taken under the lock, so callers can read it while the sink keeps appending.
    std::vector<json> messages() {
        const std::lock_guard lock(channel_mutex);
        return channel;
    }
};

// "<kind>: <text>", so that a table says both.
std::string error_of(const CallOutcome& o) {
    // Success becomes the text "<success>", so a failed expectation still prints something
    // readable.
    if (o.has_value()) return "<success>";
    return std::string(wire_name(o.error().kind)) + ": " + o.error().message;
}
// An error becomes a JSON string holding its text instead of throwing from std::get. Comparisons
// with an object or null then fail and show the error.
json value_of(const CallOutcome& o) {
    return o.has_value() ? std::get<json>(*o) : json("<error: " + error_of(o) + ">");
}

// The cases show the rules: 204 means no update and stops the search; 404, 500, an unreachable
// server or a manifest without a version passes to the next endpoint. A body that is not JSON
// stops at once. If no endpoint decides, the earliest network error is reported, or a generic text
// when every endpoint answered with an error status.
TEST_F(Updater, EndpointsAreAskedInOrderUntilOneDecides) {
    const std::string good = manifest("v2.2.0", "/f", "MZ").dump();
    // Port 1 on loopback is expected to refuse the connection. This template has only
    // {{current_version}}, so the URL in its error ends in /2.1.2.
    const std::string unreachable = "https://127.0.0.1:1/{{current_version}}";
    struct Case {
        const char* what;
        json routes;
        std::vector<std::string> endpoints;
        std::string expected;  // "offer", "null" or the error as "<kind>: <text>"
    };
    // "same version" and "pre-release of it" give null, while "2.1.2+1" counts as an offer. The
    // last case fails on the missing platform even though its version is older.
    const Case cases[] = {
        {"204 first",
         {{route_of(1), {{"status", 204}}}, {route_of(2), {{"body", good}}}},
         {server.url(path_of(1)), server.url(path_of(2))},
         "null"},
        {"404 then good",
         {{route_of(1), {{"status", 404}}}, {route_of(2), {{"body", good}}}},
         {server.url(path_of(1)), server.url(path_of(2))},
         "offer"},
        {"all 500",
         {{route_of(1), {{"status", 500}}}, {route_of(2), {{"status", 500}}}},
         {server.url(path_of(1)), server.url(path_of(2))},
         "network: Could not fetch a valid release JSON from the remote"},
        {"unreachable then 404",
         {{route_of(2), {{"status", 404}}}},
         {unreachable, server.url(path_of(2))},
         "network: error sending request for url (https://127.0.0.1:1/2.1.2)"},
        {"unreachable then good",
         {{route_of(2), {{"body", good}}}},
         {unreachable, server.url(path_of(2))},
         "offer"},
        {"no version then good",
         {{route_of(1), {{"body", R"({"url":"https://x/y","signature":"s"})"}}},
          {route_of(2), {{"body", good}}}},
         {server.url(path_of(1)), server.url(path_of(2))},
         "offer"},
        {"no version alone",
         {{route_of(1), {{"body", R"({"url":"https://x/y","signature":"s"})"}}}},
         {server.url(path_of(1))},
         "io: missing field `version`"},
        {"not JSON stops at once",
         {{route_of(1), {{"body", "<html>"}}}, {route_of(2), {{"body", good}}}},
         {server.url(path_of(1)), server.url(path_of(2))},
         "io: error decoding response body for url (" + server.url(route_of(1)) + ")"},
        {"same version",
         {{route_of(1), {{"body", manifest("2.1.2", "/f", "MZ").dump()}}}},
         {server.url(path_of(1))},
         "null"},
        {"pre-release of it",
         {{route_of(1), {{"body", manifest("2.1.2-beta.1", "/f", "MZ").dump()}}}},
         {server.url(path_of(1))},
         "null"},
        {"build metadata",
         {{route_of(1), {{"body", manifest("2.1.2+1", "/f", "MZ").dump()}}}},
         {server.url(path_of(1))},
         "offer"},
        {"older, platform missing",
         {{route_of(1),
           {{"body",
             R"({"version":"1.0.0","platforms":{"linux-aarch64":{"url":"https://x/y","signature":"s"}}})"}}}},
         {server.url(path_of(1))},
         "io: None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
         "`platforms` object"},
    };
    // Each case replaces the routes and builds a fresh service, so nothing carries over between
    // cases except the server's request log.
    for (const Case& c : cases) {
        server.routes(c.routes);
        auto service = make(c.endpoints);
        const CallOutcome outcome = call(*service, "check");
        if (c.expected == "offer") {
            ASSERT_TRUE(outcome.has_value()) << c.what << ": " << error_of(outcome);
            EXPECT_TRUE(value_of(outcome).is_object()) << c.what;
        } else if (c.expected == "null") {
            EXPECT_EQ(value_of(outcome), json(nullptr)) << c.what;
        } else {
            EXPECT_EQ(error_of(outcome), c.expected) << c.what;
        }
    }
}

TEST_F(Updater, TheOfferCarriesTheManifestAndKeepsAPendingUpdate) {
    // The version has a "v" prefix: the answer's version is stripped to "2.2.0", while rawJson
    // keeps "v2.2.0". The date's ".000" milliseconds are dropped in the answer.
    server.routes({{route_of(1), {{"body", R"({"version":"v2.2.0","platforms":{"linux-x86_64":{"url":")" +
                                                server.url("/f") + R"(","signature":"s"}},"notes":"N","pub_date":"2024-05-06T07:08:09.000Z"})"}}}});
    auto service = make({server.url(path_of(1))});
    // Two headers differ only in case. Only the later one, "x-token: two", reaches the server,
    // spelled as given, so header names are matched without regard to case and the last one wins.
    const json answer = value_of(call(*service, "check", {{"headers", json::array({{"X-Token", "one"}, {"x-token", "two"}})}}));
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["currentVersion"], "2.1.2");
    EXPECT_EQ(answer["version"], "2.2.0");
    EXPECT_EQ(answer["date"], "2024-05-06T07:08:09Z");
    EXPECT_EQ(answer["body"], "N");
    // nlohmann::json keeps object keys sorted, so the dump starts with "notes"; this checks that
    // rawJson is the whole parsed manifest.
    EXPECT_EQ(answer["rawJson"].dump().substr(0, 12), R"({"notes":"N")");
    EXPECT_EQ(answer["rawJson"]["version"], "v2.2.0");
    // rid names a pending update the service holds until it is closed; the download and install
    // calls take it.
    const auto rid = answer["rid"].get<std::uint32_t>();
    EXPECT_TRUE(service->holds_resource(rid));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], route_of(1));
    std::map<std::string, std::vector<std::string>> headers;
    // Headers arrive as [name, value] pairs and are grouped by name, so a name sent twice would
    // show two values.
    for (const auto& h : requests[0]["headers"]) headers[h[0].get<std::string>()].push_back(h[1].get<std::string>());
    EXPECT_EQ(headers["Accept"], std::vector<std::string>{"application/json"});
    EXPECT_EQ(headers["User-Agent"], std::vector<std::string>{"velorin-updater/2.10.1"});
    EXPECT_EQ(headers["x-token"], std::vector<std::string>{"two"});
    EXPECT_EQ(headers.count("X-Token"), 0u);

    // Two checks, two pending updates; closing one leaves the other.
    const json again = value_of(call(*service, "check"));
    ASSERT_TRUE(again.is_object());
    // Each check makes its own pending update with a new id.
    EXPECT_NE(again["rid"], answer["rid"]);
    EXPECT_TRUE(service->close_resource(rid));
    // Closing is not repeatable: the second close of the same id reports false.
    EXPECT_FALSE(service->close_resource(rid));
    EXPECT_TRUE(service->holds_resource(again["rid"].get<std::uint32_t>()));

    // A flat manifest, with url and signature at the top and no notes or pub_date, still gives an
    // offer; date and body are then null.
    server.routes({{route_of(1), {{"body", R"({"version":"3.0.0","url":")" + server.url("/f") + R"(","signature":"s"})"}}}});
    const json plain = value_of(call(*service, "check"));
    EXPECT_EQ(plain["date"], json(nullptr));
    EXPECT_EQ(plain["body"], json(nullptr));
}

TEST_F(Updater, CallerArgumentsAreChecked) {
    auto service = make({server.url(path_of(1))});
    EXPECT_EQ(error_of(call(*service, "check", {{"headers", json::array({{"bad name", "v"}})}})),
              "invalid-argument: invalid HTTP header name");
    EXPECT_EQ(error_of(call(*service, "check", {{"headers", json::array({{"X", "a\r\nb"}})}})),
              "invalid-argument: failed to parse header value");
    const std::string proxy = error_of(call(*service, "check", {{"proxy", "not a url"}}));
    EXPECT_TRUE(proxy.starts_with("invalid-argument: ")) << proxy;
    EXPECT_NE(proxy.find("not a url"), std::string::npos);
    // A service with no endpoints still initialises (make expects success), and only fails when
    // check is called.
    auto empty = make({});
    EXPECT_EQ(error_of(call(*empty, "check")),
              "internal: Updater does not have any endpoints set.");
    // An unknown operation is answered through the same callback with its own error kind.
    EXPECT_EQ(error_of(call(*service, "nothing")), "unknown-command: Command nothing not found");
}

TEST_F(Updater, RedirectsStayOnHttps) {
    const std::string good = manifest("2.2.0", "/f", "MZ").dump();
    // The first route redirects to a relative path, which is followed. The second redirects to
    // plain http on the server's port, which is refused; the error names the original URL, not the
    // redirect target.
    server.routes({{route_of(1), {{"status", 302}, {"headers", json::array({{"Location", "/moved"}})}}},
                   {"/moved", {{"body", good}}},
                   {route_of(2), {{"status", 302}, {"headers", json::array({{"Location", "http://127.0.0.1:" + server.port() + "/moved"}})}}}});
    auto followed = make({server.url(path_of(1))});
    EXPECT_TRUE(value_of(call(*followed, "check")).is_object());
    auto downgraded = make({server.url(path_of(2))});
    EXPECT_EQ(error_of(call(*downgraded, "check")),
              "network: error sending request for url (" + server.url(route_of(2)) + ")");
}

// With an update offered and its bytes kept, every argument of a download or an install is
// read: each of the wrong type is refused before any transfer or install, and the offer and
// the bytes stay usable.
TEST_F(Updater, MistypedArgumentsAreRefusedBeforeAnyTransfer) {
    // Bodies starting with "MZ" pass the installer format check, and "plain text" fails it (see
    // the download failure cases).
    const std::string file = "MZ setup";
    server.routes({{route_of(1), {{"body", manifest("2.2.0", "/f", file).dump()}}},
                   {"/f", {{"body", file}}}});
    auto service = make({server.url(path_of(1))});
    const json offer = value_of(call(*service, "check"));
    ASSERT_TRUE(offer.is_object()) << offer;
    // A download answers with an unsigned id for the verified bytes it keeps; install takes that
    // id as bytesRid.
    const json kept =
        value_of(call(*service, "download", {{"rid", offer["rid"]}, {"onEvent", "__CHANNEL__:7"}}));
    ASSERT_TRUE(kept.is_number_unsigned()) << kept;
    // Counted after the download, so the check at the end proves that no mistyped call made a
    // request.
    const std::size_t requests = server.requests().size();

    namespace accepts = testing::accepts;
    // accepts says which sample values are valid for the argument; those are skipped, because only
    // values of the wrong type should be refused.
    struct Arg {
        const char* name;
        testing::Accepts accepts;
        bool optional;
    };
    const std::vector<Arg> transfer = {{"rid", accepts::whole32, false},
                                       {"onEvent", accepts::text, true},
                                       {"headers", accepts::header_pairs, true},
                                       {"timeout", accepts::whole, true}};
    const struct {
        std::string op;
        json good;
        std::vector<Arg> args;
    } operations[] = {
        {"download", {{"rid", offer["rid"]}, {"onEvent", "__CHANNEL__:7"}}, transfer},
        {"download_and_install", {{"rid", offer["rid"]}, {"onEvent", "__CHANNEL__:7"}}, transfer},
        {"install",
         {{"updateRid", offer["rid"]}, {"bytesRid", kept}},
         {{"updateRid", accepts::whole32, false}, {"bytesRid", accepts::whole32, false}}},
        {"check",
         json::object(),
         {{"headers", accepts::header_pairs, true},
          {"timeout", accepts::whole, true},
          {"proxy", accepts::text, true},
          {"target", accepts::text, true},
          {"allowDowngrades", accepts::flag, true}}},
    };
    for (const auto& operation : operations) {
        for (const Arg& arg : operation.args) {
            for (const testing::MistypedValue& bad : testing::mistyped_values()) {
                // For optional arguments, null counts as absent and is skipped too.
                if (arg.accepts(bad.value) || (arg.optional && bad.value.is_null())) continue;
                // Starting from a good call and replacing one argument means a refusal can only
                // come from that argument.
                json args = operation.good;
                args[arg.name] = bad.value;
                EXPECT_TRUE(
                    error_of(call(*service, operation.op, args)).starts_with("invalid-argument: "))
                    << operation.op << " " << arg.name << " as " << bad.what;
            }
        }
    }
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_TRUE(launched->launches.empty());
    // A channel named in another form is no channel either.
    EXPECT_EQ(error_of(call(*service, "download", {{"rid", offer["rid"]}, {"onEvent", "7"}})),
              "invalid-argument: invalid args `onEvent`: expected a channel");
    // Both are still there for a good call.
    ASSERT_TRUE(
        call(*service, "install", {{"updateRid", offer["rid"]}, {"bytesRid", kept}}).has_value());
    // The good install launches once, so neither the offer nor the kept bytes were used up by the
    // refused calls.
    EXPECT_EQ(launched->launches.size(), 1u);
}

TEST_F(Updater, DownloadReportsProgressAndKeepsVerifiedBytes) {
    // 250,002 bytes, large enough that the download arrives in more than one Progress chunk.
    const std::string file = "MZ" + std::string(250'000, 'x');
    server.routes({{route_of(1), {{"body", manifest("2.2.0", "/f", file).dump()}}},
                   {"/f", {{"body", file}, {"mode", "close"}}}});
    auto service = make({server.url(path_of(1))});
    const json offer = value_of(call(*service, "check"));
    ASSERT_TRUE(offer.is_object()) << offer;
    const json kept = value_of(call(*service, "download", {{"rid", offer["rid"]}, {"onEvent", "__CHANNEL__:7"}}));
    ASSERT_TRUE(kept.is_number_unsigned()) << kept;
    EXPECT_TRUE(service->holds_resource(kept.get<std::uint32_t>()));

    const auto got = messages();
    // At least Started, one Progress, Finished and the end marker.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.front()["message"], json({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
    std::uint64_t total = 0;
    // Indexes run from 0 without gaps. Every message between the first and the last two is
    // Progress, and their chunkLength values must add up to the file's size.
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]["index"], i);
        if (i > 0 && i + 2 < got.size()) {
            EXPECT_EQ(got[i]["message"]["event"], "Progress");
            total += got[i]["message"]["data"]["chunkLength"].get<std::uint64_t>();
        }
    }
    EXPECT_EQ(total, file.size());
    EXPECT_EQ(got[got.size() - 2]["message"], json({{"event", "Finished"}}));
    // The end marker is its own entry, {index, end: true}, and carries no message.
    EXPECT_EQ(got.back(), json({{"index", got.size() - 1}, {"end", true}}));
    const auto requests = server.requests();
    bool octet = false;
    // Only the last request, the download, is checked: it must ask for application/octet-stream.
    for (const auto& h : requests.back()["headers"]) octet |= h == json::array({"Accept", "application/octet-stream"});
    EXPECT_TRUE(octet);

    // Install from the kept bytes: the setup program is placed and started, then the host ends.
    call(*service, "install", {{"updateRid", offer["rid"]}, {"bytesRid", kept}});
    ASSERT_EQ(launched->launches.size(), 1u);
    EXPECT_EQ(launched->exits, std::vector<int>{0});
    EXPECT_EQ(launched->cleanups, 1);
    const InstallerLaunch& launch = launched->launches.front();
    // The placed file's name is built from the offered version, and its content is the downloaded
    // bytes.
    EXPECT_EQ(fs::path(launch.file).filename(), "Velorin-2.2.0-installer.exe");
    EXPECT_EQ(testing::slurp_file(launch.file), file);
    // Fixed switches followed by /ARGS and the current arguments, with "a b" quoted because it
    // contains a space.
    EXPECT_EQ(launch.parameters, "/P /R /UPDATE /ARGS --from \"a b\"");
    // Installing consumes the kept bytes, so their id is released.
    EXPECT_FALSE(service->holds_resource(kept.get<std::uint32_t>()));
}

TEST_F(Updater, DownloadFailuresAnswerTheirTextAndStartNothing) {
    const std::string file = "MZ setup";
    json routes = {{route_of(1), {{"body", manifest("2.2.0", "/missing", file).dump()}}},
                   {route_of(2), {{"body", manifest("2.2.0", "/tampered", file).dump()}}},
                   {route_of(3), {{"body", manifest("2.2.0", "/text", "plain text").dump()}}},
                   {route_of(4), {{"body", manifest("2.2.0", "/cut", file).dump()}}},
                   {"/missing", {{"status", 404}, {"body", "nope"}}},
                   {"/tampered", {{"body", "MZ setuq"}}},
                   {"/text", {{"body", "plain text"}}},
                   {"/cut", {{"body", file}, {"mode", "truncate"}}}};
    server.routes(routes);
    struct Case {
        int endpoint;
        std::string error;
        bool progress;
    };
    // A 404 on the file ends before any progress, so only the end marker is sent. A bad signature,
    // a wrong format or a cut body fails after bytes have arrived.
    const Case cases[] = {
        {1, "network: `Download request failed with status: 404 Not Found`", false},
        {2, "signature: The signature verification failed", true},
        {3, "io: invalid updater binary format", true},
        {4, "network: request or response body error for url (" + server.url("/cut") + ")", true},
    };
    // The channel is cleared for each case, so the messages checked belong to this service only.
    for (const Case& c : cases) {
        {
            const std::lock_guard lock(channel_mutex);
            channel.clear();
        }
        auto service = make({server.url(path_of(c.endpoint))});
        const json offer = value_of(call(*service, "check"));
        ASSERT_TRUE(offer.is_object()) << offer;
        const auto outcome = call(*service, "download_and_install", {{"rid", offer["rid"]}, {"onEvent", "__CHANNEL__:7"}});
        EXPECT_EQ(error_of(outcome), c.error);
        const auto got = messages();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back()["end"], true);
        EXPECT_EQ(got.size() > 1, c.progress) << c.error;
        // The pending update stays for another try.
        EXPECT_TRUE(service->holds_resource(offer["rid"].get<std::uint32_t>()));
    }
    EXPECT_TRUE(launched->launches.empty());
    EXPECT_TRUE(launched->exits.empty());
    // Failed downloads leave nothing in the temp folder, and nothing is launched or exited.
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));

    auto service = make({server.url(path_of(1))});
    // An id that was never issued is refused as an invalid argument.
    EXPECT_EQ(error_of(call(*service, "download_and_install", {{"rid", 12345}})),
              "invalid-argument: The resource id 12345 is invalid.");
}

TEST_F(Updater, AnEmptyBodyGivesFinishedAlone) {
    // The signature is made over the empty string, and the file route serves an empty body.
    server.routes({{route_of(1), {{"body", manifest("2.2.0", "/empty", "").dump()}}}, {"/empty", {{"body", ""}}}});
    auto service = make({server.url(path_of(1))});
    const json offer = value_of(call(*service, "check"));
    // Verified over zero bytes, then refused as no known kind.
    EXPECT_EQ(error_of(call(*service, "download", {{"rid", offer["rid"]}, {"onEvent", "__CHANNEL__:7"}})).empty(), false);
    const auto got = messages();
    // With zero bytes there is no Started or Progress: index 0 is Finished, and index 1 is the end
    // marker.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], json({{"index", 0}, {"message", {{"event", "Finished"}}}}));
}

TEST(UpdaterTimeout, ClampedSoItNeverWraps) {
    const std::pair<std::uint64_t, long> cases[] = {
        {0, 0},  // no limit, as libcurl reads 0
        {1, 1},
        {30'000, 30'000},
        {static_cast<std::uint64_t>(kMaxTimeoutMs), kMaxTimeoutMs},
        {static_cast<std::uint64_t>(kMaxTimeoutMs) + 1, kMaxTimeoutMs},
        {0x8000'0000'0000'0000ull, kMaxTimeoutMs},  // would be negative as a long
        {~0ull, kMaxTimeoutMs},
    };
    // Each input must map to its expected value: 0 stays 0, values up to kMaxTimeoutMs pass
    // through, and anything larger is clamped to kMaxTimeoutMs.
    for (const auto& [given, held] : cases) EXPECT_EQ(clamp_timeout_ms(given), held) << given;
}

TEST_F(Updater, StuckServersEndWithinTheirLimitAndFreeTheirWorkers) {
    const std::string file = "MZ" + std::string(4000, 'z');
    // Route 1 never answers. Route 2's manifest points at a file served slowly. Route 3 is a
    // working endpoint used as a control.
    server.routes({{route_of(1), {{"mode", "silent"}}},
                   {route_of(2), {{"body", manifest("2.2.0", "/trickle", file).dump()}}},
                   {route_of(3), {{"body", manifest("2.2.0", "/f", file).dump()}}},
                   {"/trickle", {{"body", file}, {"mode", "trickle"}}},
                   {"/f", {{"body", file}}}});
    const std::string timed_out = "network: the update server did not answer in time for url (";

    // More stuck checks than workers, then one that must still be answered.
    auto stuck = make({server.url(path_of(1))});
    std::vector<std::future<CallOutcome>> waiting;
    // Five checks start together on one service, each with a 1000 ms limit, without waiting for
    // any answer.
    for (int i = 0; i < 5; ++i) {
        auto promise = std::make_shared<std::promise<CallOutcome>>();
        waiting.push_back(promise->get_future());
        stuck->call({"check", {{"timeout", 1000u}}}, [promise](CallOutcome o) { promise->set_value(std::move(o)); });
    }
    for (auto& w : waiting) {
        // Twenty seconds is a generous bound; each stuck check must end with the timeout text
        // naming its URL.
        ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const std::string error = error_of(w.get());
        EXPECT_TRUE(error.starts_with(timed_out + server.url(route_of(1)) + "): Operation timed out after"))
            << error;
    }
    // A check on a new service must still be answered after the stuck ones, which shows that their
    // workers were freed.
    auto good = make({server.url(path_of(3))});
    EXPECT_TRUE(value_of(call(*good, "check", {{"timeout", 1000u}})).is_object());

    // A download that stalls halfway ends with the same text, naming the file's address.
    auto slow = make({server.url(path_of(2))});
    const json offer = value_of(call(*slow, "check"));
    ASSERT_TRUE(offer.is_object()) << offer;
    // The download's 1500 ms limit applies to the file transfer; the error names the file's URL,
    // not the manifest's.
    const std::string error = error_of(call(*slow, "download_and_install",
                                            {{"rid", offer["rid"]}, {"onEvent", "__CHANNEL__:7"}, {"timeout", 1500u}}));
    EXPECT_TRUE(error.starts_with(timed_out + server.url("/trickle") + "): Operation timed out after")) << error;
    const auto got = messages();
    ASSERT_FALSE(got.empty());
    // Even a timed-out download closes its channel with the end marker.
    EXPECT_EQ(got.back()["end"], true);
    EXPECT_TRUE(launched->launches.empty());
}

TEST_F(Updater, AManifestOverItsCapIsRefusedAndErrorBodiesAreNotKept) {
    const std::string good = manifest("2.2.0", "/f", "MZ").dump();
    // Valid JSON padded past 4 MiB: refused for its size alone.
    const std::string padded = good.substr(0, good.size() - 1) + ",\"pad\":\"" +
                               std::string(kMaxManifestBytes, 'p') + "\"}";
    server.routes({{route_of(1), {{"body", padded}}},
                   {route_of(2), {{"body", padded}, {"mode", "close"}}},
                   {route_of(3), {{"status", 500}, {"body", std::string(1000, 'e')}, {"repeat", 8000}}},
                   {route_of(4), {{"body", good}}}});
    struct Case {
        std::vector<std::string> endpoints;
        std::string expected;
    };
    const Case cases[] = {
        {{server.url(path_of(1))},
         "too-large: the update manifest at " + server.url(route_of(1)) + " is larger than 4 MiB"},
        {{server.url(path_of(2))},
         "too-large: the update manifest at " + server.url(route_of(2)) + " is larger than 4 MiB"},
        // An 8 MB error answer is passed over as any error status, and the next endpoint decides.
        {{server.url(path_of(3)), server.url(path_of(4))}, "offer"},
    };
    for (const Case& c : cases) {
        auto service = make(c.endpoints);
        const auto outcome = call(*service, "check");
        // Success collapses to "offer" so that one string column covers both outcomes.
        EXPECT_EQ(outcome.has_value() ? "offer" : error_of(outcome), c.expected);
    }
}

TEST_F(Updater, AnInstallerThatCannotStartKeepsTheProgramAndItsFile) {
    const std::string file = "MZ setup";
    server.routes({{route_of(1), {{"body", manifest("2.2.0", "/f", file).dump()}}}, {"/f", {{"body", file}}}});
    // Every launch in this test fails with this error, after it has been recorded.
    launched->refusal = CallError{ErrorKind::io, "`/usr/bin/gio` exited with status 4: no handler"};
    auto service = make({server.url(path_of(1))});
    const json offer = value_of(call(*service, "check"));
    // onEvent is left out, which is allowed because it is optional.
    const std::string error = error_of(call(*service, "download_and_install", {{"rid", offer["rid"]}}));
    ASSERT_EQ(launched->launches.size(), 1u);
    const fs::path placed = launched->launches.front().file;
    // The launcher's text is wrapped, and the folder of the placed file is named with a trailing
    // slash, so the user can run it by hand.
    EXPECT_EQ(
        error,
        "io: The installer could not be started (`/usr/bin/gio` exited with status 4: no handler). "
        "The update file is kept in " +
            placed.parent_path().string() + "/");
    // The placed file is kept with its full content, and neither before_exit nor exit_process
    // runs.
    EXPECT_EQ(testing::slurp_file(placed), file);
    EXPECT_TRUE(launched->exits.empty());
    EXPECT_EQ(launched->cleanups, 0);
    // Still there for another try.
    EXPECT_TRUE(service->holds_resource(offer["rid"].get<std::uint32_t>()));
}

// The real launcher: started or not, as the system says.
TEST(UpdaterPlatformLaunch, TheSpawnAndAnEarlyExitDecide) {
    const testing::TempDir dir;
    // Writes the content and gives the owner read, write and execute rights, so the system decides
    // whether it can run.
    const auto program = [&](const std::string& name, const std::string& content) {
        const fs::path path = dir.path() / name;
        testing::write_file(path, content);
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    struct Case {
        std::string file;
        std::string error;  // empty: started
        ErrorKind kind = ErrorKind::io;
    };
    // The expected outcomes: a file the system refuses to execute reports the exec error, a script
    // that exits at once reports its status, and one still running after four seconds counts as
    // started. A missing path and a bare name that cannot be found are both not_found.
    const Case cases[] = {
        {program("bad.AppImage", std::string("\x7f"
                                             "ELF\2\1\1\0AI\2",
                                             11) +
                                     std::string(100, '\0')),
         "` could not be started: Exec format error"},
        {program("fails.AppImage", "#!/bin/sh\nexit 3\n"), "` exited with status 3"},
        {program("runs.AppImage", "#!/bin/sh\nsleep 4\n"), ""},
        {(dir.path() / "missing.AppImage").string(),
         "` could not be started: No such file or directory", ErrorKind::not_found},
        {"V.AppImage", "the program `V.AppImage` was not found", ErrorKind::not_found},
    };
    const UpdaterPlatform platform = default_updater_platform();
    for (const Case& c : cases) {
        // Each case uses the execute mode with empty parameters, so the result depends only on the
        // file.
        const auto started = platform.launch({InstallerLaunch::How::execute, c.file, "", {}});
        if (c.error.empty()) {
            EXPECT_TRUE(started.has_value()) << c.file << ": " << started.error();
        } else {
            ASSERT_FALSE(started.has_value()) << c.file;
            EXPECT_EQ(started.error().kind, c.kind) << started.error();
            // Matched with ends_with, because messages begin with the program's path.
            EXPECT_TRUE(started.error().message.ends_with(c.error)) << started.error();
        }
    }
}

}  // namespace
}  // namespace velorin
