/*
 * Drives the core services through a full Application built the way the host builds it: native
 * services sharing one HostState first, then the core services. Every check goes through dispatch.
 * The fixture's call waits on a promise because some answers come from a worker thread, and it
 * counts responder invocations so that a repeated answer fails. ResourcesTest adds a temporary
 * file granted through the shared state, so fs handles can be opened and then closed by resource
 * id. WindowServicesTest plugs a recording backend into the window and webview services to see
 * which queries reach it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "call_error_printing.hpp"
#include "core_services.hpp"
#include "fs_service.hpp"
#include "native_services.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using enum ErrorKind;

// The application as the host builds it: native services, then the core services.
class CoreServicesTest : public ::testing::Test {
  protected:
    // Member initialisers run before this body, so state_ already exists and every native service
    // is built around the same HostState that tests change afterwards.
    CoreServicesTest() {
        ServiceList natives;
        for (auto& s : make_native_services(state_)) natives.add(std::move(s));
        app_ = std::make_unique<Application>(build_compiled_context(generated::asset_table_state()),
                                             std::move(natives));
        for (auto& s : make_core_services(*app_)) {
            EXPECT_TRUE(app_->register_core_service(std::move(s)));
        }
        EXPECT_TRUE(app_->initialise_native_services());
    }

    // Waits for the answer, which some services give from a worker thread.
    CallOutcome call(std::string_view address, json args = json::object()) {
        // The promise and the counter are shared pointers captured by value, so a responder called
        // late from another thread still reaches live objects.
        auto answer = std::make_shared<std::promise<CallOutcome>>();
        auto count = std::make_shared<std::atomic<int>>(0);
        CallRequest request;
        request.args = std::move(args);
        app_->dispatch(*parse_command_address(address), std::move(request),
                       [answer, count](CallOutcome o) {
                           // Only the first answer sets the promise, because a second set_value
                           // would throw; later answers are only counted.
                           if (count->fetch_add(1) == 0) answer->set_value(std::move(o));
                       });
        auto future = answer->get_future();
        // The ten second limit turns a missing answer into a reported failure tagged with the
        // address.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << address;
        CallOutcome out = future.get();
        // The count is read once the first answer has arrived.
        EXPECT_EQ(count->load(), 1) << address << " answered more than once";
        return out;
    }

    json value(std::string_view address, json args = json::object()) {
        auto out = call(address, std::move(args));
        EXPECT_TRUE(out.has_value()) << address << ": " << (out ? CallError{} : out.error());
        // A failed call yields the text no value, so a comparison against an expected value fails
        // visibly.
        return out ? std::get<json>(*out) : json("no value");
    }

    CallError error(std::string_view address, json args = json::object()) {
        auto out = call(address, std::move(args));
        // The message is only streamed when the expectation fails, that is when out holds a value,
        // so *out is only read then.
        EXPECT_FALSE(out.has_value()) << address << " answered " << std::get<json>(*out);
        // An empty CallError is returned when the call unexpectedly succeeded.
        return out ? CallError{} : out.error();
    }

    std::shared_ptr<HostState> state_ = std::make_shared<HostState>();
    std::unique_ptr<Application> app_;
};

TEST_F(CoreServicesTest, AppAnswersItsQueries) {
    // The expected bundle type depends on the build: deb when the updater build settings name that
    // package kind, otherwise null.
    const json bundle =
        updater_build_settings().package_kind == "deb" ? json("deb") : json(nullptr);
    const std::vector<std::pair<std::string_view, json>> answers = {
        {"plugin:app|name", "Velorin"},
        {"plugin:app|version", "2.1.2"},
        {"plugin:app|identifier", "fr.marvessa.velorin"},
        {"plugin:app|host_version", "2.1.2"},
        {"plugin:app|bundle_type", bundle},
        {"plugin:app|supports_multiple_windows", false},
        {"plugin:app|register_listener", nullptr},
        {"plugin:app|remove_listener", nullptr},
    };
    for (const auto& [address, expected] : answers) EXPECT_EQ(value(address), expected) << address;
    // show is not an operation of the app service, so the command name appears in the error.
    EXPECT_EQ(error("plugin:app|show"), (CallError{unknown_command, "Command show not found"}));
}

TEST_F(CoreServicesTest, EveryGrantedAppAddressIsAnswered) {
    // Every address the permission table allows under the app plugin must be answered with a
    // value, even with empty object arguments.
    for (const auto& [address, grants] : app_->context().permissions.table.allowed) {
        if (!address.starts_with("plugin:app|")) continue;
        auto out = call(address);
        EXPECT_TRUE(out.has_value()) << address << ": " << (out ? CallError{} : out.error());
    }
}

class ResourcesTest : public CoreServicesTest {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/velorin-res-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        file_ = root_ + "/acte.pdf";
        std::ofstream(file_) << "%PDF-1.7\n";
        // Grants the file through the shared host state that the fs service was built with.
        ASSERT_TRUE(state_->grants->grant_file(file_));
    }
    void TearDown() override { fs::remove_all(root_); }

    std::uint32_t open_file() {
        const json rid = value("plugin:fs|open", {{"path", file_}});
        EXPECT_TRUE(rid.is_number_unsigned()) << rid;
        // Returns 0 when open gave no unsigned id; 0 is an id the resources service refuses.
        return rid.is_number_unsigned() ? rid.get<std::uint32_t>() : 0;
    }

    // Assumes the fs entry is an FsService; the dynamic_cast result is dereferenced without a
    // check.
    FsService& files() { return *dynamic_cast<FsService*>(app_->native_services().find("fs")); }

    std::string root_;
    std::string file_;
};

TEST_F(ResourcesTest, CloseDropsTheFileServicesResourceOnce) {
    const std::uint32_t kept = open_file();
    const std::uint32_t closed = open_file();
    // Two opens of the same file give distinct resource ids.
    ASSERT_NE(kept, closed);
    EXPECT_EQ(value("plugin:resources|close", {{"rid", closed}}), nullptr);
    EXPECT_FALSE(files().holds_resource(closed));
    EXPECT_TRUE(files().holds_resource(kept));  // only the named one goes
    // Closing the same id a second time is refused as invalid_argument.
    EXPECT_EQ(
        error("plugin:resources|close", {{"rid", closed}}),
        (CallError{invalid_argument, "resource id " + std::to_string(closed) + " is invalid"}));
}

TEST_F(ResourcesTest, UnknownAndMalformedIdsAreRefused) {
    // Ids that parse but name no resource, including 0, fail with the id in the message. Anything
    // that is not a non-negative integer fitting in 32 bits fails as a type error. For example,
    // 4294967297 is 2^32 + 1 and would truncate to 1.
    const struct {
        json args;
        std::string expected;
    } cases[] = {
        {{{"rid", 4242}}, "resource id 4242 is invalid"},
        {{{"rid", 0}}, "resource id 0 is invalid"},
        {json::object(), "invalid args `rid`: expected a resource id"},
        {{{"rid", "1"}}, "invalid args `rid`: expected a resource id"},
        {{{"rid", -1}}, "invalid args `rid`: expected a resource id"},
        {{{"rid", 1.5}}, "invalid args `rid`: expected a resource id"},
        // Beyond 32 bits it must not wrap onto an id that exists.
        {{{"rid", 4294967297ULL}}, "invalid args `rid`: expected a resource id"},
    };
    const std::uint32_t rid = open_file();
    // The first open in a fresh fixture gives id 1, the id that the over-wide value would alias if
    // it were truncated.
    ASSERT_EQ(rid, 1u);
    for (const auto& c : cases) {
        EXPECT_EQ(error("plugin:resources|close", c.args),
                  (CallError{invalid_argument, c.expected}))
            << c.args;
    }
    // None of the refused closes dropped the open resource.
    EXPECT_TRUE(files().holds_resource(rid));
    // drop is not an operation of the resources service.
    EXPECT_EQ(error("plugin:resources|drop", {{"rid", rid}}),
              (CallError{unknown_command, "Command drop not found"}));
}

// Stands in for the toolkit: records what reaches it.
class RecordingBackend final : public WindowBackend {
  public:
    // Answers with the operation name and the arguments it received, so tests can see exactly what
    // was forwarded.
    CallOutcome window_query(std::string_view op, const json& args) override {
        seen.emplace_back("window:" + std::string(op));
        return json({{"op", op}, {"args", args}});
    }
    CallOutcome webview_query(std::string_view op, const json&) override {
        seen.emplace_back("webview:" + std::string(op));
        return json({{"op", op}});
    }
    std::vector<std::string> seen;
};

class WindowServicesTest : public CoreServicesTest {
  protected:
    void attach() {
        for (auto kind : {WindowService::Kind::window, WindowService::Kind::webview}) {
            // Both services get the same backend, so seen records window and webview queries in
            // one sequence.
            WindowService* service = find_window_service(*app_, kind);
            ASSERT_NE(service, nullptr);
            service->set_backend(backend_);
        }
    }
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
};

// Without a backend neither service knows any window: the lists are empty and label lookups fail
// as not_found.
TEST_F(WindowServicesTest, BeforeTheWindowExistsThereIsNoWindow) {
    EXPECT_EQ(value("plugin:window|get_all_windows"), json::array());
    EXPECT_EQ(value("plugin:webview|get_all_webviews"), json::array());
    EXPECT_EQ(error("plugin:window|inner_size", {{"label", "main"}}),
              (CallError{not_found, "window not found"}));
    EXPECT_EQ(error("plugin:webview|webview_size", {{"label", "main"}}),
              (CallError{not_found, "webview not found"}));
}

TEST_F(WindowServicesTest, QueriesReachTheToolkitForTheMainWindowOnly) {
    attach();
    // Once a backend is attached, the main window exists. The lists come from the services
    // themselves, since seen holds no entry for them below.
    EXPECT_EQ(value("plugin:window|get_all_windows"), json({"main"}));
    EXPECT_EQ(value("plugin:webview|get_all_webviews"),
              json::parse(R"([{"label":"main","windowLabel":"main"}])"));
    EXPECT_EQ(value("plugin:window|inner_size", {{"label", "main"}})["op"], "inner_size");
    EXPECT_EQ(value("plugin:window|title")["op"], "title");  // no label: the caller's window
    const json point = {{"x", 10}, {"y", 20}, {"label", "main"}};
    // The backend receives the whole argument object, label included.
    EXPECT_EQ(value("plugin:window|monitor_from_point", point)["args"], point);
    EXPECT_EQ(value("plugin:webview|webview_position", {{"label", "main"}})["op"],
              "webview_position");
    EXPECT_EQ(backend_->seen,
              (std::vector<std::string>{"window:inner_size", "window:title",
                                        "window:monitor_from_point", "webview:webview_position"}));
    backend_->seen.clear();

    // Labels must match exactly, so Main is not main, and a non-string label is a type error.
    // Operations outside the toolkit lists are unknown commands. Each of these is refused before
    // the backend is reached.
    const struct {
        std::string_view address;
        json args;
        CallError expected;
    } refused[] = {
        {"plugin:window|inner_size", {{"label", "settings"}}, {not_found, "window not found"}},
        {"plugin:window|internal_toggle_maximize",
         {{"label", "Main"}},
         {not_found, "window not found"}},
        {"plugin:window|is_maximized",
         {{"label", 1}},
         {invalid_argument, "invalid args `label`: expected a window label"}},
        {"plugin:webview|webview_size", {{"label", "other"}}, {not_found, "webview not found"}},
        {"plugin:window|activity_name",
         {{"label", "main"}},
         {unknown_command, "Command activity_name not found"}},
        {"plugin:window|scene_identifier",
         {{"label", "main"}},
         {unknown_command, "Command scene_identifier not found"}},
        {"plugin:window|set_title",
         {{"label", "main"}, {"value", "x"}},
         {unknown_command, "Command set_title not found"}},
        {"plugin:webview|set_webview_zoom",
         {{"label", "main"}},
         {unknown_command, "Command set_webview_zoom not found"}},
    };
    for (const auto& c : refused) EXPECT_EQ(error(c.address, c.args), c.expected) << c.address;
    EXPECT_TRUE(backend_->seen.empty());  // none of these reached the toolkit
    EXPECT_EQ(value("plugin:webview|internal_toggle_devtools", {{"label", "main"}}), nullptr);
}

// Each granted window or webview address gets a label and point coordinates, so monitor_from_point
// also has its required arguments.
TEST_F(WindowServicesTest, EveryGrantedAddressIsAnsweredAndOnlyTwoAreMissing) {
    attach();
    std::set<std::string> missing;
    for (const auto& [address, grants] : app_->context().permissions.table.allowed) {
        if (!address.starts_with("plugin:window|") && !address.starts_with("plugin:webview|"))
            continue;
        auto out = call(address, {{"label", "main"}, {"x", 0}, {"y", 0}});
        if (!out) {
            // A missing operation must fail as an unknown command naming the part of the address
            // after the bar.
            EXPECT_EQ(out.error(), (CallError{unknown_command,
                                              "Command " + address.substr(address.find('|') + 1) +
                                                  " not found"}));
            missing.insert(address);
        }
    }
    EXPECT_EQ(missing, (std::set<std::string>{"plugin:window|activity_name",
                                              "plugin:window|scene_identifier"}));
    // The number of forwarded calls must equal the combined size of the two toolkit operation
    // lists.
    EXPECT_EQ(backend_->seen.size(),
              WindowService::toolkit_operations(WindowService::Kind::window).size() +
                  WindowService::toolkit_operations(WindowService::Kind::webview).size());
}

}  // namespace
}  // namespace velorin
