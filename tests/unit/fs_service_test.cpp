#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "fs_service.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Every character but letters, digits and - _ . ! ~ * ' ( ) as %XX of its UTF-8 bytes.
std::string encode_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || std::string_view("-_.!~*'()").find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

class FsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velorin-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = fs::canonical(tmpl).string();
        fs::create_directories(root_ + "/picked/sub");
        fs::create_directories(root_ + "/dropped/a/b");
        fs::create_directories(root_ + "/other");
        spit(root_ + "/picked/empty.pdf", "");
        spit(root_ + "/picked/long.pdf", std::string(1000, 'L'));
        spit(root_ + "/picked/sub/inner.pdf", "inner");
        spit(root_ + "/dropped/a/b/deep.pdf", "deep");
        spit(root_ + "/other/never.pdf", "never");
        service_.grants()->grant_folder(root_ + "/picked", false);
        service_.grants()->grant_folder(root_ + "/dropped", true);
    }
    void TearDown() override { fs::remove_all(root_); }

    CallOutcome call(CallRequest request) {
        std::promise<std::pair<CallOutcome, std::thread::id>> answer;
        auto future = answer.get_future();
        service_.call(std::move(request), [&answer](CallOutcome outcome) {
            answer.set_value({std::move(outcome), std::this_thread::get_id()});
        });
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return std::unexpected(std::string("no answer"));
        }
        auto [outcome, thread] = future.get();
        last_thread_ = thread;
        return std::move(outcome);
    }
    CallOutcome call(std::string op, json args) {
        CallRequest r;
        r.operation = std::move(op);
        r.args = std::move(args);
        return call(std::move(r));
    }
    CallOutcome write_file(const std::string& path, std::string_view content,
                           std::optional<std::string> options = std::nullopt) {
        CallRequest r;
        r.operation = "write_file";
        r.body.assign(content.begin(), content.end());
        r.headers["path"] = encode_component(path);
        if (options) r.headers["options"] = *options;
        return call(std::move(r));
    }
    static std::string bytes_text(const CallOutcome& outcome) {
        const auto& bytes = std::get<std::vector<std::uint8_t>>(*outcome);
        return {bytes.begin(), bytes.end()};
    }

    std::string root_;
    FsService service_;
    std::thread::id last_thread_;
};

TEST_F(FsServiceTest, ReadsGiveRawBytesAndRunOffTheCallingThread) {
    auto empty = call("read_file", {{"path", root_ + "/picked/empty.pdf"}});
    ASSERT_TRUE(empty.has_value()) << empty.error();
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(*empty));
    EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(*empty).empty());
    EXPECT_NE(last_thread_, std::this_thread::get_id());

    auto deep = call("read_text_file", {{"path", root_ + "/dropped/a/b/deep.pdf"}});
    ASSERT_TRUE(deep.has_value()) << deep.error();
    EXPECT_EQ(bytes_text(deep), "deep");
}

TEST_F(FsServiceTest, RefusalsAndFailuresAsTexts) {
    struct Case {
        std::string op;
        std::string path;
        std::string error;
    };
    const std::string r = root_;
    const std::vector<Case> cases = {
        {"read_file", r + "/other/never.pdf", "forbidden path: " + r + "/other/never.pdf"},
        {"read_file", r + "/picked/sub/inner.pdf", "forbidden path: " + r + "/picked/sub/inner.pdf"},
        {"exists", r + "/other/never.pdf", "forbidden path: " + r + "/other/never.pdf"},
        {"read_dir", r + "/picked/sub", ""},  // a direct entry of the picked folder
        {"read_dir", r, "forbidden path: " + r},
        {"read_file", r + "/picked/missing.pdf",
         "failed to open file at path: " + r + "/picked/missing.pdf with error: No such file or directory"},
        {"read_file", r + "/picked/sub",
         "failed to read file at path: " + r + "/picked/sub with error: Is a directory"},
        {"mkdir", r + "/picked/sub",
         "failed to create directory at path: " + r + "/picked/sub with error: File exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.path);
        const auto outcome = call(c.op, {{"path", c.path}});
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.has_value()) << outcome.error();
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), c.error);
        }
    }
    EXPECT_EQ(call("read_file", {{"path", 3}}).error(),
              "invalid args for command read_file: `path` must be a text");
    EXPECT_EQ(call("stat", {{"path", r + "/picked/long.pdf"}}).error(), "Command stat not found");
}

