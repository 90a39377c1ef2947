// The update check of a launcher with a release key, against a real server on loopback serving
// manifests and signatures made by the real minisign tool.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "install/check_and_install.h"
#include "settings/settings.h"
#include "support/test_server.h"
#include "update/minisign_fixture.h"
#include "update/release_sequence.h"
#include "update/signature.h"

namespace fs = std::filesystem;

namespace ostrel {
namespace {

using testing::Request;
using testing::Response;
using testing::text;

// The signature is served under the manifest's own path plus ".minisig". Together these two are
// the only targets a refused release may cause a request for, which expect_refused relies on.
const std::string kManifestPath = "/downloads/manifest.json";
const std::string kSignaturePath = "/downloads/manifest.json.minisig";
const std::string kInstalledClient = "the installed client";
const std::string kNotSigned = "the release is not signed by its publisher";

// The same reason text appears here when a client is installed and inside phase::Failed when none
// is, so one constant such as kNotSigned serves both kinds of expectation.
std::string offline(const std::string& reason) {
    return "Offline (" + reason + ") - playing installed version.";
}

// The defaults describe an acceptable release: sequence 20 and an expiry far ahead. Both fields
// are text, so an empty string can leave the field out of the manifest altogether.
struct Release {
    std::string version = "2.0.0";
    std::string client = "client build 2.0.0";
    std::string asset = "asset content";
    std::string sequence = "20";
    std::string expires = "2100-01-01T00:00:00Z";

    // Builds the manifest by joining text, with sequence as a bare number and expires as a quoted
    // string. The result depends on the fields alone, so a test may call this once to sign and
    // again to serve and still get identical bytes, which a signature over those bytes requires.
    std::string json() const {
        std::string body = R"({"version":")" + version + R"(",)";
        if (!sequence.empty()) body += R"("sequence":)" + sequence + ",";
        if (!expires.empty()) body += R"("expires":")" + expires + R"(",)";
        return body + R"("channels":{"linux-x64":{"file":"client","sha256":")" +
               testing::sha256_hex(client) + R"(","size":)" + std::to_string(client.size()) +
               R"(}},"assets":[{"file":"a.pak","sha256":")" + testing::sha256_hex(asset) +
               R"(","size":)" + std::to_string(asset.size()) + "}]}\n";
    }
};

class SignedRelease : public ::testing::Test {
  protected:
    // The key pairs are made once for the suite and shared by its tests through static members.
    // The directory is held by pointer so that TearDownTestSuite decides when it goes, after the
    // last test has signed with the keys in it.
    static void SetUpTestSuite() {
        keys_dir_ = new testing::TempDir();
        ours_ = testing::make_minisign_keys(fs::path(keys_dir_->path()) / "ours");
        theirs_ = testing::make_minisign_keys(fs::path(keys_dir_->path()) / "theirs");
    }
    static void TearDownTestSuite() {
        delete keys_dir_;
        keys_dir_ = nullptr;
    }

    // A fatal failure here keeps the test body from running, so a failed key generation is
    // reported as such and not as a refused signature. The client written has content that no
    // Release here publishes, so an accepted release shows up as an update and not as "Ready.".
    void SetUp() override {
        ASSERT_FALSE(ours_.public_line.empty()) << "minisign -G failed";
        ASSERT_FALSE(theirs_.public_line.empty()) << "minisign -G failed";
        root_ = fs::path(dir_.path()) / "install";
        testing::write_file((root_ / "ostrel-client").string(), kInstalledClient);
    }

    std::string sign(const std::string& manifest, const testing::MinisignKeys& keys = ours_) {
        const std::string signature = testing::minisign_sign(keys, manifest, dir_.path());
        EXPECT_FALSE(signature.empty()) << "minisign -S failed";
        return signature;
    }

    // Each call puts a new server in place, so requested() covers only what came in since the last
    // serve(). With no signature given, its path gets no route at all, which differs from serving
    // an empty one.
    void serve(const std::string& manifest, const std::optional<std::string>& signature) {
        std::map<std::string, Response> routes{{kManifestPath, text(manifest)}};
        if (signature) routes[kSignaturePath] = text(*signature);
        server_ = std::make_unique<testing::TestServer>(testing::routes(std::move(routes)));
    }

