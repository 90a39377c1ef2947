// `ostrel-publish verify` run as a release manager runs it after an upload: against a published
// directory and against a live server on loopback, with releases damaged the ways uploads go wrong.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using ostrel::testing::read_file;
using ostrel::testing::run_child;
using ostrel::testing::sha256_hex;
using ostrel::testing::TempDir;
using ostrel::testing::write_file;

namespace {

const std::string kPublish = OSTREL_BINARY_DIR "/tools/ostrel-publish";

class VerifyTool : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(dir_.path() + "/ostrel-client-1.0.0", "client");
        fs::create_directories(dir_.path() + "/assets/music");
        write_file(dir_.path() + "/assets/a.pak", std::string(3000, 'a'));
        write_file(dir_.path() + "/assets/music/theme.ogg", "theme");
        const auto published = run_child(
            kPublish, {"--version", "1.0.0", "--client",
                       "linux-x64=" + dir_.path() + "/ostrel-client-1.0.0", "--assets",
                       dir_.path() + "/assets", "--out", release_.string()});
        ASSERT_EQ(published.exit_code, 0) << published.err;
    }

    // Serves whatever the release directory holds at the moment of each request.
    ostrel::testing::Response serve(const ostrel::testing::Request& request) const {
        const fs::path file = release_.string() + request.target;
        if (!fs::is_regular_file(file)) return ostrel::testing::with_status(404);
        return ostrel::testing::text(read_file(file.string()));
    }

    ostrel::testing::ChildResult verify(const std::string& source) const {
        return run_child(kPublish, {"verify", source});
    }

    TempDir dir_;
    fs::path release_ = fs::path(dir_.path()) / "www";
    ostrel::testing::TestServer server_{[this](const auto& request) { return serve(request); }};
};

TEST_F(VerifyTool, good_release_passes_from_its_directory_and_its_server) {
    for (const std::string& source : {release_.string(), server_.base_url()}) {
        const auto result = verify(source);
        EXPECT_EQ(result.exit_code, 0) << source << "\n" << result.out << result.err;
        EXPECT_EQ(result.out, "ostrel-publish: v1.0.0: all 3 files served right\n");
    }
    std::vector<std::string> fetched;
    for (const auto& request : server_.requests()) fetched.push_back(request.target);
    std::sort(fetched.begin() + 1, fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{
                           "/downloads/manifest.json", "/downloads/assets/a.pak",
                           "/downloads/assets/music/theme.ogg", "/downloads/ostrel-client-1.0.0"}));
}

TEST_F(VerifyTool, each_damage_fails_with_one_line_naming_the_file) {
    const fs::path downloads = release_ / "downloads";
    const std::string original = release_.string() + ".original";
    fs::copy(release_, original, fs::copy_options::recursive);
    struct Case {
        std::string damage;
        std::function<void()> apply;
        std::string served_line;     // what verify prints against the server
        std::string published_line;  // ...and against the directory
    };
    const std::string changed = std::string(1500, 'a') + "b" + std::string(1499, 'a');
    const std::string wanted = sha256_hex(std::string(3000, 'a'));
    const std::vector<Case> cases = {
        {"a changed byte", [&] { write_file((downloads / "assets/a.pak").string(), changed); },
         "assets/a.pak: SHA-256 " + sha256_hex(changed) + ", the manifest says " + wanted,
         "assets/a.pak: SHA-256 " + sha256_hex(changed) + ", the manifest says " + wanted},
        {"a missing file", [&] { fs::remove(downloads / "assets/music/theme.ogg"); },
         "assets/music/theme.ogg: " + server_.base_url() +
             "/downloads/assets/music/theme.ogg: status code 404",
         "assets/music/theme.ogg: No such file or directory"},
        {"a shorter file",
         [&] { write_file((downloads / "ostrel-client-1.0.0").string(), "clien"); },
         "ostrel-client-1.0.0: 5 bytes, the manifest says 6",
         "ostrel-client-1.0.0: 5 bytes, the manifest says 6"},
        {"a longer file",
         [&] { write_file((downloads / "ostrel-client-1.0.0").string(), "client!"); },
         "ostrel-client-1.0.0: more than the 6 bytes the manifest says",
         "ostrel-client-1.0.0: 7 bytes, the manifest says 6"},
    };
    for (const Case& c : cases) {
        fs::remove_all(release_);
        fs::copy(original, release_, fs::copy_options::recursive);
        c.apply();
        for (const auto& [source, line] : {std::pair{server_.base_url(), c.served_line},
                                           std::pair{release_.string(), c.published_line}}) {
            const auto result = verify(source);
            EXPECT_EQ(result.exit_code, 1) << c.damage << " at " << source;
            EXPECT_EQ(result.out, line + "\n") << c.damage << " at " << source;
        }
    }
}

TEST_F(VerifyTool, unreadable_or_unreachable_manifest_is_a_problem) {
    write_file((release_ / "downloads/manifest.json").string(), "{\"version\": ");
    const auto unreadable = verify(release_.string());
    EXPECT_EQ(unreadable.exit_code, 1);
    EXPECT_EQ(unreadable.out, "manifest.json: the launcher cannot read it\n");

    const std::string closed =
        "http://127.0.0.1:" + std::to_string(ostrel::testing::unused_port());
    const auto unreachable = verify(closed);
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_EQ(unreachable.out.rfind("manifest.json: " + closed + "/downloads/manifest.json: ", 0),
              0U)
        << unreachable.out;
}

}  // namespace