TEST_F(FsServiceTest, WriteReplacesAWholeLongerFileKeepingItsMode) {
    const std::string target = root_ + "/picked/long.pdf";
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const auto outcome = write_file(target, "short");
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(std::get<json>(*outcome), nullptr);
    EXPECT_EQ(slurp(target), "short");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing but the target is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ + "/picked")) {
        names.push_back(e.path().filename().string());
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"empty.pdf", "long.pdf", "sub"}));

    // "{}" means no options, as does an absent header.
    ASSERT_TRUE(write_file(target, "again", "{}").has_value());
    EXPECT_EQ(slurp(target), "again");
}

TEST_F(FsServiceTest, PathHeaderWithSpacesDegreeAccentsAndHashArrivesIntact) {
    const std::string target = root_ + "/picked/Pièce n°01 - été #2 (copie).pdf";
    const auto outcome = write_file(target, "%PDF-1.7 stamped");
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(slurp(target), "%PDF-1.7 stamped");
    const auto back = call("read_file", {{"path", target}});
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(bytes_text(back), "%PDF-1.7 stamped");
    // A new file gets the usual mode for new files.
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

TEST_F(FsServiceTest, WriteFailures) {
    const std::string r = root_;
    const std::string missing = r + "/picked/gone/x.pdf";
    EXPECT_EQ(write_file(missing, "x").error(), "forbidden path: " + missing);
    service_.grants()->grant_folder(r + "/picked/gone", false);
    EXPECT_EQ(write_file(missing, "x").error(),
              "failed to open file at path: " + missing + " with error: No such file or directory");
    EXPECT_EQ(write_file(r + "/picked/sub/new.pdf", "x").error(),
              "forbidden path: " + r + "/picked/sub/new.pdf");
    EXPECT_EQ(write_file(r + "/other/never.pdf", "x").error(),
              "forbidden path: " + r + "/other/never.pdf");
    EXPECT_EQ(slurp(r + "/other/never.pdf"), "never");
    EXPECT_EQ(write_file(r + "/picked/long.pdf", "x", "{\"createNew\":true}").error(),
              "failed to open file at path: " + r + "/picked/long.pdf with error: File exists");
    EXPECT_EQ(slurp(r + "/picked/long.pdf"), std::string(1000, 'L'));
    CallRequest no_path;
    no_path.operation = "write_file";
    EXPECT_EQ(call(std::move(no_path)).error(), "missing header `path` for command write_file");
}

TEST_F(FsServiceTest, WriteThroughALinkKeepsTheLink) {
    fs::create_symlink("long.pdf", root_ + "/picked/alias.pdf");
    ASSERT_TRUE(write_file(root_ + "/picked/alias.pdf", "via link").has_value());
    EXPECT_TRUE(fs::is_symlink(root_ + "/picked/alias.pdf"));
    EXPECT_EQ(slurp(root_ + "/picked/long.pdf"), "via link");
}

TEST_F(FsServiceTest, AppendOption) {
    ASSERT_TRUE(write_file(root_ + "/picked/empty.pdf", "ab", R"({"append":true})").has_value());
    ASSERT_TRUE(write_file(root_ + "/picked/empty.pdf", "cd", R"({"append":true})").has_value());
    EXPECT_EQ(slurp(root_ + "/picked/empty.pdf"), "abcd");
}

TEST_F(FsServiceTest, PickedFolderListingAndExistence) {
    fs::create_symlink("empty.pdf", root_ + "/picked/link.pdf");
    const auto listing = call("read_dir", {{"path", root_ + "/picked"}});
    ASSERT_TRUE(listing.has_value()) << listing.error();
    const json expected = json::array({
        {{"name", "empty.pdf"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}},
        {{"name", "link.pdf"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", true}},
        {{"name", "long.pdf"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}},
        {{"name", "sub"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}},
    });
    EXPECT_EQ(std::get<json>(*listing), expected);

    EXPECT_EQ(std::get<json>(*call("exists", {{"path", root_ + "/picked/long.pdf"}})), true);
    EXPECT_EQ(std::get<json>(*call("exists", {{"path", root_ + "/picked/nope.pdf"}})), false);
}

TEST_F(FsServiceTest, MkdirInADroppedFolder) {
    const std::string made = root_ + "/dropped/x/y/z";
    ASSERT_TRUE(call("mkdir", {{"path", made}, {"options", {{"recursive", true}}}}).has_value());
    EXPECT_TRUE(fs::is_directory(made));
    ASSERT_TRUE(call("mkdir", {{"path", made}, {"options", {{"recursive", true}}}}).has_value());
    const auto flat = call("mkdir", {{"path", root_ + "/dropped/q/r"}});
    EXPECT_EQ(flat.error(), "failed to create directory at path: " + root_ +
                                "/dropped/q/r with error: No such file or directory");
}

TEST_F(FsServiceTest, LinesOneAtATimeThenNull) {
    spit(root_ + "/picked/notes.txt", "premier\r\nsecond\n\nété");
    const auto rid = call("read_text_file_lines", {{"path", root_ + "/picked/notes.txt"}});
    ASSERT_TRUE(rid.has_value()) << rid.error();
    const json id = std::get<json>(*rid);
    std::vector<json> lines;
    for (int i = 0; i < 5; ++i) {
        const auto next = call("read_text_file_lines_next", {{"rid", id}});
        ASSERT_TRUE(next.has_value()) << next.error();
        lines.push_back(std::get<json>(*next));
    }
    EXPECT_EQ(lines, (std::vector<json>{"premier", "second", "", "été", nullptr}));
    EXPECT_FALSE(service_.holds_resource(id.get<std::uint32_t>()));
    EXPECT_EQ(call("read_text_file_lines_next", {{"rid", id}}).error(), "resource id is invalid");

    spit(root_ + "/picked/bad.txt", "ok\n\xff\xfe\n");
    const json bad = std::get<json>(*call("read_text_file_lines", {{"path", root_ + "/picked/bad.txt"}}));
    EXPECT_EQ(std::get<json>(*call("read_text_file_lines_next", {{"rid", bad}})), "ok");
    EXPECT_EQ(call("read_text_file_lines_next", {{"rid", bad}}).error(),
              "failed to read file at path: " + root_ +
                  "/picked/bad.txt with error: stream did not contain valid UTF-8");
    EXPECT_TRUE(service_.close_resource(bad.get<std::uint32_t>()));
}

TEST_F(FsServiceTest, OpenThenWriteRawBody) {
    const std::string target = root_ + "/picked/handle.pdf";
    const auto rid = call("open", {{"path", target}, {"options", {{"write", true}, {"create", true}}}});
    ASSERT_TRUE(rid.has_value()) << rid.error();
    CallRequest w;
    w.operation = "write";
    w.headers["rid"] = std::to_string(std::get<json>(*rid).get<std::uint32_t>());
    w.body = {'a', 'b', 'c'};
    const auto written = call(std::move(w));
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(std::get<json>(*written), 3);
    const auto more = call("write", {{"rid", std::get<json>(*rid)}, {"data", {100, 101}}});
    ASSERT_TRUE(more.has_value()) << more.error();
    EXPECT_TRUE(service_.close_resource(std::get<json>(*rid).get<std::uint32_t>()));
    EXPECT_EQ(slurp(target), "abcde");

    const auto read_only = call("open", {{"path", root_ + "/picked/long.pdf"}});
    ASSERT_TRUE(read_only.has_value());
    const auto refused = call("write", {{"rid", std::get<json>(*read_only)}, {"data", {1}}});
    EXPECT_EQ(refused.error(), "failed to write file at path: " + root_ +
                                   "/picked/long.pdf with error: Bad file descriptor");
    EXPECT_EQ(call("open", {{"path", root_ + "/picked/n.pdf"}, {"options", {{"create", true}}}}).error(),
              "invalid open options: creating or truncating needs write or append");
    EXPECT_EQ(call("open", {{"path", root_ + "/other/never.pdf"}}).error(),
              "forbidden path: " + root_ + "/other/never.pdf");
}

TEST(PercentDecode, Table) {
    EXPECT_EQ(percent_decode("%2Fa%20b%C2%B0%23"), "/a b°#");
    EXPECT_EQ(percent_decode("plain+text"), "plain+text");
    EXPECT_EQ(percent_decode("%e9"), "\xe9");
    EXPECT_FALSE(percent_decode("%"));
    EXPECT_FALSE(percent_decode("%2"));
    EXPECT_FALSE(percent_decode("%zz"));
}

}  // namespace
}  // namespace velorin
