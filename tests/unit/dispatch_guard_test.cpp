/*
 * Checks that dispatch answers every call exactly once whatever the called service does, and that
 * each operation the page may call refuses every wrongly typed argument with invalid_argument
 * while still answering good arguments. The fixture builds the application around a temporary
 * granted folder, a desktop that completes every request at once, and a window backend that echoes
 * the operation name, so no call waits on a person or a real window. send wraps each call in a
 * Sent whose counter and promise outlive the call, and answer takes the first outcome. Each test
 * sleeps briefly at the end before checking that every counter is one, which catches late second
 * answers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "call_error_printing.hpp"
#include "core_services.hpp"
#include "desktop_services.hpp"
#include "mistyped_values.hpp"
#include "native_services.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace accepts = testing::accepts;

// A user who closes every dialog at once; the desktop opens whatever it is given.
class ClosingDesktop final : public Desktop {
  public:
    // Opening and revealing complete with an empty result, while pick and message complete with
    // nullopt, as if each dialog were dismissed.
    void open_uri(const std::string&, const std::optional<std::string>&, OpenDone done) override {
        done({});
    }
    void reveal(const std::vector<std::string>&, OpenDone done) override { done({}); }
    void pick(const FileDialogOptions&, PathsDone done) override { done(std::nullopt); }
    void message(const MessageOptions&, ButtonDone done) override { done(std::nullopt); }
};

// The window answers every query with its name.
class NamingBackend final : public WindowBackend {
  public:
    CallOutcome window_query(std::string_view op, const json&) override {
        return json(std::string(op));
    }
    CallOutcome webview_query(std::string_view op, const json&) override {
        return json(std::string(op));
    }
};

// A service that misbehaves as its operation says, synchronously or from a thread of its own.
class Misbehaving final : public Service {
  public:
    Misbehaving() : Service("probe") {}
    // The checks are separate ifs, so an unknown operation falls through and returns without ever
    // answering.
    void call(CallRequest request, Responder respond) override {
        const std::string& op = request.operation;
        // count is sent as text, so get<int> throws a json type error.
        if (op == "read_unchecked") respond(json(request.args["count"].get<int>()));
        // at throws because the key is absent.
        if (op == "at_missing") respond(json(request.args.at("missing")));
        if (op == "invalid_value") throw std::invalid_argument("stoi");
        if (op == "out_of_memory") throw std::bad_alloc();
        if (op == "runtime") throw std::runtime_error("boom");
        if (op == "not_an_exception") throw 42;
        if (op == "twice") {
            respond(json(1));
            respond(json(2));
        }
        if (op == "answer_then_throw") {
            respond(json(1));
            throw std::runtime_error("after the answer");
        }
        if (op == "drop") return;
        // The detached thread holds a copy of respond and drops it without calling it; dispatch
        // must still produce an answer once that copy is gone.
        if (op == "drop_on_a_thread") std::thread([respond] { (void)respond; }).detach();
        if (op == "twice_on_a_thread") {
            std::thread([respond] {
                respond(json(1));
                respond(json(2));
            }).detach();
        }
    }
};

// One call, with every answer it got counted: a second answer, or none, is a fault.
struct Sent {
    // what labels failures. answers and first are shared so the responder keeps them alive however
    // long it runs after send returns.
    std::string what;
    std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::promise<CallOutcome>> first =
        std::make_shared<std::promise<CallOutcome>>();
};

class DispatchGuard : public ::testing::Test {
  protected:
    DispatchGuard() {
        char tmpl[] = "/tmp/velorin-guard-XXXXXX";
        EXPECT_NE(::mkdtemp(tmpl), nullptr);
        // The canonical form of the temporary folder is used for the grant and for every path
        // built from it.
        root_ = fs::canonical(tmpl).string();
        file_ = root_ + "/acte.pdf";
        std::ofstream(file_) << "%PDF-1.7\n";
        state_->desktop = std::make_shared<ClosingDesktop>();
        // The grant and the open-path permission are set before make_native_services receives
        // state_.
        EXPECT_TRUE(state_->grants->grant_folder(root_, true));
        EXPECT_TRUE(state_->open_paths->allow_open_path(root_));
        ServiceList natives;
        for (auto& s : make_native_services(state_)) natives.add(std::move(s));
        app_ = std::make_unique<Application>(build_compiled_context(generated::asset_table_state()),
                                             std::move(natives));
        for (auto& s : make_core_services(*app_))
            EXPECT_TRUE(app_->register_core_service(std::move(s)));
        EXPECT_TRUE(app_->initialise_native_services());
        for (auto kind : {WindowService::Kind::window, WindowService::Kind::webview}) {
            // Every window and webview query then answers with its operation name.
            find_window_service(*app_, kind)->set_backend(std::make_shared<NamingBackend>());
        }
    }
    ~DispatchGuard() override {
        // app_ is reset first so its services end before the folder they use is removed.
        app_.reset();
        fs::remove_all(root_);
    }

    Sent send(std::string_view address, CallRequest request, std::string what = {}) {
        // The label used in failure messages defaults to the address.
        Sent sent{what.empty() ? std::string(address) : std::move(what)};
        // EXPECT_NO_THROW checks that dispatch itself never lets a service's exception escape.
        EXPECT_NO_THROW(app_->dispatch(*parse_command_address(address), std::move(request),
                                       [answers = sent.answers, first = sent.first](CallOutcome o) {
                                           if (answers->fetch_add(1) == 0)
                                               first->set_value(std::move(o));
                                       }))
            << sent.what;
        return sent;
    }
    Sent send(std::string_view address, const json& args, std::string what = {}) {
        CallRequest request;
        request.args = testing::as_sent(args);
        return send(address, std::move(request), std::move(what));
    }

    // The first answer; the count is checked again once later answers had time to come.
    CallOutcome answer(const Sent& sent) {
        // A promise's future may be taken only once, so answer must be called at most once for
        // each Sent.
        auto future = sent.first->get_future();
        // Twenty seconds allows for services that answer from their own threads. On a timeout an
        // internal failure is returned, so the caller's checks fail instead of blocking.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << sent.what << ": no answer";
            return fail(ErrorKind::internal, "no answer");
        }
        return future.get();
    }

    json value(std::string_view address, const json& args) {
        const CallOutcome out = answer(send(address, args));
        EXPECT_TRUE(out.has_value()) << address << ": " << (out ? CallError{} : out.error());
        return out ? std::get<json>(*out) : json();
    }

    std::string root_, file_;
    std::shared_ptr<HostState> state_ = std::make_shared<HostState>();
    std::unique_ptr<Application> app_;
};

TEST_F(DispatchGuard, WhateverAServiceThrowsIsAnsweredOnceAndTheHostGoesOn) {
    // Registering the probe as a core service routes plugin:probe addresses to Misbehaving.
    ASSERT_TRUE(app_->register_core_service(std::make_unique<Misbehaving>()));
    const std::string invalid = "invalid arguments: ";
    struct Case {
        std::string op;
        std::optional<CallError> error;  // none: answers 1
        bool message_is_a_start = false;
    };
    // Json errors and std::invalid_argument become invalid_argument, while bad_alloc and every
    // other exception become internal. twice and answer_then_throw keep their first answer, 1. A
    // responder dropped without being called yields an internal error.
    const Case cases[] = {
        {"read_unchecked", CallError{ErrorKind::invalid_argument, invalid}, true},
        {"at_missing", CallError{ErrorKind::invalid_argument, invalid}, true},
        {"invalid_value", CallError{ErrorKind::invalid_argument, invalid + "stoi"}},
        {"out_of_memory", CallError{ErrorKind::internal, "out of memory"}},
        {"runtime", CallError{ErrorKind::internal, "unexpected failure: boom"}},
        {"not_an_exception", CallError{ErrorKind::internal, "unexpected failure"}},
        {"twice", std::nullopt},
        {"answer_then_throw", std::nullopt},
        {"drop", CallError{ErrorKind::internal, "the call ended without an answer"}},
        {"drop_on_a_thread", CallError{ErrorKind::internal, "the call ended without an answer"}},
        {"twice_on_a_thread", std::nullopt},
    };
    std::vector<Sent> all;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Every case sends count as a string, which only read_unchecked reads.
        all.push_back(send("plugin:probe|" + c.op, json{{"count", "three"}}));
        const CallOutcome out = answer(all.back());
        if (!c.error) {
            ASSERT_TRUE(out.has_value()) << out.error();
            EXPECT_EQ(std::get<json>(*out), 1);
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().kind, c.error->kind) << out.error();
            if (c.message_is_a_start) {
                EXPECT_TRUE(out.error().message.starts_with(c.error->message)) << out.error();
            } else {
                EXPECT_EQ(out.error().message, c.error->message);
            }
        }
        // Every other call is still answered.
        EXPECT_EQ(value("plugin:app|name", json::object()), "Velorin");
    }
    // The pause gives the detached threads time to send any second answer before the counts are
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const Sent& s : all) EXPECT_EQ(s.answers->load(), 1) << s.what;
}

// Each named argument of an operation the page may call, and what it accepts.
struct Arg {
    // A JSON pointer such as /options/read, naming where in the arguments the value sits.
    std::string pointer;  // into the arguments
    testing::Accepts accepts;
    bool optional = false;  // absent or null means its default
};

struct Row {
    std::string address;
    std::function<json()> good;  // arguments the service takes
    std::vector<Arg> args;
    // When set, even good arguments must fail with this kind.
    std::optional<ErrorKind> good_answer = std::nullopt;  // none: a value
};

Arg required(std::string pointer, testing::Accepts accepts) {
    return {std::move(pointer), std::move(accepts)};
}
Arg optional(std::string pointer, testing::Accepts accepts) {
    return {std::move(pointer), std::move(accepts), true};
}

bool mode_bits(const json& v) {
    // 07777 is octal for 4095, so any mode from 0 to 4095 is accepted.
    return accepts::int64(v) && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 07777;
}
bool a_byte(const json& v) {
    // Accepts integers from 0 to 255 inclusive.
    return accepts::int64(v) && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255;
}
// emit_to's target may be either a bare label string or a target object.
bool label_or_target(const json& v) { return v.is_string() || v.is_object(); }

class MistypedArguments : public DispatchGuard {
  protected:
    std::uint32_t open_handle(bool write) {
        // Opens file_ for writing or for reading and returns its id. get throws if open did not
        // answer with an unsigned number, since value then returns null.
        const json options = write ? json{{"write", true}} : json{{"read", true}};
        return value("plugin:fs|open", {{"path", file_}, {"options", options}})
            .get<std::uint32_t>();
    }

    std::vector<Row> rows() {
        const json none = json::object();
        // fixed wraps a json in a function that returns a copy each time it is called.
        const auto fixed = [](json args) { return [args] { return args; }; };
        // Builds a row whose only argument is a required text path.
        const auto path_only = [&](const std::string& address, const std::string& path) {
            return Row{address, fixed({{"path", path}}), {required("/path", accepts::text)}};
        };
        const std::vector<Arg> open_options = {
            optional("/options", accepts::object),
            optional("/options/read", accepts::flag),
            optional("/options/write", accepts::flag),
            optional("/options/append", accepts::flag),
            optional("/options/truncate", accepts::flag),
            optional("/options/create", accepts::flag),
            optional("/options/createNew", accepts::flag),
            optional("/options/mode", mode_bits),
        };
        // open takes a required path followed by the optional open options.
        std::vector<Arg> open_args = {required("/path", accepts::text)};
        open_args.insert(open_args.end(), open_options.begin(), open_options.end());
        const std::vector<Arg> dialog_options = {
            optional("/options", accepts::object),
            optional("/options/multiple", accepts::flag),
            optional("/options/directory", accepts::flag),
            optional("/options/recursive", accepts::flag),
            optional("/options/title", accepts::text),
            optional("/options/defaultPath", accepts::text),
            optional("/options/filters", accepts::list),
            required("/options/filters/0", accepts::object),
            optional("/options/filters/0/name", accepts::text),
            optional("/options/filters/0/extensions", accepts::texts),
        };
        const json dialog_good = {
            {"options",
             {{"multiple", true},
              {"directory", false},
              {"recursive", false},
              {"title", "Ouvrir"},
              {"defaultPath", root_},
              {"filters",
               json::array({json{{"name", "PDF"}, {"extensions", json::array({"pdf"})}}})}}}};
        const json event = "velorin://custom";
        // Each row pairs an address with good arguments and the arguments to mistype. The updater
        // rows expect failure even with good arguments: check cannot reach a server within one
        // millisecond, so it fails as network, and download and install name resource ids that
        // were never created, so they fail as invalid_argument.
        std::vector<Row> out = {
            // The file service.
            path_only("plugin:fs|exists", file_),
            {"plugin:fs|mkdir",
             fixed({{"path", root_ + "/made/deep"},
                    {"options", {{"recursive", true}, {"mode", 0755}}}}),
             {required("/path", accepts::text), optional("/options", accepts::object),
              optional("/options/recursive", accepts::flag), optional("/options/mode", mode_bits)}},
            path_only("plugin:fs|read_dir", root_),
            {"plugin:fs|read_file",
             fixed({{"path", file_}}),
             {required("/path", accepts::text), optional("/options", accepts::object)}},
            path_only("plugin:fs|read_text_file", file_),
            path_only("plugin:fs|read_text_file_lines", file_),
            {"plugin:fs|read_text_file_lines_next",
             [&] {
                 // The rid comes from a fresh read_text_file_lines call each time the row's good
                 // arguments are built.
                 return json{{"rid", value("plugin:fs|read_text_file_lines", {{"path", file_}})}};
             },
             {required("/rid", accepts::whole32)}},
            {"plugin:fs|open", fixed({{"path", file_}, {"options", {{"read", true}}}}), open_args},
            {"plugin:fs|write",
             [&] {
                 // A write needs a handle opened for writing, and a new one is opened each time
                 // the good arguments are built.
                 return json{{"rid", open_handle(true)}, {"data", {37, 80}}};
             },
             {required("/rid", accepts::whole32), required("/data", accepts::list_of(a_byte))}},
            // Events.
            {"plugin:event|listen",
             fixed({{"event", event},
                    {"target", {{"kind", "Window"}, {"label", "main"}}},
                    {"handler", 5}}),
             {required("/event", accepts::text), optional("/target", accepts::object),
              optional("/target/kind", accepts::text), optional("/target/label", accepts::text),
              required("/handler", accepts::whole)}},
            {"plugin:event|unlisten",
             fixed({{"event", event}, {"eventId", 1}}),
             {required("/event", accepts::text), required("/eventId", accepts::whole)}},
            {"plugin:event|emit",
             fixed({{"event", event}, {"payload", {1, 2}}}),
             {required("/event", accepts::text)}},
            {"plugin:event|emit_to",
             fixed({{"event", event},
                    {"target", {{"kind", "AnyLabel"}, {"label", "main"}}},
                    {"payload", 1}}),
             {required("/event", accepts::text), optional("/target", label_or_target),
              optional("/target/kind", accepts::text), optional("/target/label", accepts::text)}},
            // Paths.
            {"plugin:path|basename",
             fixed({{"path", "/a/b.pdf"}, {"ext", ".pdf"}}),
             {required("/path", accepts::text), optional("/ext", accepts::text)}},
            path_only("plugin:path|dirname", "/a/b"),
            path_only("plugin:path|extname", "/a/b.pdf"),
            path_only("plugin:path|is_absolute", "/a"),
            path_only("plugin:path|normalize", "/a/./b"),
            {"plugin:path|join",
             fixed({{"paths", {"/a", "b"}}}),
             {required("/paths", accepts::texts)}},
            {"plugin:path|resolve",
             fixed({{"paths", {"/a", "b"}}}),
             {required("/paths", accepts::texts)}},
            {"plugin:path|resolve_directory",
             fixed({{"directory", 12}, {"path", "x"}}),
             {required("/directory", accepts::int64), optional("/path", accepts::text)}},
            {"plugin:resources|close",
             [&] {
                 // A fresh read handle is opened each time, so every close names a live resource.
                 return json{{"rid", open_handle(false)}};
             },
             {required("/rid", accepts::whole32)}},
            // The window and its web view.
            {"plugin:window|get_all_windows", fixed(none), {}},
            {"plugin:webview|get_all_webviews", fixed(none), {}},
            {"plugin:webview|internal_toggle_devtools", fixed(none), {}},
            // The dialogs.
            {"plugin:dialog|open", fixed(dialog_good), dialog_options},
            {"plugin:dialog|save", fixed(dialog_good), dialog_options},
            {"plugin:dialog|message",
             fixed({{"message", "m"},
                    {"title", "t"},
                    {"kind", "info"},
                    {"okLabel", "Ok"},
                    {"cancelLabel", "Annuler"},
                    {"buttons", {"Ok", "Annuler"}}}),
             {required("/message", accepts::text), optional("/title", accepts::text),
              optional("/kind", accepts::text), optional("/okLabel", accepts::text),
              optional("/cancelLabel", accepts::text), optional("/buttons", accepts::texts)}},
            // Opening things.
            {"plugin:opener|open_url",
             fixed({{"url", "https://ab.invalid/"}}),
             {required("/url", accepts::text), optional("/with", accepts::text)}},
            {"plugin:opener|open_path",
             fixed({{"path", root_}}),
             {required("/path", accepts::text), optional("/with", accepts::text)}},
            {"plugin:opener|reveal_item_in_dir",
             fixed({{"paths", json::array({file_})}}),
             {required("/paths", accepts::texts)}},
            {"plugin:shell|open",
             fixed({{"path", "https://ab.invalid/"}}),
             {required("/path", accepts::text), optional("/with", accepts::text)}},
            // The process: an exit only records its code here.
            {"plugin:process|exit", fixed({{"code", 0}}), {optional("/code", accepts::int32)}},
            {"plugin:process|restart", fixed(none), {}},
            // Updates: no server answers within a millisecond. Download and install reach their
            // other arguments only with a pending update (updater_service_test.cpp).
            {"plugin:updater|check",
             fixed({{"timeout", 1}}),
             {optional("/headers", accepts::header_pairs), optional("/timeout", accepts::whole),
              optional("/proxy", accepts::text), optional("/target", accepts::text),
              optional("/allowDowngrades", accepts::flag)},
             ErrorKind::network},
            {"plugin:updater|download",
             fixed({{"rid", 12345}, {"onEvent", "__CHANNEL__:1"}}),
             {required("/rid", accepts::whole32)},
             ErrorKind::invalid_argument},
            {"plugin:updater|download_and_install",
             fixed({{"rid", 12345}, {"onEvent", "__CHANNEL__:1"}}),
             {required("/rid", accepts::whole32)},
             ErrorKind::invalid_argument},
            {"plugin:updater|install",
             fixed({{"updateRid", 1}, {"bytesRid", 2}}),
             {required("/updateRid", accepts::whole32), required("/bytesRid", accepts::whole32)},
             ErrorKind::invalid_argument},
        };
        // The app operations take no arguments.
        for (const char* op :
             {"name", "version", "identifier", "host_version", "bundle_type",
              "supports_multiple_windows", "register_listener", "remove_listener"}) {
            out.push_back({std::string("plugin:app|") + op, fixed(none), {}});
        }
        for (auto kind : {WindowService::Kind::window, WindowService::Kind::webview}) {
            // Toolkit rows take an optional label; monitor_from_point also requires numeric x and
            // y.
            for (std::string_view op : WindowService::toolkit_operations(kind)) {
                Row row{std::string(kind == WindowService::Kind::window ? "plugin:window|"
                                                                        : "plugin:webview|") +
                            std::string(op),
                        fixed({{"label", "main"}}),
                        {optional("/label", accepts::text)}};
                // Only monitor_from_point gets the extra coordinates.
                if (op == "monitor_from_point") {
                    row.good = fixed({{"label", "main"}, {"x", 10}, {"y", 10}});
                    row.args.push_back(required("/x", accepts::number));
                    row.args.push_back(required("/y", accepts::number));
                }
                out.push_back(std::move(row));
            }
        }
        return out;
    }
};

// For each row and each of its arguments, every mistyped value that the argument does not accept
// is written at its pointer into a copy of the good arguments and must be refused as
// invalid_argument.
TEST_F(MistypedArguments, EveryOperationThePageMayCallRefusesEachWrongTypeAndStillAnswers) {
    const std::vector<Row> table = rows();
    std::set<std::string> covered;
    std::vector<Sent> all;
    for (const Row& row : table) {
        SCOPED_TRACE(row.address);
        covered.insert(row.address);
        const json good = row.good();
        for (const Arg& arg : row.args) {
            for (const testing::MistypedValue& bad : testing::mistyped_values()) {
                // Skips values the argument accepts, and null for an optional argument, since both
                // are valid inputs.
                if (arg.accepts(bad.value) || (arg.optional && bad.value.is_null())) continue;
                json args = good;
                // Assigning through a json_pointer on a non-const json creates missing parents, so
                // a nested option is set even when the good arguments lack its object.
                args[json::json_pointer(arg.pointer)] = bad.value;
                all.push_back(
                    send(row.address, args, row.address + " " + arg.pointer + " as " + bad.what));
                const CallOutcome out = answer(all.back());
                // Stops at the first accepted bad value, so out.error() is never read from a
                // success.
                ASSERT_FALSE(out.has_value())
                    << all.back().what << " answered " << std::get<json>(*out);
                EXPECT_EQ(out.error().kind, ErrorKind::invalid_argument)
                    << all.back().what << ": " << out.error();
            }
        }
        // Arguments no operation reads change nothing.
        json extra = row.good();
        extra["unread"] = json::array({nullptr, 1.5, "x"});
        // Both the good arguments and the same arguments with an extra unread key must give the
        // row's expected outcome.
        for (const json& args : {good, extra}) {
            all.push_back(send(row.address, args, row.address + " " + args.dump()));
            const CallOutcome out = answer(all.back());
            if (!row.good_answer) {
                EXPECT_TRUE(out.has_value()) << all.back().what << ": " << out.error();
            } else {
                ASSERT_FALSE(out.has_value()) << all.back().what;
                EXPECT_EQ(out.error().kind, *row.good_answer) << out.error();
            }
        }
    }
    // Each operation the page may call has its row, or is no operation of the host at all.
    // write_file takes its arguments in headers: the next test.
    covered.insert("plugin:fs|write_file");
    // Any allowed address without a row must be refused as an unknown command. The arguments are
    // mistyped, so any other answer fails the test.
    for (const auto& [address, grants] : app_->context().permissions.table.allowed) {
        if (covered.contains(address)) continue;
        all.push_back(send(address, json{{"label", 7}, {"path", nullptr}, {"rid", -1}}));
        const CallOutcome out = answer(all.back());
        ASSERT_FALSE(out.has_value()) << address << " is answered but has no row in the table";
        EXPECT_EQ(out.error().kind, ErrorKind::unknown_command) << address << ": " << out.error();
    }
    // Pauses before checking that each of the many calls sent was answered exactly once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const Sent& s : all) EXPECT_EQ(s.answers->load(), 1) << s.what;
}

TEST_F(MistypedArguments, MalformedWriteHeadersAreRefusedAndAGoodWriteFollows) {
    const std::string target = root_ + "/copie.pdf";
    // write_file takes its path and options as request headers and the bytes as the body.
    const auto write = [&](std::optional<std::string> path, std::optional<std::string> options) {
        CallRequest request;
        if (path) request.headers["path"] = *path;
        if (options) request.headers["options"] = *options;
        request.body = {'%', 'P', 'D', 'F'};
        return answer(send("plugin:fs|write_file", std::move(request)));
    };
    // Refused here: a missing path, bad percent escapes, options that are not a JSON object or not
    // JSON at all, wrongly typed flags, and a mode that is negative, fractional or the largest
    // unsigned 64-bit value.
    const std::pair<std::optional<std::string>, std::optional<std::string>> malformed[] = {
        {std::nullopt, "{}"},
        {"%zz", "{}"},
        {"%4", "{}"},
        {target, "5"},
        {target, "[]"},
        {target, "\"{}\""},
        {target, "not json"},
        {target, R"({"create":"yes"})"},
        {target, R"({"append":1})"},
        {target, R"({"createNew":[]})"},
        {target, R"({"mode":-1})"},
        {target, R"({"mode":1.5})"},
        {target, R"({"mode":18446744073709551615})"},
    };
    for (const auto& [path, options] : malformed) {
        SCOPED_TRACE(path.value_or("no path") + " " + options.value_or("no options"));
        const CallOutcome out = write(path, options);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind, ErrorKind::invalid_argument) << out.error();
    }
    // None of the refused writes created the target.
    EXPECT_FALSE(fs::exists(target));
    // The same path with empty options then writes the file, so the refusals came from the
    // malformed parts alone.
    const CallOutcome out = write(target, "{}");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace velorin
