// `ostrel-publish verify` run as a release manager runs it after an upload: against a published
// directory and against a live server on loopback, with releases damaged the ways uploads go wrong.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "chunk/chunk_index.h"
#include "support/child.h"
#include "support/random_bytes.h"
#include "support/test_server.h"
#include "update/manifest.h"
#include "update/minisign_fixture.h"
#include "update/signature.h"

namespace fs = std::filesystem;
using ostrel::testing::read_file;
using ostrel::testing::run_child;
using ostrel::testing::sha256_hex;
using ostrel::testing::TempDir;
using ostrel::testing::write_file;

namespace {

// Runs the publish tool as a child process and checks its exit code and what it prints. The
// fixture publishes a small release into a temporary directory, and tests verify it by path,
// through a loopback server that reads the same files from disk, or both, so damage done to the
// directory shows either way. Helpers follow the manifest to the pack indexes and from there to
// the packs, so both must be readable when a helper is called. A derived fixture adds a large
// asset with a chunk index and a signature.
const std::string kPublish = OSTREL_BINARY_DIR "/tools/ostrel-publish";

// GoogleTest builds a new fixture object for each test, so a test damages only its own release.
// The members exist before SetUp publishes, which works because the server looks into release_
// only when a request arrives.
class VerifyTool : public ::testing::Test {
  protected:
    // Publishes three files: a client of 6 bytes, a.pak of 3000 equal bytes, and theme.ogg of 5
    // bytes. Later tests rely on these sizes, so a change here also changes their offsets and
    // expected messages.
    void SetUp() override {
        write_file(dir_.path() + "/ostrel-client-1.0.0", "client");
        fs::create_directories(dir_.path() + "/assets/music");
        write_file(dir_.path() + "/assets/a.pak", std::string(3000, 'a'));
        write_file(dir_.path() + "/assets/music/theme.ogg", "theme");
        const auto published =
            run_child(kPublish, {"--version", "1.0.0", "--client",
                                 "linux-x64=" + dir_.path() + "/ostrel-client-1.0.0", "--assets",
                                 dir_.path() + "/assets", "--out", release_.string()});
        ASSERT_EQ(published.exit_code, 0) << published.err;
    }

    // Serves whatever the release directory holds at the moment of each request.
    ostrel::testing::Response serve(const ostrel::testing::Request& request) const {
        // The target begins with a slash, as in /downloads/manifest.json, so the strings are
        // joined as they are. Joining with the / operator of fs::path would drop release_, because
        // the right side is absolute.
        const fs::path file = release_.string() + request.target;
        if (!fs::is_regular_file(file)) return ostrel::testing::with_status(404);
        return ostrel::testing::text(read_file(file.string()));
    }

    ostrel::testing::ChildResult verify(const std::string& source) const {
        return run_child(kPublish, {"verify", source});
    }

    // The pack index the manifest names and the one pack in it, below downloads/.
    std::string pack_index() const {
        const auto manifest =
            ostrel::read_manifest(read_file((release_ / "downloads/manifest.json").string()));
        return manifest && manifest->packs ? *manifest->packs : "";
    }
    std::string zst_pack_index() const {
        const auto manifest =
            ostrel::read_manifest(read_file((release_ / "downloads/manifest.json").string()));
        return manifest && manifest->zst_packs ? *manifest->zst_packs : "";
    }
    // The compressed copy of the one pack: the last name of its line in the index of version 2.
    std::string zst_pack() const {
        const std::string index = read_file((release_ / "downloads" / zst_pack_index()).string());
        // The search text starts with a newline, so only a line that begins with the word pack
        // matches. The first such line is enough, as this release has one pack.
        const std::size_t line = index.find("\npack ");
        if (line == std::string::npos) return "";
        const std::size_t end = index.find('\n', line + 1);
        // Searching backwards from the line's end finds its last space, so 'pack X N M' gives M
        // however many fields come before it.
        const std::size_t name = index.rfind(' ', end) + 1;
        return "packs/" + index.substr(name, end - name);
    }
    std::string pack() const {
        const std::string index = read_file((release_ / "downloads" / pack_index()).string());
        const std::size_t line = index.find("\npack ");
        if (line == std::string::npos) return "";
        // line is the newline in front of pack, so line + 6 is the first character after 'pack '.
        // In 'pack X N' the search passes over X, stops at the next space and takes N up to the
        // line's end.
        const std::size_t name = index.find(' ', line + 6) + 1;
        return "packs/" + index.substr(name, index.find('\n', name) - name);
    }

