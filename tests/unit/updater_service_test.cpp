#include <gtest/gtest.h>

#include <future>

#include "compiled_context.hpp"
#include "update_fixture.hpp"
#include "updater_service.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class NullHost final : public HostControl {
public:
    void request_exit(int) override {}
    void request_restart() override {}
};

struct Launched {
    std::mutex mutex;
    std::vector<InstallerLaunch> launches;
    std::vector<int> exits;
    int cleanups = 0;
};

class Updater : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::HttpsServer server{dir.path() / "server"};
    testing::MinisignKey key{dir.path() / "key"};
    CompiledContext context = build_compiled_context(generated::asset_table_state());
    NullHost host;
    std::shared_ptr<Launched> launched = std::make_shared<Launched>();
    std::mutex channel_mutex;
    std::vector<json> channel;  // {index, message} and {index, end}, in arrival order

    std::unique_ptr<UpdaterService> make(const std::vector<std::string>& endpoints) {
        UpdaterPlatform platform;
        platform.current_arguments = [] { return std::vector<std::string>{"--from", "a b"}; };
        auto record = launched;
        platform.launch = [record](const InstallerLaunch& l) {
            const std::lock_guard lock(record->mutex);
            record->launches.push_back(l);
        };
        platform.before_exit = [record] { ++record->cleanups; };
        platform.exit_process = [record](int code) {
            const std::lock_guard lock(record->mutex);
            record->exits.push_back(code);
        };
        const fs::path temp = dir.path() / "tmp";
        fs::create_directories(temp);
        platform.temp_dir = [temp] { return temp; };
        auto service = std::make_unique<UpdaterService>(platform);
        const json settings = {{"endpoints", endpoints}, {"pubkey", key.pubkey_base64()}};
        EXPECT_TRUE(service->initialise({context, &settings, host}).has_value());
        service->set_channel_sink([this](std::uint64_t id, const json& data) {
            EXPECT_EQ(id, 7u);
            const std::lock_guard lock(channel_mutex);
            channel.push_back(data);
        });
        return service;
    }

    static CallOutcome call(UpdaterService& service, const std::string& op, json args = json::object()) {
        std::promise<CallOutcome> promise;
        service.call({op, std::move(args)}, [&](CallOutcome o) { promise.set_value(std::move(o)); });
        return promise.get_future().get();
    }

    std::string path_of(int n) const { return "/e" + std::to_string(n) + "/{{target}}/{{arch}}/{{current_version}}"; }
    std::string route_of(int n) const { return "/e" + std::to_string(n) + "/linux/x86_64/2.1.2"; }

    json manifest(const std::string& version, const std::string& download_path, std::string_view file) const {
        return {{"version", version}, {"notes", "Nouveautés"}, {"pub_date", "2024-05-06T07:08:09.000Z"},
                {"platforms", {{"linux-x86_64", {{"url", server.url(download_path)}, {"signature", key.sign(file)}}}}}};
    }
    std::vector<json> messages() {
        const std::lock_guard lock(channel_mutex);
        return channel;
    }
};

std::string error_of(const CallOutcome& o) { return o.has_value() ? "<success>" : o.error(); }
json value_of(const CallOutcome& o) { return o.has_value() ? std::get<json>(*o) : json("<error: " + o.error() + ">"); }