    // Releases that are offered are not installed here (the install worker has tests of its own);
    // refused ones are checked with automatic install on, which they must never reach.
    void check(const std::optional<PublicKey>& key, AutoInstall auto_install = AutoInstall::No) {
        run_update_check(state_, server_->base_url(), root_, auto_install, RepaintHandle(),
                         update_check_limits(), key);
    }
    void check(AutoInstall auto_install = AutoInstall::No) {
        check(parse_public_key(ours_.public_line), auto_install);
    }

    std::vector<std::string> requested() const {
        std::vector<std::string> targets;
        for (const Request& request : server_->requests()) targets.push_back(request.target);
        return targets;
    }

    // Refused: the installed client is offered offline, nothing of the release is kept or
    // fetched, and no install started.
    void expect_refused(const std::string& reason) const {
        EXPECT_EQ(state_->status.get(), offline(reason));
        EXPECT_EQ(state_->phase.get(),
                  Phase(phase::Ready{.offline = true, .version = "installed"}));
        // This holds only if state_ has not seen an accepted release before, because a failed
        // check leaves an earlier manifest in place. Tests that loop over cases therefore make a
        // new state for each.
        EXPECT_FALSE(state_->manifest.get().has_value());
        for (const std::string& target : requested()) {
            EXPECT_TRUE(target == kManifestPath || target == kSignaturePath) << target;
        }
        EXPECT_EQ(testing::read_file((root_ / "ostrel-client").string()), kInstalledClient);
    }

    static inline testing::TempDir* keys_dir_ = nullptr;
    static inline testing::MinisignKeys ours_;
    static inline testing::MinisignKeys theirs_;
    testing::TempDir dir_;
    fs::path root_;
    SharedState state_ = make_loader_state();
    std::unique_ptr<testing::TestServer> server_;
};

TEST_F(SignedRelease, release_signed_by_minisign_is_offered_and_its_sequence_recorded) {
    const Release release;
    serve(release.json(), sign(release.json()));
    check();
    EXPECT_EQ(state_->status.get(), "Update available - v2.0.0.");
    EXPECT_EQ(state_->manifest.get(), read_manifest(release.json()));
    // The sequence is recorded by the check itself: automatic install is off here, and nothing was
    // installed.
    EXPECT_EQ(stored_release_sequence(root_), 20U);
    EXPECT_EQ(requested(), (std::vector<std::string>{kManifestPath, kSignaturePath}));
}