    // The order of these members matters: release_ is built from dir_, and the server's handler
    // reads release_. Destruction runs backwards, so the server goes first and the temporary
    // directory last.
    TempDir dir_;
    fs::path release_ = fs::path(dir_.path()) / "www";
    ostrel::testing::TestServer server_{[this](const auto& request) { return serve(request); }};
};

TEST_F(VerifyTool, good_release_passes_from_its_directory_and_its_server) {
    for (const std::string& source : {release_.string(), server_.base_url()}) {
        const auto result = verify(source);
        EXPECT_EQ(result.exit_code, 0) << source << "\n" << result.out << result.err;
        EXPECT_EQ(
            result.out,
            "ostrel-publish: v1.0.0: all 3 files served right, 1 compressed form, 8 objects\n");
    }
    std::vector<std::string> fetched;
    for (const auto& request : server_.requests()) fetched.push_back(request.target);
    // The first request stays in place, because the manifest has to be read before the names in it
    // can be fetched. The order of the others is not part of the check, so they are sorted.
    std::sort(fetched.begin() + 1, fetched.end());
    // a.pak compresses, so its compressed form is checked too.
    // Both pack indexes, the raw pack once, and its compressed copy.
    std::vector<std::string> expected{
        "/downloads/assets/a.pak",           "/downloads/assets/a.pak.zst",
        "/downloads/assets/music/theme.ogg", "/downloads/ostrel-client-1.0.0",
        "/downloads/" + pack_index(),        "/downloads/" + pack(),
        "/downloads/" + zst_pack_index(),    "/downloads/" + zst_pack()};
    // ...and every one of them once more by its object: three files, a form, two indexes, two
    // packs.
    for (const auto& entry : fs::recursive_directory_iterator(release_ / "downloads/objects")) {
        if (entry.is_regular_file()) {
            expected.push_back("/" + entry.path().lexically_relative(release_).generic_string());
        }
    }
    // Eight names from the list and eight files found under objects. Without this count, an empty
    // objects directory would quietly shorten the expected list.
    EXPECT_EQ(expected.size(), 16U);
    std::sort(expected.begin(), expected.end());
    expected.insert(expected.begin(), "/downloads/manifest.json");
    EXPECT_EQ(fetched, expected);
}

// Each step writes from the bytes saved here, so damages do not add up and the output can be
// compared exactly. The paths are worked out while everything is intact, since pack() reads the
// index that a later step changes.
TEST_F(VerifyTool, a_damaged_pack_or_pack_index_fails_naming_it) {
    const fs::path downloads = release_ / "downloads";
    const std::string pack_path = (downloads / pack()).string();
    const std::string index_path = (downloads / pack_index()).string();
    const std::string bytes = read_file(pack_path);
    const std::string index = read_file(index_path);

    // The pack holds a.pak (3000 bytes) and then theme.ogg.
    std::string damaged = bytes;
    // a.pak fills offsets 0 to 2999, so 3001 is the second byte of theme.ogg, and its 'h' becomes
    // 'i'. The pack keeps its length, which leaves the digest of that one span to show the damage.
    damaged[3001] ^= 0x01;
    write_file(pack_path, damaged);
    auto result = verify(release_.string());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out,
              pack() + ": the span of assets/music/theme.ogg does not match its SHA-256\n");