TEST_F(Updater, EndpointsAreAskedInOrderUntilOneDecides) {
    const std::string good = manifest("v2.2.0", "/f", "MZ").dump();
    const std::string unreachable = "https://127.0.0.1:1/{{current_version}}";
    struct Case {
        const char* what;
        json routes;
        std::vector<std::string> endpoints;
        std::string expected;  // "offer", "null" or the error text
    };
    const Case cases[] = {
        {"204 first", {{route_of(1), {{"status", 204}}}, {route_of(2), {{"body", good}}}},
         {server.url(path_of(1)), server.url(path_of(2))}, "null"},
        {"404 then good", {{route_of(1), {{"status", 404}}}, {route_of(2), {{"body", good}}}},
         {server.url(path_of(1)), server.url(path_of(2))}, "offer"},
        {"all 500", {{route_of(1), {{"status", 500}}}, {route_of(2), {{"status", 500}}}},
         {server.url(path_of(1)), server.url(path_of(2))}, "Could not fetch a valid release JSON from the remote"},
        {"unreachable then 404", {{route_of(2), {{"status", 404}}}},
         {unreachable, server.url(path_of(2))}, "error sending request for url (https://127.0.0.1:1/2.1.2)"},
        {"unreachable then good", {{route_of(2), {{"body", good}}}}, {unreachable, server.url(path_of(2))}, "offer"},
        {"no version then good", {{route_of(1), {{"body", R"({"url":"https://x/y","signature":"s"})"}}}, {route_of(2), {{"body", good}}}},
         {server.url(path_of(1)), server.url(path_of(2))}, "offer"},
        {"no version alone", {{route_of(1), {{"body", R"({"url":"https://x/y","signature":"s"})"}}}},
         {server.url(path_of(1))}, "missing field `version`"},
        {"not JSON stops at once", {{route_of(1), {{"body", "<html>"}}}, {route_of(2), {{"body", good}}}},
         {server.url(path_of(1)), server.url(path_of(2))},
         "error decoding response body for url (" + server.url(route_of(1)) + ")"},
        {"same version", {{route_of(1), {{"body", manifest("2.1.2", "/f", "MZ").dump()}}}}, {server.url(path_of(1))}, "null"},
        {"pre-release of it", {{route_of(1), {{"body", manifest("2.1.2-beta.1", "/f", "MZ").dump()}}}}, {server.url(path_of(1))}, "null"},
        {"build metadata", {{route_of(1), {{"body", manifest("2.1.2+1", "/f", "MZ").dump()}}}}, {server.url(path_of(1))}, "offer"},
        {"older, platform missing",
         {{route_of(1), {{"body", R"({"version":"1.0.0","platforms":{"linux-aarch64":{"url":"https://x/y","signature":"s"}}})"}}}},
         {server.url(path_of(1))}, "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
    };
    for (const Case& c : cases) {
        server.routes(c.routes);
        auto service = make(c.endpoints);
        const CallOutcome outcome = call(*service, "check");
        if (c.expected == "offer") {
            ASSERT_TRUE(outcome.has_value()) << c.what << ": " << outcome.error();
            EXPECT_TRUE(value_of(outcome).is_object()) << c.what;
        } else if (c.expected == "null") {
            EXPECT_EQ(value_of(outcome), json(nullptr)) << c.what;
        } else {
            EXPECT_EQ(error_of(outcome), c.expected) << c.what;
        }
    }
}

TEST_F(Updater, TheOfferCarriesTheManifestAndKeepsAPendingUpdate) {
    server.routes({{route_of(1), {{"body", R"({"version":"v2.2.0","platforms":{"linux-x86_64":{"url":")" +
                                                server.url("/f") + R"(","signature":"s"}},"notes":"N","pub_date":"2024-05-06T07:08:09.000Z"})"}}}});
    auto service = make({server.url(path_of(1))});
    const json answer = value_of(call(*service, "check", {{"headers", json::array({{"X-Token", "one"}, {"x-token", "two"}})}}));
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["currentVersion"], "2.1.2");
    EXPECT_EQ(answer["version"], "2.2.0");
    EXPECT_EQ(answer["date"], "2024-05-06T07:08:09Z");
    EXPECT_EQ(answer["body"], "N");
    EXPECT_EQ(answer["rawJson"].dump().substr(0, 12), R"({"notes":"N")");
    EXPECT_EQ(answer["rawJson"]["version"], "v2.2.0");
    const auto rid = answer["rid"].get<std::uint32_t>();
    EXPECT_TRUE(service->holds_resource(rid));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], route_of(1));
    std::map<std::string, std::vector<std::string>> headers;
    for (const auto& h : requests[0]["headers"]) headers[h[0].get<std::string>()].push_back(h[1].get<std::string>());
    EXPECT_EQ(headers["Accept"], std::vector<std::string>{"application/json"});
    EXPECT_EQ(headers["User-Agent"], std::vector<std::string>{"velorin-updater/2.10.1"});
    EXPECT_EQ(headers["x-token"], std::vector<std::string>{"two"});
    EXPECT_EQ(headers.count("X-Token"), 0u);

    // Two checks, two pending updates; closing one leaves the other.
    const json again = value_of(call(*service, "check"));
    ASSERT_TRUE(again.is_object());
    EXPECT_NE(again["rid"], answer["rid"]);
    EXPECT_TRUE(service->close_resource(rid));
    EXPECT_FALSE(service->close_resource(rid));
    EXPECT_TRUE(service->holds_resource(again["rid"].get<std::uint32_t>()));

    server.routes({{route_of(1), {{"body", R"({"version":"3.0.0","url":")" + server.url("/f") + R"(","signature":"s"})"}}}});
    const json plain = value_of(call(*service, "check"));
    EXPECT_EQ(plain["date"], json(nullptr));
    EXPECT_EQ(plain["body"], json(nullptr));
}

TEST_F(Updater, CallerArgumentsAreChecked) {
    auto service = make({server.url(path_of(1))});
    EXPECT_EQ(error_of(call(*service, "check", {{"headers", json::array({{"bad name", "v"}})}})), "invalid HTTP header name");
    EXPECT_EQ(error_of(call(*service, "check", {{"headers", json::array({{"X", "a\r\nb"}})}})), "failed to parse header value");
    EXPECT_NE(error_of(call(*service, "check", {{"proxy", "not a url"}})).find("not a url"), std::string::npos);
    auto empty = make({});
    EXPECT_EQ(error_of(call(*empty, "check")), "Updater does not have any endpoints set.");
    EXPECT_EQ(error_of(call(*service, "nothing")), "Command nothing not found");
}

TEST_F(Updater, RedirectsStayOnHttps) {
    const std::string good = manifest("2.2.0", "/f", "MZ").dump();
    server.routes({{route_of(1), {{"status", 302}, {"headers", json::array({{"Location", "/moved"}})}}},
                   {"/moved", {{"body", good}}},
                   {route_of(2), {{"status", 302}, {"headers", json::array({{"Location", "http://127.0.0.1:" + server.port() + "/moved"}})}}}});
    auto followed = make({server.url(path_of(1))});
    EXPECT_TRUE(value_of(call(*followed, "check")).is_object());
    auto downgraded = make({server.url(path_of(2))});
    EXPECT_EQ(error_of(call(*downgraded, "check")), "error sending request for url (" + server.url(route_of(2)) + ")");
}

TEST_F(Updater, DownloadReportsProgressAndKeepsVerifiedBytes) {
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
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.front()["message"], json({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]["index"], i);
        if (i > 0 && i + 2 < got.size()) {
            EXPECT_EQ(got[i]["message"]["event"], "Progress");
            total += got[i]["message"]["data"]["chunkLength"].get<std::uint64_t>();
        }
    }
    EXPECT_EQ(total, file.size());
    EXPECT_EQ(got[got.size() - 2]["message"], json({{"event", "Finished"}}));
    EXPECT_EQ(got.back(), json({{"index", got.size() - 1}, {"end", true}}));
    const auto requests = server.requests();
    bool octet = false;
    for (const auto& h : requests.back()["headers"]) octet |= h == json::array({"Accept", "application/octet-stream"});
    EXPECT_TRUE(octet);

    // Install from the kept bytes: the setup program is placed and started, then the host ends.
    call(*service, "install", {{"updateRid", offer["rid"]}, {"bytesRid", kept}});
    ASSERT_EQ(launched->launches.size(), 1u);
    EXPECT_EQ(launched->exits, std::vector<int>{0});
    EXPECT_EQ(launched->cleanups, 1);
    const InstallerLaunch& launch = launched->launches.front();
    EXPECT_EQ(fs::path(launch.file).filename(), "Velorin-2.2.0-installer.exe");
    EXPECT_EQ(testing::slurp_file(launch.file), file);
    EXPECT_EQ(launch.parameters, "/P /R /UPDATE /ARGS --from \"a b\"");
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
    const Case cases[] = {
        {1, "`Download request failed with status: 404 Not Found`", false},
        {2, "The signature verification failed", true},
        {3, "invalid updater binary format", true},
        {4, "request or response body error for url (" + server.url("/cut") + ")", true},
    };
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
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));

    auto service = make({server.url(path_of(1))});
    EXPECT_EQ(error_of(call(*service, "download_and_install", {{"rid", 12345}})), "The resource id 12345 is invalid.");
}

TEST_F(Updater, AnEmptyBodyGivesFinishedAlone) {
    server.routes({{route_of(1), {{"body", manifest("2.2.0", "/empty", "").dump()}}}, {"/empty", {{"body", ""}}}});
    auto service = make({server.url(path_of(1))});
    const json offer = value_of(call(*service, "check"));
    // Verified over zero bytes, then refused as no known kind.
    EXPECT_EQ(error_of(call(*service, "download", {{"rid", offer["rid"]}, {"onEvent", "__CHANNEL__:7"}})).empty(), false);
    const auto got = messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], json({{"index", 0}, {"message", {{"event", "Finished"}}}}));
}

}  // namespace
}  // namespace velorin
