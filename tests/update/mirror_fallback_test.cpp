// The mirrors a signed release names: remembered in the root, asked for the manifest when the
// update server cannot be reached, under the same signature, sequence and expiry checks; and never
// a mirror that the accepted manifest does not name.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "install/check_and_install.h"
#include "support/test_server.h"
#include "update/minisign_fixture.h"
#include "update/mirrors.h"
#include "update/release_sequence.h"
#include "update/signature.h"

namespace fs = std::filesystem;

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::Response;
using testing::text;

// Both bodies are served as they stand and also hashed and measured in release_json, so changing
// one here keeps the manifest and the served files in step.
const std::string kClient = "client build 2.0.0";
const std::string kAsset = "asset content";

// The sequence goes in unquoted, as a JSON number, so it must be plain digits. The expiry and
// mirrors are put between quotes without escaping.
std::string release_json(const std::string& sequence, const std::string& expires,
                         const std::vector<std::string>& mirrors) {
    // Two mirrors a and b become "a","b", with the comma added only once something is there; no
    // mirrors leaves an empty array.
    std::string named;
    for (const std::string& mirror : mirrors)
        named += (named.empty() ? "\"" : ",\"") + mirror + "\"";
    return R"({"version":"2.0.0","sequence":)" + sequence + R"(,"expires":")" + expires +
           R"(","mirrors":[)" + named + R"(],"channels":{"linux-x64":{"file":"client","sha256":")" +
           testing::sha256_hex(kClient) + R"(","size":)" + std::to_string(kClient.size()) +
           R"(}},"assets":[{"file":"a.pak","sha256":")" + testing::sha256_hex(kAsset) +
           R"(","size":)" + std::to_string(kAsset.size()) + "}]}\n";
}

// Serves a release's files, and its manifest and signature when given.
std::unique_ptr<testing::TestServer> serving(const std::string& manifest = {},
                                             const std::string& signature = {}) {
    std::map<std::string, Response> routes{{"/downloads/client", text(kClient)},
                                           {"/downloads/assets/a.pak", text(kAsset)}};
    // An empty argument leaves its route out, so serving() with no arguments gives a mirror that
    // has the release's files but no manifest or signature.
    if (!manifest.empty()) routes["/downloads/manifest.json"] = text(manifest);
    if (!signature.empty()) routes["/downloads/manifest.json.minisig"] = text(signature);
    return std::make_unique<testing::TestServer>(testing::routes(std::move(routes)));
}

// The order is kept as the server recorded it, so a test can compare the sequence of requests as
// well as their set.
std::vector<std::string> targets(const testing::TestServer& server) {
    std::vector<std::string> asked;
    for (const testing::Request& request : server.requests()) asked.push_back(request.target);
    return asked;
}

class MirrorFallback : public ::testing::Test {
  protected:
    // Making keys runs minisign as a child process, so both pairs are made once and shared by the
    // tests. Checks are always given the public key of ours_; theirs_ exists to make a well-formed
    // signature that key must reject.
    static void SetUpTestSuite() {
        keys_dir_ = new testing::TempDir();
        ours_ = testing::make_minisign_keys(fs::path(keys_dir_->path()) / "ours");
        theirs_ = testing::make_minisign_keys(fs::path(keys_dir_->path()) / "theirs");
    }
    static void TearDownTestSuite() {
        delete keys_dir_;
        keys_dir_ = nullptr;
    }

    void SetUp() override {
        // An empty line means the key pair was not made. A fatal failure in SetUp keeps the test
        // body from running.
        ASSERT_FALSE(ours_.public_line.empty()) << "minisign -G failed";
        root_ = fs::path(dir_.path()) / "install";
        testing::write_file((root_ / "ostrel-client").string(), "the installed client");
        // The baseline for the sequences in the tests: 19 is below it and must be refused, 21 is
        // above it and may be accepted.
        ASSERT_TRUE(store_release_sequence(root_, 20));
    }

    // Each call writes the message to the same file in dir_, but the signature comes back as text,
    // so an earlier result stays usable after a later call.
    std::string sign(const std::string& manifest, const testing::MinisignKeys& keys = ours_) {
        return testing::minisign_sign(keys, manifest, dir_.path());
    }

    void check(AutoInstall auto_install = AutoInstall::No) {
        run_update_check(state_, down_, root_, auto_install, RepaintHandle(), update_check_limits(),
                         parse_public_key(ours_.public_line));
    }

    // Compares the whole phase, so a Ready phase that is online, or that carries another version,
    // does not count.
    bool offline() const {
        return state_->phase.get() == Phase(phase::Ready{.offline = true, .version = "installed"});
    }