    write_file(pack_path, bytes.substr(0, 3002));
    result = verify(server_.base_url());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out,
              pack() + ": 3002 bytes, the index says " + std::to_string(bytes.size()) + "\n");

    write_file(pack_path, bytes);
    write_file(index_path, index + "\n");
    result = verify(release_.string());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out.rfind(pack_index() + ": SHA-256 ", 0), 0U) << result.out;
    write_file(index_path, index);

    // The compressed copy: theme.ogg's frame is its last; its last byte changed.
    const std::string zst_path = (downloads / zst_pack()).string();
    std::string zst = read_file(zst_path);
    // XOR with a nonzero value changes the byte whatever it was, so the damage does not depend on
    // what the compressor wrote.
    zst.back() = static_cast<char>(zst.back() ^ 0x55);
    write_file(zst_path, zst);
    result = verify(release_.string());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out.rfind(zst_pack() + ": the frame of assets/music/theme.ogg does not ", 0),
              0U)
        << result.out;
    // Only the start of the output was compared above, so the newline count is what shows that a
    // single problem was reported.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
}

TEST_F(VerifyTool, each_damage_fails_with_one_line_naming_the_file) {
    const fs::path downloads = release_ / "downloads";
    // The intact copy lies beside the release and not inside it, so remove_all() on the release
    // leaves it alone.
    const std::string original = release_.string() + ".original";
    fs::copy(release_, original, fs::copy_options::recursive);
    struct Case {
        std::string damage;
        std::function<void()> apply;
        std::string served_line;     // what verify prints against the server
        std::string published_line;  // ...and against the directory
    };
    // 1500 + 1 + 1499 bytes make 3000 again, the size in the manifest, so only the digest can show
    // the change.
    const std::string changed = std::string(1500, 'a') + "b" + std::string(1499, 'a');
    const std::string wanted = sha256_hex(std::string(3000, 'a'));
    // Each case gives a line for both sources, since one damage can read differently. For the
    // client grown from 6 to 7 bytes, the directory run names the full size, while the server run
    // says only that there are more than 6. The lambdas hold references to locals that outlive the
    // loop below.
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
        // A pipe would hang the test server's reader, so this one is checked in the directory only.
        {"a named pipe in place of a file",
         [&] {
             fs::remove(downloads / "assets/music/theme.ogg");
             // A failed ASSERT inside a lambda returns from the lambda alone, so the loop would
             // still go on to run verify.
             ASSERT_EQ(::mkfifo((downloads / "assets/music/theme.ogg").c_str(), 0644), 0);
         },
         "", "assets/music/theme.ogg: not a regular file (a named pipe)"},
    };
    for (const Case& c : cases) {
        // Every case starts from the intact copy, so damages do not pile up. The server needs no
        // restart, as serve() reads the files anew.
        fs::remove_all(release_);
        fs::copy(original, release_, fs::copy_options::recursive);
        c.apply();
        for (const auto& [source, line] : {std::pair{server_.base_url(), c.served_line},
                                           std::pair{release_.string(), c.published_line}}) {
            if (line.empty()) continue;
            const auto result = verify(source);
            EXPECT_EQ(result.exit_code, 1) << c.damage << " at " << source;
            EXPECT_EQ(result.out, line + "\n") << c.damage << " at " << source;
        }
    }
}

TEST_F(VerifyTool, unreadable_or_unreachable_manifest_is_a_problem) {
    // The text stops where a value should begin, so it is not valid JSON. With no file names to go
    // on, the manifest's own line is all that verify prints.
    write_file((release_ / "downloads/manifest.json").string(), "{\"version\": ");
    const auto unreadable = verify(release_.string());
    EXPECT_EQ(unreadable.exit_code, 1);
    EXPECT_EQ(unreadable.out, "manifest.json: the launcher cannot read it\n");

    const std::string closed = "http://127.0.0.1:" + std::to_string(ostrel::testing::unused_port());
    const auto unreachable = verify(closed);
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_EQ(unreachable.out.rfind("manifest.json: " + closed + "/downloads/manifest.json: ", 0),
              0U)
        << unreachable.out;
}