TEST_F(SignedRelease, unsigned_or_altered_releases_are_refused_and_the_installed_client_stays) {
    const Release release;
    const std::string manifest = release.json();
    const std::string good = sign(manifest);
    std::string changed_byte = manifest;
    // The first "2.0.0" in the text is the version value, which becomes "9.0.0". The manifest
    // stays valid JSON, so only the signature can give the change away.
    changed_byte[changed_byte.find("2.0.0")] = '9';
    // The client's digest replaced by the asset's: the server would hand out the asset as client.
    std::string swapped = manifest;
    const std::string client_digest = testing::sha256_hex(release.client);
    swapped.replace(swapped.find(client_digest), client_digest.size(),
                    testing::sha256_hex(release.asset));
    std::string forged_comment = good;
    // The search begins with a line feed because "untrusted comment: " on the first line also
    // contains "trusted comment: ". From the character after that line feed, the next '\n' is the
    // end of the trusted comment, and the text goes in just before it.
    forged_comment.insert(forged_comment.find('\n', forged_comment.find("\ntrusted comment: ") + 1),
                          " (rebuilt)");

    struct Case {
        const char* name;
        std::string manifest;
        std::optional<std::string> signature;
        std::size_t requests;  // a signature that may belong to a newer publish is fetched twice
    };
    // Four requests are manifest, signature, manifest, signature: a mismatch or a missing
    // signature could come from a publish in progress. Two mean that the first pair settled it,
    // because the signature has the wrong key, is malformed or has an altered comment.
    const Case cases[] = {
        {"one changed byte", changed_byte, good, 4},
        {"client digest swapped", swapped, good, 4},
        {"no signature", manifest, std::nullopt, 4},
        {"signed by another key", manifest, sign(manifest, theirs_), 2},
        {"truncated signature", manifest, good.substr(0, good.size() - 30), 2},
        {"changed trusted comment", manifest, forged_comment, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a new state, a check that wrote nothing would pass on the verdict left by the
        // case before it.
        state_ = make_loader_state();
        serve(c.manifest, c.signature);
        check(AutoInstall::Yes);
        expect_refused(kNotSigned);
        EXPECT_EQ(requested().size(), c.requests);
        // The sequence 20 in these manifests was never verified, so it must not become the record
        // that later releases are measured against.
        EXPECT_FALSE(stored_release_sequence(root_).has_value());
    }
}

TEST_F(SignedRelease, without_an_installed_client_an_unsigned_release_cannot_be_reached) {
    fs::remove(root_ / "ostrel-client");
    serve(Release().json(), std::nullopt);
    check(AutoInstall::Yes);
    EXPECT_EQ(state_->status.get(), "Can't reach " + std::string(arcade_host()) + ".");
    EXPECT_EQ(state_->phase.get(), Phase(phase::Failed{kNotSigned}));
}

TEST_F(SignedRelease, older_and_expired_releases_are_refused_though_signed) {
    struct Case {
        const char* name;
        std::string sequence;
        std::string expires;
        std::string reason;
    };
    const Case cases[] = {
        {"lower sequence", "19", "", "this release is older than the installed one"},
        {"no sequence", "", "", "this release is older than the installed one"},
        {"expired", "21", "2001-02-03T04:05:06Z", "the release has expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from record 20. The first two leave out the expiry so that the
        // sequence alone decides, and a missing sequence counts as older. The last has 21, which
        // would pass, so only its expiry can refuse it, and the record must then stay 20 and not
        // become 21.
        ASSERT_TRUE(store_release_sequence(root_, 20));
        state_ = make_loader_state();
        Release release;
        release.sequence = c.sequence;
        release.expires = c.expires;
        serve(release.json(), sign(release.json()));
        check(AutoInstall::Yes);
        expect_refused(c.reason);
        EXPECT_EQ(stored_release_sequence(root_), 20U);
    }
}

TEST_F(SignedRelease, equal_sequence_is_accepted_and_a_higher_one_replaces_the_record) {
    ASSERT_TRUE(store_release_sequence(root_, 20));
    // The first round compares 20 with a record of 20 and must pass; the second compares 35 with
    // 20 and must leave 35 behind.
    for (const std::string sequence : {"20", "35"}) {
        Release release;
        release.sequence = sequence;
        serve(release.json(), sign(release.json()));
        check();
        EXPECT_EQ(state_->status.get(), "Update available - v2.0.0.") << sequence;
        EXPECT_EQ(stored_release_sequence(root_), std::stoull(sequence));
    }
}

TEST_F(SignedRelease, manifest_and_signature_from_two_publishes_are_fetched_again) {
    Release old_release;
    old_release.version = "1.0.0";
    const Release new_release;
    const std::string new_manifest = new_release.json();
    const std::string new_signature = sign(new_manifest);
    // The publisher put the new signature in place between the two requests of the check.
    std::atomic<int> manifests_served{0};
    // The first manifest request gets version 1.0.0 and later ones get 2.0.0, while the signature
    // fits only 2.0.0. The first pair therefore fails and the second verifies. The counter is
    // atomic because the handler runs while the test thread is busy inside check().
    server_ = std::make_unique<testing::TestServer>([&](const Request& request) -> Response {
        if (request.target == kSignaturePath) return text(new_signature);
        if (request.target != kManifestPath) return testing::with_status(404);
        return text(manifests_served++ == 0 ? old_release.json() : new_manifest);
    });
    check();
    EXPECT_EQ(state_->status.get(), "Update available - v2.0.0.");
    EXPECT_EQ(requested(), (std::vector<std::string>{kManifestPath, kSignaturePath, kManifestPath,
                                                     kSignaturePath}));
}

TEST_F(SignedRelease, without_a_key_no_signature_is_fetched_and_sequence_and_expiry_are_ignored) {
    ASSERT_TRUE(store_release_sequence(root_, 20));
    Release release;
    // With a key, either value would be enough for a refusal: 3 is below the recorded 20, and the
    // expiry has passed. Without one the release is offered, and the record must stay 20 and not
    // drop to 3.
    release.sequence = "3";
    release.expires = "2001-02-03T04:05:06Z";
    serve(release.json(), std::nullopt);
    check(std::nullopt);
    EXPECT_EQ(state_->status.get(), "Update available - v2.0.0.");
    EXPECT_EQ(requested(), std::vector<std::string>{kManifestPath});
    EXPECT_EQ(stored_release_sequence(root_), 20U);
}

}  // namespace
}  // namespace ostrel