    static inline testing::TempDir* keys_dir_ = nullptr;
    static inline testing::MinisignKeys ours_;
    static inline testing::MinisignKeys theirs_;
    testing::TempDir dir_;
    fs::path root_;
    SharedState state_ = make_loader_state();
    // The update server: nothing listens there.
    std::string down_ = "http://127.0.0.1:" + std::to_string(testing::unused_port());
};

TEST_F(MirrorFallback, a_remembered_mirror_gives_the_manifest_when_the_server_is_down) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    const std::string manifest =
        release_json("21", "2100-01-01T00:00:00Z", {"https://named.example/ostrel"});
    const auto mirror = serving(manifest, sign(manifest));
    // The dead address comes first, so the check has to get past a mirror that does not answer
    // before it reaches the good one.
    remember_mirrors(root_, {dead, mirror->base_url()});

    check();

    EXPECT_EQ(state_->status.get(), "Update available - v2.0.0.");
    EXPECT_EQ(stored_release_sequence(root_), 21U);
    // From now on the mirrors of this manifest are the ones asked.
    EXPECT_EQ(remembered_mirrors(root_), std::vector<std::string>{"https://named.example/ostrel"});
}

// A mirror is no more trusted than the update server: its manifest passes the same checks, and
// one that fails them leaves the launcher offline, as if no mirror had answered.
TEST_F(MirrorFallback, a_mirror_manifest_that_fails_the_checks_is_refused) {
    // Each case breaks one condition and keeps the other two valid, so a refusal can be traced to
    // that condition.
    struct Case {
        const char* name;
        std::string sequence;
        std::string expires;
        bool other_key = false;
    };
    const Case cases[] = {
        {"lower sequence", "19", "2100-01-01T00:00:00Z"},
        {"past its expiry", "21", "2001-02-03T04:05:06Z"},
        {"signed by another key", "21", "2100-01-01T00:00:00Z", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture object, so each needs a fresh state. The root is carried
        // over, and its stored sequence must still be 20 for the next case.
        state_ = make_loader_state();
        const auto named = serving();
        const std::string manifest = release_json(c.sequence, c.expires, {named->base_url()});
        const auto mirror = serving(manifest, sign(manifest, c.other_key ? theirs_ : ours_));
        remember_mirrors(root_, {mirror->base_url()});

        // With automatic install on, a manifest accepted by mistake could go on to downloads,
        // which the request list of the named server would show.
        check(AutoInstall::Yes);

        EXPECT_TRUE(offline()) << state_->status.get();
        EXPECT_FALSE(state_->manifest.get().has_value());
        EXPECT_EQ(stored_release_sequence(root_), 20U);
        EXPECT_TRUE(targets(*named).empty()) << "a mirror of a refused manifest was asked";
        // The record keeps the mirrors of the last manifest that passed.
        EXPECT_EQ(remembered_mirrors(root_), std::vector<std::string>{mirror->base_url()});
    }
}

TEST_F(MirrorFallback, a_signed_release_never_uses_a_mirror_it_does_not_name) {
    const auto named = serving();
    const std::string manifest = release_json("21", "2100-01-01T00:00:00Z", {named->base_url()});
    // This server has the release's files too, so a download wrongly sent to it would succeed;
    // only its request list can reveal the mistake.
    const auto remembered = serving(manifest, sign(manifest));
    remember_mirrors(root_, {remembered->base_url()});

    check(AutoInstall::Yes);
    // One deadline covers both waits below, so together they get 30 seconds, not 30 each.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::holds_alternative<phase::Finished>(state_->phase.get()) &&
           !std::holds_alternative<phase::Failed>(state_->phase.get())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << state_->status.get();
        std::this_thread::sleep_for(5ms);
    }
    // A final phase alone is not taken as the end of the install; the flag must also clear before
    // the files are read.
    while (state_->install_running.load()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(5ms);
    }

    // The first wait also ends on Failed, so success is checked here, with the status text printed
    // otherwise.
    ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
        << state_->status.get();
    EXPECT_EQ(testing::read_file((root_ / "ostrel-client").string()), kClient);
    EXPECT_EQ(testing::read_file((root_ / "assets/a.pak").string()), kAsset);
    // The mirror that gave the manifest but is not named in it served nothing else.
    EXPECT_EQ(targets(*remembered), (std::vector<std::string>{"/downloads/manifest.json",
                                                              "/downloads/manifest.json.minisig"}));
    // Sorted because the order of the two downloads does not matter here. The exact match also
    // shows that each file was asked for once and that this mirror was not asked for a manifest.
    std::vector<std::string> fetched = targets(*named);
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"/downloads/assets/a.pak", "/downloads/client"}));
}

}  // namespace
}  // namespace ostrel