// A directory's manifest names files below downloads/ only: a build name that climbs out, or an
// absolute one, is reported without a byte of it being read, like an asset name that does.
TEST_F(VerifyTool, build_names_leaving_the_release_are_refused_unread) {
    const std::string secret = "not for the world";
    write_file(dir_.path() + "/secret.txt", secret);
    const fs::path manifest = release_ / "downloads/manifest.json";
    const std::string published = read_file(manifest.string());
    // From www/downloads, ../../secret.txt climbs to the temporary directory, so both names lead
    // to the same existing file. A missing file would fail for another reason and show nothing
    // about the refusal.
    for (const std::string& name : {std::string("../../secret.txt"), dir_.path() + "/secret.txt"}) {
        // Each round edits the published text, because after the first one the manifest on disk no
        // longer holds the string searched for.
        std::string edited = published;
        const std::string from = "\"file\": \"ostrel-client-1.0.0\"";
        ASSERT_NE(edited.find(from), std::string::npos);
        edited.replace(edited.find(from), from.size(), "\"file\": \"" + name + "\"");
        write_file(manifest.string(), edited);
        const auto result = verify(release_.string());
        EXPECT_EQ(result.exit_code, 1) << name;
        EXPECT_EQ(result.out, name + ": a build name that leaves downloads/, so it is not read\n");
        // A digest mismatch prints the hash of what was read, as the changed-byte case shows, so
        // the secret's hash in the output would mean that the file had been opened and read.
        EXPECT_EQ(result.out.find(sha256_hex(secret)), std::string::npos);
    }
}

// Names come from whoever wrote the manifest: printed as they stand, an escape sequence in one
// would move the cursor, recolour or retitle the release manager's terminal.
TEST_F(VerifyTool, control_characters_from_the_manifest_are_printed_escaped) {
    const fs::path manifest = release_ / "downloads/manifest.json";
    std::string edited = read_file(manifest.string());
    const std::string from = "\"file\": \"a.pak\"";
    ASSERT_NE(edited.find(from), std::string::npos);
    // The doubled backslashes put JSON escapes into the manifest, so the control characters appear
    // only once it is parsed. The name holds ESC, BEL and U+009B, a single-character form of ESC
    // [, and an ordinary é that has to come out unchanged.
    edited.replace(edited.find(from), from.size(),
                   "\"file\": \"a\\u001b]0;owned\\u0007\\u009b2J\\u00e9.pak\"");
    write_file(manifest.string(), edited);
    const auto result = verify(release_.string());
    EXPECT_EQ(result.exit_code, 1);
    // The pack index still names a.pak, which the edited manifest no longer has.
    EXPECT_EQ(result.out,
              "assets/a\\x1b]0;owned\\x07\\u009b2J\u00e9.pak: No such file or directory\n" +
                  pack_index() + ": 'a.pak' is no asset of the release\n" + zst_pack_index() +
                  ": 'a.pak' is no asset of the release\n");
}

// A server that never ends a body the manifest says is 2^62 bytes long: verify gives up at its
// --timeout and says which file it could not finish.
TEST_F(VerifyTool, timeout_bounds_a_run_against_an_endless_file) {
    // 4611686018427387904 is 2^62 written out, the length of the body generated below. The digest
    // only has to look like one, since the run stops before there is a whole body to hash.
    const std::string manifest =
        "{\"version\": \"9\", \"channels\": {\"linux-x64\": {\"file\": \"endless\", \"sha256\": "
        "\"" +
        std::string(64, 'a') + "\", \"size\": 4611686018427387904}}, \"assets\": []}";
    ostrel::testing::Response endless = ostrel::testing::generated(std::uint64_t{1} << 62U);
    endless.chunked = true;
    ostrel::testing::TestServer server(
        ostrel::testing::routes({{"/downloads/manifest.json", ostrel::testing::text(manifest)},
                                 {"/downloads/endless", endless}}));
    const auto result = run_child(kPublish, {"verify", "--timeout", "1", server.base_url()});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.out, "endless: not read to the end within the --timeout of 1 s\n");
    // Exit code 2 marks a command line that the tool rejects, as opposed to 1 for a release with a
    // problem.
    const auto wrong = run_child(kPublish, {"verify", "--timeout", "0", server.base_url()});
    EXPECT_EQ(wrong.exit_code, 2);
}

