// A release laid out by ostrel-publish, installed by the launcher from a loopback server that
// serves the published directory: from the objects when the manifest names them, from the files'
// own names when it does not (as an older publisher wrote it), and from the file's own name, once,
// when a server's copy of an object is broken.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "install/fixture.h"
#include "install/install.h"
#include "support/child.h"
#include "support/random_bytes.h"
#include "support/test_server.h"
#include "update/manifest.h"

namespace ostrel {
namespace {

using install_testing::RecordingRepainter;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// The build passes OSTREL_BINARY_DIR as a string literal, and the compiler joins the two
// neighbouring literals into one path.
const std::string kPublish = OSTREL_BINARY_DIR "/tools/ostrel-publish";

// A test calls publish(), then serve(), then install(): the server answers from what was published
// and install() needs its address. All three share one temporary directory, with source, www and
// root side by side.
class ObjectInstall : public ::testing::Test {
  protected:
    ObjectInstall()
        : state_(make_loader_state()),
          repainter_(std::make_shared<RecordingRepainter>(state_)),
          repaint_(repainter_),
          root_(fs::path(dir_.path()) / "root"),
          www_(fs::path(dir_.path()) / "www") {
        fs::create_directories(root_);
        job_.retry_delays = {std::chrono::milliseconds(1)};
    }

    void publish() {
        const fs::path source = fs::path(dir_.path()) / "source";
        write_file(source / "client", client_);
        for (const auto& [name, bytes] : assets_) write_file(source / "assets" / name, bytes);
        const auto result = testing::run_child(
            kPublish, {"--version", "1", "--client", "linux-x64=" + (source / "client").string(),
                       "--assets", (source / "assets").string(), "--out", www_.string()});
        // An ASSERT in a helper only leaves the helper, which is why the tests wrap these calls in
        // ASSERT_NO_FATAL_FAILURE; without it a failed publish would run on into the install.
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }

    // Serves the published directory; `broken` answers other bytes at one path.
    void serve(const std::string& broken = {}) {
        server_ =
            std::make_unique<testing::TestServer>([this, broken](const testing::Request& request) {
                if (request.target == broken) return testing::text("not these bytes");
                // The leading slash is dropped because joining a path with an absolute one would
                // replace www_ altogether: "/downloads/x" becomes www_/downloads/x.
                const fs::path file = www_ / request.target.substr(1);
                // The error_code overload reports a failed lookup as false instead of throwing
                // inside the handler, so the client gets a 404.
                std::error_code error;
                if (!fs::is_regular_file(file, error)) return testing::with_status(404);
                return testing::text(read_file(file));
            });
    }

    void install(const Manifest& manifest) {
        job_.base_url = server_->base_url();
        job_.install_root = root_;
        // Dereferenced unchecked, so the manifest has to hold a build for the platform the test
        // runs on; publish() puts in linux-x64 only.
        job_.build = *find_platform_build(manifest);
        job_.assets = manifest.assets;
        take_pack_indexes(job_, manifest);
        run_install(state_, job_, repaint_);
        ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
            << state_->status.get();
        EXPECT_EQ(read_file(root_ / "ostrel-client"), client_);
        for (const auto& [name, bytes] : assets_) {
            EXPECT_EQ(read_file(root_ / "assets" / name), bytes) << name;
        }
    }

    std::vector<std::string> requested() const {
        std::vector<std::string> targets;
        for (const auto& request : server_->requests()) targets.push_back(request.target);
        return targets;
    }

    std::string manifest_text() const { return read_file(www_ / "downloads/manifest.json"); }

