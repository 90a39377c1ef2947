/*
 * Checks the choices the loader makes at start: what its arguments ask for, which server URL
 * applies, where it is installed, and whether a copy of the program is put into the install root.
 * The first three are tables of inputs and expected results, with environment variables set before
 * the call. The copy tests work on real files in a scratch directory and compare bytes, mode bits
 * and inode numbers, since whether a file was rewritten matters as much as what it holds.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/env.h"

namespace fs = std::filesystem;
using ostrel::testing::ScopedEnv;

namespace {

// One command line and its expected reading; args leaves out the program name, which the test puts
// in front.
struct ArgumentCase {
    std::vector<std::string> args;
    bool browse;
    // Expected to hold the argument unchanged, or nothing when the first argument is not a launch
    // URL.
    std::optional<std::string> launch_url;
};

class CommandLineTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(CommandLineTest, only_the_first_argument_decides_byte_for_byte) {
    const ArgumentCase& c = GetParam();
    // The pointers borrow from the parameter's strings, which outlive the call. No null pointer
    // closes the array, so the parser has to go by the count.
    std::vector<const char*> argv{"ostrel-loader"};
    for (const auto& arg : c.args) argv.push_back(arg.c_str());
    const auto line = ostrel::parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.browse, c.browse);
    EXPECT_EQ(line.launch_url, c.launch_url);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(ArgumentCase{{}, false, std::nullopt},
                      ArgumentCase{{"--browse"}, true, std::nullopt},
                      ArgumentCase{{"--browse", "ostrel://play/1"}, true, std::nullopt},
                      ArgumentCase{{"ostrel://play/1", "--browse"}, false, "ostrel://play/1"},
                      ArgumentCase{{"other", "ostrel://play/1"}, false, std::nullopt},
                      ArgumentCase{{"ostrel://"}, false, "ostrel://"},
                      ArgumentCase{{"ostrel:/"}, false, std::nullopt},
                      ArgumentCase{{"OSTREL://play"}, false, std::nullopt},
                      ArgumentCase{{"--browse=yes"}, false, std::nullopt},
                      ArgumentCase{{" --browse"}, false, std::nullopt},
                      ArgumentCase{{"--BROWSE"}, false, std::nullopt},
                      ArgumentCase{{"ostrel://a b\"c$d%20"}, false, "ostrel://a b\"c$d%20"},
                      ArgumentCase{{"ostrel://\xff\xfe"}, false, "ostrel://\xff\xfe"},
                      ArgumentCase{{""}, false, std::nullopt}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

// "-h" is the only short form; "-H", "-help" and "-v" print nothing. A help flag after a launch
// URL is ignored as well.
TEST(CommandLine, help_and_version_are_asked_for_by_the_first_argument_only) {
    const struct {
        std::vector<const char*> args;
        ostrel::Printout printout;
    } cases[] = {
        {{"--help"}, ostrel::Printout::Help},
        {{"-h"}, ostrel::Printout::Help},
        {{"-h", "ostrel://play/1"}, ostrel::Printout::Help},
        {{"--version"}, ostrel::Printout::Version},
        {{"ostrel://play/1", "-h"}, ostrel::Printout::None},
        {{"-H"}, ostrel::Printout::None},
        {{"-help"}, ostrel::Printout::None},
        {{"-v"}, ostrel::Printout::None},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"ostrel-loader"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(ostrel::parse_command_line(static_cast<int>(argv.size()), argv.data()).printout,
                  c.printout)
            << c.args.front();
    }
}

// An empty value is a value and gives an empty base, while one that is not valid UTF-8 is passed
// over for the built-in URL.
TEST(BaseUrl, update_url_is_taken_verbatim_and_empty_counts) {
    ScopedEnv env;
    env.set("OSTREL_UPDATE_URL", "http://127.0.0.1:9/x/");
    EXPECT_EQ(ostrel::resolve_base_url(), "http://127.0.0.1:9/x/");
    env.set("OSTREL_UPDATE_URL", "");
    EXPECT_EQ(ostrel::resolve_base_url(), "");
    env.set("OSTREL_UPDATE_URL", "http://\xff/");
    EXPECT_EQ(ostrel::resolve_base_url(), ostrel::arcade_base_url());
    env.unset("OSTREL_UPDATE_URL");
    EXPECT_EQ(ostrel::resolve_base_url(), ostrel::arcade_base_url());
}

TEST(BaseUrl, the_variable_wins_over_the_settings_file_which_wins_over_the_built_in_url) {
    ScopedEnv env;
    const std::optional<std::string> file_url = "https://beta.example/channel";
    env.set("OSTREL_UPDATE_URL", "http://127.0.0.1:9");
    EXPECT_EQ(ostrel::resolve_base_url(file_url), "http://127.0.0.1:9");
    env.set("OSTREL_UPDATE_URL", "http://\xff/");  // counts as unset
    EXPECT_EQ(ostrel::resolve_base_url(file_url), *file_url);
    env.unset("OSTREL_UPDATE_URL");
    EXPECT_EQ(ostrel::resolve_base_url(file_url), *file_url);
    EXPECT_EQ(ostrel::resolve_base_url(std::nullopt), ostrel::arcade_base_url());
}

TEST(BaseUrl, base_and_path_join_with_exactly_one_slash) {
    const struct {
        const char* base;
        const char* path;
        const char* url;
    } cases[] = {
        {"http://h", "downloads/manifest.json", "http://h/downloads/manifest.json"},
        {"http://h/", "downloads/manifest.json", "http://h/downloads/manifest.json"},
        {"http://h/beta//", "/downloads/a", "http://h/beta/downloads/a"},
        {"https://cdn.example/x/y", "downloads/assets/m/t.ogg",
         "https://cdn.example/x/y/downloads/assets/m/t.ogg"},
        {"", "downloads/manifest.json", "/downloads/manifest.json"},  // an empty base stays empty
        {"http://", "downloads/a", "http:///downloads/a"},  // no host: left to fail as it is
    };
    for (const auto& c : cases) EXPECT_EQ(ostrel::join_url(c.base, c.path), c.url) << c.base;
}

// This also holds the built-in URL to https, with no port, path or trailing slash; adding one of
// these breaks the equality.
TEST(BaseUrl, arcade_host_is_the_host_of_the_built_in_url) {
    EXPECT_EQ(std::string("https://") + std::string(ostrel::arcade_host()),
              ostrel::arcade_base_url());
}

// An absent value means the variable is unset, which differs from set but empty: an empty
// OSTREL_INSTALL_ROOT is used as it is, an empty XDG_DATA_HOME is skipped.
struct RootCase {
    // Becomes part of the test's name, so only letters, digits and underscores will do.
    const char* name;
    std::optional<std::string> install_root;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::string expected;  // "<exe-dir>" for the running program's directory
};

class InstallRootTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(InstallRootTest, first_rule_that_applies_wins) {
    const RootCase& c = GetParam();
    ScopedEnv env;
    // Unsetting matters as much as setting: a HOME or XDG_DATA_HOME from the surrounding shell
    // would otherwise satisfy a rule the case means to leave out.
    auto apply = [&env](const char* name, const std::optional<std::string>& value) {
        if (value) {
            env.set(name, *value);
        } else {
            env.unset(name);
        }
    };
    apply("OSTREL_INSTALL_ROOT", c.install_root);
    apply("XDG_DATA_HOME", c.xdg_data_home);
    apply("HOME", c.home);
    // The program's directory is known only at run time, so the table carries a marker that is
    // swapped for it here.
    const std::string expected = c.expected == "<exe-dir>"
                                     ? ostrel::running_program_path()->parent_path().string()
                                     : c.expected;
    EXPECT_EQ(ostrel::resolve_install_root().string(), expected);
}

// The order is OSTREL_INSTALL_ROOT, XDG_DATA_HOME, HOME, then the program's directory. The first
// is taken byte for byte, even when it is not UTF-8, and gets no "ostrel" added; the second
// applies only when it is an absolute path.
INSTANTIATE_TEST_SUITE_P(
    Rules, InstallRootTest,
    ::testing::Values(
        RootCase{"explicit", "/srv/o", "/xdg", "/home/p", "/srv/o"},
        RootCase{"explicit_empty", "", "/xdg", "/home/p", ""},
        RootCase{"explicit_not_utf8", "/srv/\xff", std::nullopt, "/home/p", "/srv/\xff"},
        RootCase{"xdg", std::nullopt, "/xdg", "/home/p", "/xdg/ostrel"},
        RootCase{"xdg_empty", std::nullopt, "", "/home/p", "/home/p/.local/share/ostrel"},
        RootCase{"xdg_relative", std::nullopt, "rel/data", "/home/p",
                 "/home/p/.local/share/ostrel"},
        RootCase{"home", std::nullopt, std::nullopt, "/home/p", "/home/p/.local/share/ostrel"},
        RootCase{"program_dir", std::nullopt, std::nullopt, std::nullopt, "<exe-dir>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each test an empty install root and, outside it, a file that plays the running program.
class LoaderCopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart; removing the
        // directory first clears what an earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() / ("ostrel-copy-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "root");
        fs::create_directories(dir_ / "downloads");
        source_ = dir_ / "downloads" / "ostrel-loader";
        std::ofstream(source_) << "launcher bytes v2";
        // Deliberately not 0755, so a copy that merely took over its source's mode would fail the
        // mode checks.
        fs::permissions(source_, static_cast<fs::perms>(0700), fs::perm_options::replace);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file that cannot be opened reads as an empty string, so comparing with the expected bytes
    // fails for a missing file too.
    static std::string contents(const fs::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
    fs::path source_;
};

TEST_F(LoaderCopyTest, copies_from_elsewhere_with_mode_0755_and_replaces_an_older_copy) {
    const fs::path root = dir_ / "root";
    // Longer than the new bytes, so writing over it without truncating would leave a tail that the
    // comparison catches.
    std::ofstream(root / "ostrel-loader") << "old launcher that is longer than the new one";
    const fs::path program = ostrel::install_loader_copy_from(source_, root);
    EXPECT_EQ(program, root / "ostrel-loader");
    EXPECT_EQ(contents(program), "launcher bytes v2");
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so none of them may be
    // set either.
    EXPECT_EQ(info.st_mode & 07777, 0755U);
    // Nothing but the copy is left behind in the root.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

// A copy that holds the running program's bytes already is left in place, only its mode put
// right; any other, even of the same size, is replaced.
TEST_F(LoaderCopyTest, copy_with_the_same_bytes_is_kept_and_any_other_replaced) {
    const fs::path copy = dir_ / "root" / "ostrel-loader";
    struct Case {
        const char* name;
        const char* bytes;
        // Whether the file itself must survive, judged by its inode number and not by its bytes,
        // which end up the same in all three cases.
        bool kept;
    };
    // "v1" and "v2" make texts of 17 bytes each, so comparing sizes is not enough; the 14-byte
    // text is a prefix, so comparing only as far as the copy reaches is not enough either.
    for (const Case& c : {Case{"same bytes", "launcher bytes v2", true},
                          Case{"same size, other bytes", "launcher bytes v1", false},
                          Case{"the start of the same bytes", "launcher bytes", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(copy);
        std::ofstream(copy) << c.bytes;
        // Starts from a wrong mode, so that the 0755 below proves the mode is put right even when
        // the bytes are kept.
        fs::permissions(copy, static_cast<fs::perms>(0600), fs::perm_options::replace);
        struct stat before {};
        ASSERT_EQ(::stat(copy.c_str(), &before), 0);

        EXPECT_EQ(ostrel::install_loader_copy_from(source_, dir_ / "root"), copy);
        EXPECT_EQ(contents(copy), "launcher bytes v2");
        struct stat after {};
        ASSERT_EQ(::stat(copy.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0755U);
        EXPECT_EQ(after.st_ino == before.st_ino, c.kept);
    }
}

// Whether the program is the copy has to be decided by the file and not by how its path is
// spelled. Here even the mode stays as it was, 0700, unlike a separate copy with the same bytes.
TEST_F(LoaderCopyTest, started_from_the_copy_itself_makes_no_copy) {
    const fs::path root = dir_ / "root";
    std::ofstream(root / "ostrel-loader") << "the copy";
    fs::permissions(root / "ostrel-loader", static_cast<fs::perms>(0700),
                    fs::perm_options::replace);
    fs::create_directory_symlink(root, dir_ / "linked");
    struct stat before {};
    ASSERT_EQ(::stat((root / "ostrel-loader").c_str(), &before), 0);

    // The running program is the copy, named by its real path; the root is spelled another way.
    struct Case {
        const char* name;
        fs::path running;
        fs::path root;
    };
    for (const Case& c : {
             Case{"dot component", fs::path((dir_ / "root" / "." / "ostrel-loader").string()),
                  root},
             Case{"root through a symbolic link", root / "ostrel-loader", dir_ / "linked"},
             Case{"relative root", root / "ostrel-loader", fs::relative(root, fs::current_path())},
         }) {
        SCOPED_TRACE(c.name);
        // The result is built on the root as the caller spelled it, not on its resolved form.
        EXPECT_EQ(ostrel::install_loader_copy_from(c.running, c.root), c.root / "ostrel-loader");
        struct stat after {};
        ASSERT_EQ(::stat((root / "ostrel-loader").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the running program's file was replaced";
        EXPECT_EQ(contents(root / "ostrel-loader"), "the copy");
        EXPECT_EQ(fs::status(root / "ostrel-loader").permissions(), static_cast<fs::perms>(0700));
    }
}

// Failure is not reported as an error; the caller still gets a path to start. With no root there
// is no earlier copy, so that is the source. With the source gone, the older copy is returned and
// its bytes must be intact.
TEST_F(LoaderCopyTest, failed_copy_points_at_an_existing_copy_or_else_the_running_program) {
    const fs::path missing_root = dir_ / "no-such-root";
    EXPECT_EQ(ostrel::install_loader_copy_from(source_, missing_root), source_);

    const fs::path root = dir_ / "root";
    std::ofstream(root / "ostrel-loader") << "older copy";
    EXPECT_EQ(ostrel::install_loader_copy_from(dir_ / "downloads" / "vanished", root),
              root / "ostrel-loader");
    EXPECT_EQ(contents(root / "ostrel-loader"), "older copy");
}

// With nothing to copy from, the path in the root is returned although no file is there, and none
// is created.
TEST_F(LoaderCopyTest, unknown_running_program_counts_as_the_copy) {
    const fs::path root = dir_ / "root";
    EXPECT_EQ(ostrel::install_loader_copy_from(std::nullopt, root), root / "ostrel-loader");
    EXPECT_FALSE(fs::exists(root / "ostrel-loader"));
}

// The accepted text has sequences of two, three and four bytes. Refused are a byte that never
// occurs in UTF-8, a three-byte sequence cut after two, a two-byte spelling of '/', and the
// encoded surrogate U+D800.
TEST(Utf8, validation_rejects_broken_and_overlong_sequences) {
    EXPECT_TRUE(ostrel::is_valid_utf8("plain \xE2\x80\xA6 \xC2\xB7 \xF0\x9F\x8E\xAE"));
    EXPECT_FALSE(ostrel::is_valid_utf8("\xff"));
    EXPECT_FALSE(ostrel::is_valid_utf8("\xE2\x80"));
    EXPECT_FALSE(ostrel::is_valid_utf8("\xC0\xAF"));
    EXPECT_FALSE(ostrel::is_valid_utf8("\xED\xA0\x80"));
}

}  // namespace