// The two ways a release manager most often points verify at the wrong thing.
TEST_F(VerifyTool, says_how_to_point_it_at_a_release) {
    // verify adds /downloads itself, so this source leads to /downloads/downloads/manifest.json,
    // which serve() answers with 404. The message then has to carry the hint.
    const auto served = verify(server_.base_url() + "/downloads");
    EXPECT_EQ(served.exit_code, 1);
    EXPECT_NE(served.out.find("status code 404; give the base URL, without /downloads"),
              std::string::npos)
        << served.out;
    const ostrel::testing::MinisignKeys keys =
        ostrel::testing::make_minisign_keys(fs::path(dir_.path()) / "keys");
    ASSERT_FALSE(keys.public_line.empty()) << "minisign -G failed";
    // The base fixture publishes without a signing key, so asking for a signature has to fail a
    // release that otherwise passes.
    const auto keyed =
        run_child(kPublish, {"verify", "--key", keys.public_line, release_.string()});
    EXPECT_EQ(keyed.exit_code, 1);
    EXPECT_NE(keyed.out.find("manifest.json.minisig: the release is not signed, and --key asks "
                             "for a signature"),
              std::string::npos)
        << keyed.out;
}

// A manifest answer longer than any manifest may be, from a server that lies or never ends: diff
// and verify stop reading it at the launcher's own cap, and say so.
TEST(PublishToolManifestCap, diff_and_verify_stop_a_manifest_past_the_cap) {
    struct Case {
        std::string name;
        ostrel::testing::Response answer;
    };
    ostrel::testing::Response endless = ostrel::testing::generated(std::uint64_t{1} << 62U);
    endless.chunked = true;
    const std::vector<Case> cases = {
        {"one byte past the cap", ostrel::testing::generated(ostrel::kMaxManifestBytes + 1)},
        {"an endless body", endless},
    };
    for (const Case& c : cases) {
        ostrel::testing::TestServer server(
            ostrel::testing::routes({{"/downloads/manifest.json", c.answer}}));
        TempDir dir;
        const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
            {"diff", {"diff", server.base_url(), dir.path()}},
            {"verify", {"verify", server.base_url()}},
        };
        for (const auto& [command, args] : commands) {
            SCOPED_TRACE(c.name + ", " + command);
            const auto result = run_child(kPublish, args);
            EXPECT_EQ(result.exit_code, 1) << result.err;
            EXPECT_NE(
                (result.out + result.err).find("manifest.json: larger than any manifest may be"),
                std::string::npos)
                << result.out << result.err;
        }
        for (const ostrel::testing::Served& served : server.served()) {
            // Socket buffers can take in data that the client never reads, so the server may send
            // more than the cap; 16 << 20 allows 16 MiB for that. The bound still tells a stopped
            // download from one that keeps following the body of 2^62 bytes.
            EXPECT_LE(served.body_bytes_sent, ostrel::kMaxManifestBytes + (16U << 20U)) << c.name;
        }
    }
}

// A release with a chunk index and a signature: what verify adds for them.
class VerifyIndexAndSignature : public VerifyTool {
  protected:
    void SetUp() override {
        // big.pak has to exist before the base SetUp publishes the assets. 3 << 20 is 3145728
        // bytes, large enough to get a chunk index, and random bytes do not compress, so the
        // release still has one compressed form.
        write_file(dir_.path() + "/assets/big.pak", ostrel::testing::random_bytes(3U << 20U, 7));
        keys_ = ostrel::testing::make_minisign_keys(fs::path(dir_.path()) / "keys");
        ASSERT_FALSE(keys_.public_line.empty()) << "minisign -G failed";
        // The base fixture publishes unsigned; publish again, signed, over it.
        VerifyTool::SetUp();
        const auto published =
            run_child(kPublish, {"--version", "1.0.0", "--client",
                                 "linux-x64=" + dir_.path() + "/ostrel-client-1.0.0", "--assets",
                                 dir_.path() + "/assets", "--out", release_.string(), "--sign-key",
                                 keys_.secret_file.string()});
        ASSERT_EQ(published.exit_code, 0) << published.err;
        ASSERT_TRUE(fs::exists(downloads() / "assets/big.pak.chunks"));
    }

