/*
 * Tests for the update installer helpers: telling an installer's kind from its leading bytes,
 * quoting arguments for setup programs and msiexec, writing a downloaded installer into a fresh
 * folder, unpacking Zip archives under size caps, and turning a placed installer into the command
 * that starts it. Archives are built on the spot with libzip through make_zip, so each test
 * controls entry names, folders and symlink attributes exactly. The PlaceInstaller fixture passes
 * byte strings to place_installer with a fixed product name and version, and checks what is left
 * in its temporary folder afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <set>

#include "call_error_printing.hpp"
#include "installer.hpp"
#include "update_fixture.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using testing::slurp_file;

// Views the string's characters as bytes without copying, so the span is only valid while that
// string lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One entry for make_zip. A name ending in '/' becomes a folder and its content is ignored. With
// symlink set, the content is stored as the entry's data and the entry is marked as a Unix
// symbolic link.
struct Entry {
    std::string name;
    std::string content;
    bool symlink = false;
};

// Builds an archive with libzip, which writes entry names exactly as given.
std::string make_zip(const fs::path& folder, const std::vector<Entry>& entries) {
    // Every call writes to the same path in the folder. The removal plus ZIP_TRUNCATE make the
    // archive hold only these entries, never leftovers from an earlier call.
    const fs::path path = folder / "archive.zip";
    fs::remove(path);
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open");
    for (const Entry& e : entries) {
        if (e.name.ends_with('/')) {
            zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // The last argument 0 tells libzip not to free the buffer, and libzip reads it only at
        // zip_close, so the entries must stay alive until then; the const reference keeps them
        // alive for the whole function.
        zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
        const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("zip_file_add " + e.name);
        // Puts the Unix file type and mode in the upper 16 bits of the external attributes, which
        // is where Unix zip tools keep them, so readers see a symbolic link.
        if (e.symlink) {
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
        }
    }
    // The archive is complete on disk only after closing, so its bytes are read back then, ready
    // to hand to place_installer or unpack_zip the way a download would be.
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
    return slurp_file(path);
}

// Each case pairs leading bytes with the expected kind or with none. The near misses, one byte
// short or with a different continuation, show that the whole signature is needed. Of the two
// eight-byte cases, which carry a marker after four other bytes, only one is still taken as a zip.
TEST(InstallerKind, RecognisedFromTheFirstBytes) {
    using K = InstallerKind;
    struct Case {
        std::string bytes;
        std::optional<K> kind;
    };
    const Case cases[] = {
        {std::string("PK\x03\x04", 4), K::zip},
        {std::string("PK\x05\x06", 4), K::zip},
        {std::string("PK\x07\x08", 4), K::zip},
        {std::string("PK00PK\x03\x04", 8), K::zip},
        {std::string("PK00PK\x05\x06", 8), std::nullopt},
        {std::string("PK\x03", 3), std::nullopt},
        {"MZ", K::setup_program},
        {"MZ\x90", K::setup_program},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), K::windows_installer},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::nullopt},
        {"!<arch>\ndebian-binary   ", K::deb},
        {"!<arch>\nother", std::nullopt},
        {std::string("\x7F" "ELF\x02\x01\x01\x00" "AI\x02", 11), K::appimage},
        {std::string("\x7F" "ELF\x02\x01\x01\x00\x00\x00\x00", 11), std::nullopt},
        {"M", std::nullopt},
        {"", std::nullopt},
        {"#!/bin/sh\necho hi\n", std::nullopt},
    };
    // Every unrecognised input, the empty span included, fails with the same message.
    for (const Case& c : cases) {
        const auto kind = recognise_installer(bytes_of(c.bytes));
        if (c.kind) {
            ASSERT_TRUE(kind.has_value()) << c.bytes;
            EXPECT_EQ(*kind, *c.kind) << c.bytes;
        } else {
            ASSERT_FALSE(kind.has_value()) << c.bytes;
            EXPECT_EQ(kind.error(), "invalid updater binary format");
        }
    }
}

TEST(InstallerArguments, SetupProgramEscaping) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"with space", "\"with space\""},
        {"tab\there", "\"tab\there\""},
        {"/flag", "\"/flag\""},
        {"a\"b", "a\\\"b"},
        {"a\\\\\"b", "a\\\\\\\\\\\"b"},
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\my dir\\\\", "\"C:\\my dir\\\\\\\\\""},
        {"a\\b c", "\"a\\b c\""},
        {std::string("bad\xFF", 4), "bad\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_setup_argument(c.in), c.out) << c.in;

    // The mode picks the leading switches: /P /R for passive, /S /R for quiet, none for basic UI.
    // /UPDATE /ARGS follows in all three, then the escaped app arguments, then the extra installer
    // arguments exactly as given, which is why /X stays unquoted while "/flag" above was quoted.
    EXPECT_EQ(join_parameters(setup_program_parameters(InstallMode::passive, {}, {})), "/P /R /UPDATE /ARGS");
    EXPECT_EQ(join_parameters(setup_program_parameters(InstallMode::quiet, {"a b", "c"}, {"/X"})),
              "/S /R /UPDATE /ARGS \"a b\" c /X");
    EXPECT_EQ(join_parameters(setup_program_parameters(InstallMode::basic_ui, {}, {})), "/UPDATE /ARGS");
}

// An empty value becomes four quotes. Whitespace wraps the value in doubled quotes, and each quote
// inside becomes four quotes. When quoting is needed and the value starts with '-' and holds '=',
// only the part after the first '=' is wrapped: "-key a=b" becomes -key a=""b"" even though b
// itself has no space. Without the dash, the whole value is wrapped.
TEST(InstallerArguments, WindowsInstallerPropertyEscaping) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", "\"\"\"\""},
        {"plain", "plain"},
        {"-k=v", "-k=v"},
        {"with space", "\"\"with space\"\""},
        {"say \"hi\"", "\"\"say \"\"\"\"hi\"\"\"\"\"\""},
        {"-key=a b", "-key=\"\"a b\"\""},
        {"-key a=b", "-key a=\"\"b\"\""},
        {"key=a b", "\"\"key=a b\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_msi_property(c.in), c.out) << c.in;

    // With a Windows folder, msiexec is taken from its System32. Extra properties come right after
    // the mode switches, before AUTOLAUNCHAPP. The app arguments become one LAUNCHAPPARGS value:
    // the setup-program quotes around "a b" are doubled inside an outer pair of quotes.
    const auto command = windows_installer_command("C:\\T\\V.msi", InstallMode::passive, {"a b", "c"}, {"X=1"},
                                                   std::string("C:\\Windows"));
    EXPECT_EQ(command.file, "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(join_parameters(command.parameters),
              "/i C:\\T\\V.msi /passive /promptrestart X=1 AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"\"a b\"\" c\"");
    // Without a Windows folder, msiexec is named bare, and no app arguments give an empty quoted
    // LAUNCHAPPARGS.
    const auto bare = windows_installer_command("p.msi", InstallMode::quiet, {}, {}, std::nullopt);
    EXPECT_EQ(bare.file, "msiexec.exe");
    EXPECT_EQ(join_parameters(bare.parameters), "/i p.msi /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
    // Index 2 is the mode switch, after /i and the package path.
    EXPECT_EQ(windows_installer_command("p.msi", InstallMode::basic_ui, {}, {}, std::nullopt).parameters[2], "/qb+");
}

// tmp receives placed installers and is checked for leftovers. work only holds the archives
// make_zip builds, so those never count as leftovers.
class PlaceInstaller : public ::testing::Test {
protected:
    testing::TempDir tmp;
    testing::TempDir work;

    // Places the bytes as Velorin 2.2.0 under tmp, which fixes the folder and file names the tests
    // check.
    std::expected<PlacedInstaller, CallError> place(std::string_view bytes) {
        return place_installer(bytes_of(bytes), "Velorin", "2.2.0", tmp.path());
    }
};

TEST_F(PlaceInstaller, WritesEachKindUnderItsNameInAFreshFolder) {
    struct Case {
        std::string bytes, suffix;
        InstallerKind kind;
    };
    const Case cases[] = {
        {"MZ setup", "exe", InstallerKind::setup_program},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi", 12), "msi", InstallerKind::windows_installer},
        {"!<arch>\ndebian-binary   ", "deb", InstallerKind::deb},
    };
    // Collecting the folders shows that each placement gets a folder of its own, even with the
    // same name and version.
    std::set<fs::path> folders;
    for (const Case& c : cases) {
        const auto placed = place(c.bytes);
        ASSERT_TRUE(placed.has_value()) << placed.error();
        EXPECT_EQ(placed->kind, c.kind);
        const std::string folder = placed->folder.filename().string();
        // The folder name is "Velorin-2.2.0-updater-" followed by exactly six alphanumeric
        // characters.
        ASSERT_EQ(folder.size(), std::string("Velorin-2.2.0-updater-").size() + 6);
        EXPECT_TRUE(folder.starts_with("Velorin-2.2.0-updater-"));
        for (const char ch : folder.substr(folder.size() - 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
        EXPECT_EQ(placed->folder.parent_path(), tmp.path());
        EXPECT_EQ(placed->file, placed->folder / ("Velorin-2.2.0-installer." + c.suffix));
        EXPECT_EQ(slurp_file(placed->file), c.bytes);
        folders.insert(placed->folder);
    }
    EXPECT_EQ(folders.size(), 3u);
    // Bytes of no known kind are refused with the io kind and the same message recognise_installer
    // gives.
    const auto text = place("just text");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), (CallError{ErrorKind::io, "invalid updater binary format"}));
    // A folder the system refuses to write in keeps the system's kind and its English text.
    const testing::TempDir locked;
    // Leaves only read and enter rights, so creating the update folder inside it fails with the
    // system's own error.
    fs::permissions(locked.path(), fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(locked.path().c_str(), W_OK) != 0) {  // root may write anyway
        const auto refused =
            place_installer(bytes_of("MZ setup"), "Velorin", "2.2.0", locked.path());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, ErrorKind::denied);
        EXPECT_TRUE(refused.error().message.ends_with(": Permission denied")) << refused.error();
    }
    // Gives the owner full rights back, so removing the folder afterwards is not blocked.
    fs::permissions(locked.path(), fs::perms::owner_all);
    // Nothing is made for bytes of no known kind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 3);
}

// The installer chosen is the top-level one. sub/deep.exe is unpacked as well but not picked, and
// the chosen file keeps its archive name, space included.
TEST_F(PlaceInstaller, AZipArchiveGivesItsTopLevelInstaller) {
    const std::string zip = make_zip(work.path(), {{"readme.txt", "hello"},
                                                    {"sub/", ""},
                                                    {"sub/deep.exe", "MZ deep"},
                                                    {"Velorin setup.exe", "MZ top"}});
    const auto placed = place(zip);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(placed->kind, InstallerKind::setup_program);
    EXPECT_EQ(placed->file.filename(), "Velorin setup.exe");
    EXPECT_EQ(slurp_file(placed->file), "MZ top");
    EXPECT_EQ(slurp_file(placed->folder / "sub" / "deep.exe"), "MZ deep");

    // The kind follows the entry's suffix, since "msi bytes" carries no signature at all.
    const auto msi = place(make_zip(work.path(), {{"pkg.msi", "msi bytes"}}));
    ASSERT_TRUE(msi.has_value()) << msi.error();
    EXPECT_EQ(msi->kind, InstallerKind::windows_installer);
}

// A nested installer, an upper-case suffix, a suffix that is not at the end, and a folder named
// like an installer all fail the same way, so only a regular top-level entry with a lower-case
// known suffix counts.
TEST_F(PlaceInstaller, AZipArchiveWithoutATopLevelInstallerFails) {
    const std::vector<std::vector<Entry>> archives = {
        {{"sub/setup.exe", "MZ"}},
        {{"SETUP.EXE", "MZ"}},
        {{"setup.msi.txt", "x"}},
        {{"setup.exe/", ""}},
    };
    for (const auto& entries : archives) {
        const auto placed = place(make_zip(work.path(), entries));
        ASSERT_FALSE(placed.has_value()) << entries.front().name;
        EXPECT_EQ(
            placed.error(),
            (CallError{ErrorKind::io, "binary for the current target not found in the archive"}));
    }
}

// Each entry would land outside the update folder, through '..', an absolute name or a symbolic
// link. Each is refused with the io kind and a message that names the entry.
TEST_F(PlaceInstaller, ZipEntriesThatLeaveTheFolderAreRefused) {
    const std::vector<Entry> hostile[] = {
        {{"../escape.exe", "MZ"}},
        {{"sub/../../escape.exe", "MZ"}},
        {{"/tmp/absolute.exe", "MZ"}},
        {{"link.exe", "/etc/passwd", true}},
    };
    for (const auto& entries : hostile) {
        const auto placed = place(make_zip(work.path(), entries));
        ASSERT_FALSE(placed.has_value()) << entries.front().name;
        EXPECT_EQ(placed.error().kind, ErrorKind::io);
        EXPECT_TRUE(placed.error().message.starts_with("invalid Zip archive: ")) << placed.error();
        EXPECT_NE(placed.error().message.find(entries.front().name), std::string::npos)
            << placed.error();
    }
    // Neither escape target exists, so the refusal came before anything was written outside.
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.exe"));
    EXPECT_FALSE(fs::exists("/tmp/absolute.exe"));
    // Inner ".." that stays inside is fine.
    const auto inside = place(make_zip(work.path(), {{"a/../setup.exe", "MZ ok"}}));
    ASSERT_TRUE(inside.has_value()) << inside.error();
    EXPECT_EQ(slurp_file(inside->file), "MZ ok");
}

TEST_F(PlaceInstaller, ABrokenArchiveIsTheReadersError) {
    std::string zip = make_zip(work.path(), {{"setup.exe", std::string(5000, 'M')}});
    // Cutting off the second half removes the end of the archive, where Zip keeps its central
    // directory, so the reader fails. Its message is passed on after the same prefix used for
    // refused paths.
    zip.resize(zip.size() / 2);
    const auto placed = place(zip);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().kind, ErrorKind::io);
    EXPECT_TRUE(placed.error().message.starts_with("invalid Zip archive: ")) << placed.error();
}

// Setup programs and deb packages are opened through the shell with the installer file itself; deb
// gets no parameters. For msi, msiexec is the file and the package is a parameter. An AppImage is
// executed directly with the app arguments unchanged.
TEST(InstallerLaunch, EachKindStartsAsItsPlatformWants) {
    const std::vector<std::string> args{"--flag", "a b"};
    const auto setup = installer_launch({InstallerKind::setup_program, "/t", "/t/V.exe"}, InstallMode::passive,
                                        args, {}, std::nullopt);
    EXPECT_EQ(setup.how, InstallerLaunch::How::shell_open);
    EXPECT_EQ(setup.file, "/t/V.exe");
    EXPECT_EQ(setup.parameters, "/P /R /UPDATE /ARGS --flag \"a b\"");

    const auto msi = installer_launch({InstallerKind::windows_installer, "/t", "/t/V.msi"}, InstallMode::passive,
                                      args, {}, std::nullopt);
    EXPECT_EQ(msi.file, "msiexec.exe");
    EXPECT_EQ(msi.parameters,
              "/i /t/V.msi /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--flag \"\"a b\"\"\"");

    const auto deb = installer_launch({InstallerKind::deb, "/t", "/t/V.deb"}, InstallMode::passive, args, {},
                                      std::nullopt);
    EXPECT_EQ(deb.how, InstallerLaunch::How::shell_open);
    EXPECT_EQ(deb.file, "/t/V.deb");
    EXPECT_EQ(deb.parameters, "");

    const auto appimage = installer_launch({InstallerKind::appimage, "/t", "/t/V.AppImage"}, InstallMode::passive,
                                           args, {}, std::nullopt);
    EXPECT_EQ(appimage.how, InstallerLaunch::How::execute);
    EXPECT_EQ(appimage.arguments, args);
}

TEST_F(PlaceInstaller, AnArchiveThatInflatesBeyondItsCapsIsRefusedAndLeavesNothing) {
    // 64 MiB of zeros pack into well under 1 MiB: far beyond 200 times the archive's size.
    const std::string bomb = make_zip(work.path(), {{"setup.exe", "MZ" + std::string(64u << 20, '\0')}});
    // Checks that the archive really is small. Otherwise the first case would not exceed the
    // default ratio of 200.
    ASSERT_LT(bomb.size(), 1u << 20);
    const std::string fair = make_zip(work.path(), {{"setup.exe", "MZ" + std::string(30000, 'x')},
                                                    {"data/readme.txt", std::string(30000, 'y')}});
    struct Case {
        const char* what;
        const std::string& archive;
        // Braced as {max_total_bytes, max_ratio}, per the total messages below; default-built
        // limits give the ratio of 200.
        UnpackLimits limits;
        std::string error;  // empty: unpacked
    };
    // "total" sets the ratio so high that the 1 MiB total trips first. "total over entries" uses
    // two 30000-byte entries: neither goes over 50000 alone, only their sum of 60000 does.
    const Case cases[] = {
        {"ratio", bomb, {}, "invalid Zip archive: it unpacks to more than 200 times its size"},
        {"total", bomb, {1u << 20, 1u << 20}, "invalid Zip archive: it unpacks to more than 1048576 bytes"},
        {"total over entries", fair, {50000, 1000}, "invalid Zip archive: it unpacks to more than 50000 bytes"},
        {"within both", fair, {}, ""},
    };
    for (const Case& c : cases) {
        const testing::TempDir out;
        const auto unpacked = unpack_zip(bytes_of(c.archive), out.path(), c.limits);
        // A default CallError means success, so one comparison checks both outcomes.
        const CallError expected =
            c.error.empty() ? CallError{} : CallError{ErrorKind::too_large, c.error};
        EXPECT_EQ(unpacked.has_value() ? CallError{} : unpacked.error(), expected) << c.what;
        // Written piece by piece: a refused entry stops at the cap, never whole.
        std::uintmax_t written = 0;
        for (const auto& e : fs::recursive_directory_iterator(out.path())) {
            if (e.is_regular_file()) written += e.file_size();
        }
        // For "total over entries" the bound is min(50000, archive size × 1000) = 50000. So the
        // second entry may be partly written, but only up to 50000 bytes in all.
        EXPECT_LE(written, std::min<std::uintmax_t>(c.limits.max_total_bytes, c.archive.size() * c.limits.max_ratio))
            << c.what;
    }

    // Through the install: the refusal removes the update folder and what was unpacked in it.
    const auto placed = place(bomb);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error(),
              (CallError{ErrorKind::too_large,
                         "invalid Zip archive: it unpacks to more than 200 times its size"}));
    // tmp is empty, so the update folder made for the bomb is gone as well.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(PlaceInstaller, EveryRefusedArchiveRemovesItsFolder) {
    // Each archive fails at a different point: a bad path after a good entry, a symbolic link
    // after a good entry, and no top-level installer once everything is unpacked. In every case
    // tmp must end up empty.
    const std::vector<std::vector<Entry>> refused = {
        {{"readme.txt", "hello"}, {"../escape.exe", "MZ"}},
        {{"readme.txt", "hello"}, {"link.exe", "/etc/passwd", true}},
        {{"readme.txt", "hello"}, {"sub/setup.exe", "MZ nested"}},
    };
    for (const auto& entries : refused) {
        const auto placed = place(make_zip(work.path(), entries));
        ASSERT_FALSE(placed.has_value());
        EXPECT_TRUE(fs::is_empty(tmp.path())) << placed.error();
    }
    // A success leaves its folder behind, which shows the emptiness checks above are not met
    // trivially.
    ASSERT_TRUE(place(make_zip(work.path(), {{"setup.exe", "MZ ok"}})).has_value());
    EXPECT_FALSE(fs::is_empty(tmp.path()));
}

TEST(InstallerLaunch, ProgramsAreStartedByAbsolutePathOnly) {
    const testing::TempDir bin;
    const fs::path tool = bin.path() / "msiexec.exe";
    testing::write_file(tool, "#!/bin/sh\n");
    fs::permissions(tool, fs::perms::owner_all);
    const fs::path plain = bin.path() / "notes.exe";
    testing::write_file(plain, "not executable");
    // The search path mixes a relative part, the bin folder, an empty part and a folder that does
    // not exist.
    const std::string path = "relative:" + bin.path().string() + "::/nonexistent";
    struct Case {
        const char* what;
        std::string name, search;
        std::optional<fs::path> found;
    };
    // Only absolute parts of the search path are used. The name must be bare or absolute;
    // "./msiexec.exe" is not found. A match must be an executable regular file, so notes.exe and a
    // folder are both skipped.
    const Case finds[] = {
        {"on the path", "msiexec.exe", path, tool},
        {"not executable", "notes.exe", path, std::nullopt},
        {"only relative and empty parts", "msiexec.exe", ":.:relative", std::nullopt},
        {"absolute", tool.string(), "", tool},
        {"relative with a slash", "./msiexec.exe", path, std::nullopt},
        {"empty", "", path, std::nullopt},
        {"a folder", bin.path().filename().string(), bin.path().parent_path().string(), std::nullopt},
    };
    for (const Case& c : finds) EXPECT_EQ(find_program(c.name, c.search), c.found) << c.what;

    // shell_open runs "gio open" with the file, using the absolute gio path given; a bare
    // msiexec.exe is first resolved on the search path. execute runs the file itself and needs no
    // gio. An empty or relative gio, or a program not on the path, gives a "not found" error
    // naming it.
    const fs::path gio = "/usr/bin/gio";
    const InstallerLaunch deb{InstallerLaunch::How::shell_open, "/t/V.deb", "", {}};
    const InstallerLaunch msi{InstallerLaunch::How::shell_open, "msiexec.exe", "/i /t/V.msi", {}};
    const InstallerLaunch appimage{InstallerLaunch::How::execute, "/t/V.AppImage", "", {"--from", "a b"}};
    struct Command {
        const char* what;
        InstallerLaunch launch;
        fs::path gio;
        std::string search;
        std::vector<std::string> argv;  // empty: the error below
        std::string error;
    };
    const Command commands[] = {
        {"deb to gio", deb, gio, "", {"/usr/bin/gio", "open", "/t/V.deb"}, ""},
        {"msiexec found", msi, gio, path, {"/usr/bin/gio", "open", tool.string()}, ""},
        {"msiexec missing", msi, gio, "/nonexistent", {}, "the program `msiexec.exe` was not found"},
        {"no gio", deb, fs::path(), "", {}, "the program `gio` was not found"},
        {"relative gio", deb, "gio", "", {}, "the program `gio` was not found"},
        {"appimage itself", appimage, fs::path(), "", {"/t/V.AppImage", "--from", "a b"}, ""},
    };
    for (const Command& c : commands) {
        const auto argv = launch_command(c.launch, c.gio, c.search);
        if (c.argv.empty()) {
            EXPECT_EQ(argv.has_value() ? "<started>" : argv.error(), c.error) << c.what;
        } else {
            EXPECT_EQ(argv.value_or(std::vector<std::string>{"<error>"}), c.argv) << c.what;
        }
    }
}

}  // namespace
}  // namespace velorin