    // Declared ahead of root_ and www_, whose initialisers read its path; members are built in
    // declaration order.
    testing::TempDir dir_;
    SharedState state_;
    std::shared_ptr<RecordingRepainter> repainter_;
    RepaintHandle repaint_;
    fs::path root_;
    fs::path www_;
    InstallJob job_;
    std::unique_ptr<testing::TestServer> server_;
    // A big file with a compressed form, a file that does not compress, small files for a pack.
    std::string client_ = testing::random_bytes(300000, 1);
    // big.pak is 1,200,000 random bytes and 900,000 of one letter, so a compressor can save at
    // most about the second part; noise.bin gives it nothing to save.
    std::map<std::string, std::string> assets_ = {
        {"big.pak", testing::random_bytes(1200000, 2) + std::string(900000, 'b')},
        {"noise.bin", testing::random_bytes(400000, 3)},
        {"a.txt", std::string(3000, 'a')},
        {"b.txt", "bee"}};
};

TEST_F(ObjectInstall, a_manifest_naming_objects_is_installed_from_them_alone) {
    ASSERT_NO_FATAL_FAILURE(publish());
    serve();
    const std::optional<Manifest> manifest = read_manifest(manifest_text());
    ASSERT_TRUE(manifest && manifest->objects == "objects");
    ASSERT_NO_FATAL_FAILURE(install(*manifest));
    const std::vector<std::string> targets = requested();
    ASSERT_FALSE(targets.empty());
    // Every target has to lie under objects/, so one request by a file's own name, the client's
    // included, fails the test.
    for (const std::string& target : targets) {
        EXPECT_TRUE(target.starts_with("/downloads/objects/")) << target;
    }
    // The pack index and the compressed big file came by their objects as well.
    EXPECT_TRUE(std::any_of(targets.begin(), targets.end(),
                            [](const std::string& t) { return t.ends_with(".index"); }));
    EXPECT_TRUE(std::any_of(targets.begin(), targets.end(),
                            [](const std::string& t) { return t.ends_with(".zst"); }));
}

TEST_F(ObjectInstall, a_manifest_without_the_key_is_installed_from_the_files_own_names) {
    ASSERT_NO_FATAL_FAILURE(publish());
    serve();
    nlohmann::ordered_json older = nlohmann::ordered_json::parse(manifest_text());
    // Only the key is taken out: the published objects stay on the server, so they are there to be
    // fetched and the manifest alone steers the install away from them.
    older.erase("objects");
    const std::optional<Manifest> manifest = read_manifest(older.dump());
    ASSERT_TRUE(manifest && !manifest->objects);
    ASSERT_NO_FATAL_FAILURE(install(*manifest));
    const std::vector<std::string> targets = requested();
    ASSERT_FALSE(targets.empty());
    for (const std::string& target : targets) {
        EXPECT_EQ(target.find("/objects/"), std::string::npos) << target;
    }
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/downloads/assets/noise.bin"),
              targets.end());
}

TEST_F(ObjectInstall, a_broken_object_is_asked_for_once_then_the_file_comes_by_its_name) {
    ASSERT_NO_FATAL_FAILURE(publish());
    // The manifest is read before the server starts, because the path to break is made from a
    // digest in it.
    const std::optional<Manifest> manifest = read_manifest(manifest_text());
    ASSERT_TRUE(manifest.has_value());
    const auto noise = std::find_if(manifest->assets.begin(), manifest->assets.end(),
                                    [](const Channel& c) { return c.file == "noise.bin"; });
    ASSERT_NE(noise, manifest->assets.end());
    ASSERT_FALSE(noise->zst);  // random bytes: fetched raw, by their object
    // Objects are filed under the first two digits of their digest: one starting with 3fa9 lies in
    // objects/3f/ under its full digest.
    const std::string object =
        "/downloads/objects/" + noise->sha256.substr(0, 2) + "/" + noise->sha256;
    serve(object);
    ASSERT_NO_FATAL_FAILURE(install(*manifest));
    const std::vector<std::string> targets = requested();
    // Exactly one each: a second request for the object would mean the broken copy was retried,
    // and none for the name that there was no fallback.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), object), 1);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/downloads/assets/noise.bin"), 1);
    // The file's name was asked for past any cache's copy.
    for (const auto& request : server_->requests()) {
        // The count above already asks for one such request, so this loop cannot let the test pass
        // by finding none.
        if (request.target != "/downloads/assets/noise.bin") continue;
        EXPECT_EQ(request.headers.count("cache-control"), 1U);
    }
}

}  // namespace
}  // namespace ostrel