    fs::path downloads() const { return release_ / "downloads"; }

    ostrel::testing::ChildResult verify_with(const std::string& key, const std::string& source) {
        return run_child(kPublish, {"verify", "--key", key, source});
    }

    // Puts `manifest` in place, signed by the fixture's key as a release manager would by hand.
    void sign_by_hand(const std::string& manifest) {
        write_file((downloads() / "manifest.json").string(), manifest);
        const std::string signature =
            ostrel::testing::minisign_sign(keys_, manifest, fs::path(dir_.path()) / "signing");
        // This ASSERT leaves only the helper, so on failure the caller goes on with the new
        // manifest beside the old signature.
        ASSERT_FALSE(signature.empty()) << "minisign -S failed";
        write_file((downloads() / "manifest.json.minisig").string(), signature);
    }

    // Replaces the first occurrence of `from` in the manifest and signs the result.
    void edit_manifest(const std::string& from, const std::string& to) {
        // Signing again makes the signature fit the edited text, so verify gets past it and
        // reports the edit itself. Without that, each edit would end as a signature error.
        std::string manifest = read_file((downloads() / "manifest.json").string());
        const std::size_t at = manifest.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        manifest.replace(at, from.size(), to);
        sign_by_hand(manifest);
    }

    ostrel::testing::MinisignKeys keys_;
};

TEST_F(VerifyIndexAndSignature, good_release_passes_with_its_index_and_key) {
    const std::string key_id =
        ostrel::key_id_text(ostrel::parse_public_key(keys_.public_line)->key_id);
    // Two sources and two ways of giving the key, as a file or as the key line, make four runs
    // with the same output. The 10 objects are the base release's 8, big.pak and its chunk index.
    for (const std::string& source : {release_.string(), server_.base_url()}) {
        for (const std::string& key : {keys_.public_file.string(), keys_.public_line}) {
            const auto result = verify_with(key, source);
            EXPECT_EQ(result.exit_code, 0) << source << "\n" << result.out << result.err;
            EXPECT_EQ(result.out,
                      "ostrel-publish: v1.0.0: all 4 files served right, 1 chunk "
                      "index, 1 compressed form, 10 objects, signed by key " +
                          key_id + "\n");
        }
    }
    const auto bad_key =
        run_child(kPublish, {"verify", "--key", "RWQnot-a-key", release_.string()});
    EXPECT_EQ(bad_key.exit_code, 2);
    EXPECT_NE(bad_key.err.find("is not a minisign public key"), std::string::npos) << bad_key.err;
}

TEST_F(VerifyIndexAndSignature, each_damage_of_index_or_signature_fails_with_its_line) {
    const std::string original = release_.string() + ".original";
    fs::copy(release_, original, fs::copy_options::recursive);
    const fs::path index = downloads() / "assets/big.pak.chunks";
    const std::string index_bytes = read_file(index.string());
    const auto parsed = ostrel::chunk::read_chunk_index(
        std::as_bytes(std::span(index_bytes.data(), index_bytes.size())));
    ASSERT_TRUE(parsed && parsed->chunks.size() > 2);
    // Chunks lie end to end from offset 0, so the second begins at the length of the first.
    const std::uint64_t second_at = parsed->chunks[0].length;
    const std::string changed_index = index_bytes.substr(0, index_bytes.size() - 1) + "\x01";

    const ostrel::testing::MinisignKeys other =
        ostrel::testing::make_minisign_keys(fs::path(dir_.path()) / "other");
    ASSERT_FALSE(other.public_line.empty());

    struct Case {
        std::string damage;
        std::function<void()> apply;
        std::string key;  // the public key file verify is given
        std::vector<std::string> lines;
    };
    const std::string key = keys_.public_file.string();
    // Cases that edit the manifest sign it again unless the signature is what they test, so even
    // the escaping index name is refused under a valid signature. The case with another key
    // changes no file and hands verify the wrong public key instead.
    const std::vector<Case> cases = {
        {"the index missing",
         [&] { fs::remove(index); },
         key,
         {"assets/big.pak.chunks: {missing}"}},
        {"a changed byte of the index",
         [&] { write_file(index.string(), changed_index); },
         key,
         {"assets/big.pak.chunks: SHA-256 " + sha256_hex(changed_index) + ", the manifest says " +
          sha256_hex(index_bytes)}},
        // The index matches its digest in the manifest, but lists a wrong digest for a chunk:
        // a launcher would fetch that range, find it wrong and download the whole file.
        {"an index that lies about a chunk",
         [&] {
             std::string lying = index_bytes;
             // The offset passes the header, the whole first record and 4 bytes of the second, and
             // one bit is flipped there. The expected line still gives the second chunk its true
             // length, so the byte belongs to the digest. Reports count chunks from 1, hence chunk
             // 2.
             lying[ostrel::chunk::kIndexHeaderBytes + ostrel::chunk::kIndexRecordBytes + 4] ^= 1;
             write_file(index.string(), lying);
             // Without the new digest in the manifest, verify would report the index file itself,
             // as in the case before, and not the chunk.
             edit_manifest(sha256_hex(index_bytes), sha256_hex(lying));
         },
         key,
         {"assets/big.pak.chunks: chunk 2 (" + std::to_string(parsed->chunks[1].length) +
          " bytes at " + std::to_string(second_at) + ") does not match assets/big.pak"}},
        {"a chunk index name that escapes",
         [&] { edit_manifest("\"big.pak.chunks\"", "\"../big.pak.chunks\""); },
         key,
         {"assets/big.pak: the launcher refuses its chunk index name '../big.pak.chunks'"}},
        {"no signature",
         [&] { fs::remove(downloads() / "manifest.json.minisig"); },
         key,
         {"manifest.json.minisig: the release is not signed, and --key asks for a signature"}},
        {"a signature by another key",
         [] {},
         other.public_file.string(),
         {"manifest.json.minisig: the release is not signed by its publisher (made with another "
          "key)"}},
        {"a manifest changed after signing",
         [&] {
             std::string manifest = read_file((downloads() / "manifest.json").string());
             // Written without signing again, unlike edit_manifest(). A newline at the end leaves
             // the JSON's meaning as it was, so only the signature can object.
             write_file((downloads() / "manifest.json").string(), manifest + "\n");
         },
         key,
         {"manifest.json.minisig: the release is not signed by its publisher (made over other "
          "bytes than manifest.json)"}},
        {"an expired release",
         [&] {
             edit_manifest("\"sequence\"", "\"expires\": \"2020-01-01T00:00:00Z\", \"sequence\"");
         },
         key,
         {"manifest.json: the release has expired"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(release_);
        fs::copy(original, release_, fs::copy_options::recursive);
        c.apply();
        for (const std::string& source : {server_.base_url(), release_.string()}) {
            std::string expected;
            // The line is copied because the placeholder is replaced in it, and the next source
            // needs c.lines unchanged.
            for (std::string line : c.lines) {
                const std::size_t missing = line.find("{missing}");
                if (missing != std::string::npos) {
                    const std::string name = line.substr(0, line.find(':'));
                    // 9 is the length of {missing}. For the server the line becomes the file's
                    // name, its full URL and status code 404; for the directory it is the system's
                    // text for a missing file.
                    line.replace(missing, 9,
                                 source == release_.string() ? "No such file or directory"
                                                             : server_.base_url() + "/downloads/" +
                                                                   name + ": status code 404");
                }
                expected += line + "\n";
            }
            const auto result = verify_with(c.key, source);
            EXPECT_EQ(result.exit_code, 1) << c.damage << " at " << source;
            EXPECT_EQ(result.out, expected) << c.damage << " at " << source;
        }
    }
}

}  // namespace
