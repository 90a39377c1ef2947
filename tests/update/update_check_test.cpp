// The update check against a real HTTP(S) server on loopback and a real install tree on disk.

#include "install/check_and_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "compress/zstd_frames.h"
#include "hash/verified_cache.h"
#include "install/leftovers.h"
#include "install/scratch.h"
#include "log/run_log.h"
#include "settings/settings.h"
#include "support/env.h"
#include "support/proc_io.h"
#include "support/test_server.h"
#include "update/release_sequence.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ostrel {

namespace phase {
// Readable failure messages for the phases a check leaves.
void PrintTo(const Failed& p, std::ostream* out) {
    *out << "Failed(" << p.message << ")";
}
// GoogleTest finds these overloads by argument-dependent lookup when it prints the value held in a
// Phase, so they have to stand in namespace phase beside the types they print.
void PrintTo(const Ready& p, std::ostream* out) {
    *out << "Ready(" << (p.offline ? "offline, " : "online, ") << p.version << ")";
}
void PrintTo(const ReadyToInstall& p, std::ostream* out) {
    *out << "ReadyToInstall(" << p.version << ", " << p.download_size_mib << ")";
}
void PrintTo(const UpdateAvailable& p, std::ostream* out) {
    *out << "UpdateAvailable(" << p.version << ", " << p.download_size_mib << ")";
}
void PrintTo(const Finished& p, std::ostream* out) {
    *out << "Finished(" << p.seconds << ")";
}
}  // namespace phase

namespace {

using testing::redirect_to;
using testing::Response;
using testing::TestServer;
using testing::text;
using testing::with_status;

const std::string kManifestPath = "/downloads/manifest.json";
const std::string kChecking = "Checking for updates\u2026";

std::string host() {
    return std::string(arcade_host());
}
std::string unreadable() {
    return "the update server sent something unreadable";
}
// The run log of this test program, opened once; each test reads what it gained.
const fs::path& run_log() {
    // The static local opens the log on the first call and never again, whichever test comes
    // first. Later calls only return the path.
    static const fs::path path = [] {
        fs::path log = fs::path(OSTREL_BINARY_DIR) / "update_tests-run.log";
        runlog::open(log);
        return log;
    }();
    return path;
}
// Flushing first keeps lines still queued from earlier work out of what a later log_since()
// returns. A log that does not exist yet counts as 0 bytes; the error_code overload is what keeps
// that from throwing.
std::uintmax_t log_size() {
    runlog::flush(5s);
    std::error_code missing;
    const std::uintmax_t size = fs::file_size(run_log(), missing);
    return missing ? 0 : size;
}
std::string log_since(std::uintmax_t start) {
    runlog::flush(5s);
    const std::string text = testing::read_file(run_log().string());
    // The start is clamped to the length because substr throws when it lies beyond the end. With
    // 100 bytes in the log and a start of 120, the result is an empty string.
    return text.substr(std::min<std::size_t>(start, text.size()));
}

// Gives the status expected when the check fails but a client is installed. Without a client the
// same reason is expected in phase::Failed instead.
std::string offline(const std::string& reason) {
    return "Offline (" + reason + ") - playing installed version.";
}

struct File {
    std::string name;
    std::string content;
};

// What the server publishes; its manifest carries the real digests of the contents.
struct Release {
    std::string version = "2.3.0";
    std::string client = "client build 2.3.0";
    std::vector<File> assets;
    bool upper_case_digests = false;
    // When false, the channels object stays empty: the manifest is still well formed but names no
    // client for linux-x64, and size_mib() leaves the client out as well.
    bool has_build = true;

    std::string digest(const std::string& content) const {
        const std::string hex = testing::sha256_hex(content);
        return upper_case_digests ? to_upper(hex) : hex;
    }
    static std::string to_upper(std::string text) {
        // The cast to unsigned char matters because toupper has undefined behaviour for negative
        // values, which a plain char can hold.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    // Clients and assets share this object shape. The name goes in without JSON escaping, so a
    // test must not use names containing quotes or backslashes.
    static std::string channel(const std::string& file, const std::string& sha, std::size_t size) {
        return R"({"file":")" + file + R"(","sha256":")" + sha + R"(","size":)" +
               std::to_string(size) + "}";
    }
    // The client's file name includes the version, as in "client-2.3.0", and routes() has to serve
    // it under the same name. The digests are computed from the contents on each call, so changing
    // a content after serving makes the served manifest disagree with the Release.
    std::string json() const {
        std::string body = R"({"version":")" + version + R"(","channels":{)";
        if (has_build) {
            body += R"("linux-x64":)" + channel("client-" + version, digest(client), client.size());
        }
        body += R"(},"assets":[)";
        for (std::size_t i = 0; i < assets.size(); ++i) {
            if (i > 0) body += ",";
            body += channel(assets[i].name, digest(assets[i].content), assets[i].content.size());
        }
        return body + "]}";
    }
    // Adds up bytes as an integer and scales once by 2^-20, so the result can be compared for
    // equality with the phase's float. A client of 18 bytes with assets of 3000 and 1 gives 3019
    // bytes, about 0.0029 MiB. Files already installed make no difference.
    float size_mib() const {
        std::uint64_t total = has_build ? client.size() : 0;
        for (const File& asset : assets) total += asset.content.size();
        return static_cast<float>(total) * 0x1p-20F;
    }
    // The manifest and every file it names, where the install worker fetches them.
    std::map<std::string, Response> routes() const {
        // The client sits directly under /downloads/ and the assets under /downloads/assets/. The
        // table is returned by value, so a test can swap single entries, such as the manifest's,
        // before serving it.
        std::map<std::string, Response> table;
        table[kManifestPath] = text(json());
        table["/downloads/client-" + version] = text(client);
        for (const File& asset : assets)
            table["/downloads/assets/" + asset.name] = text(asset.content);
        return table;
    }
};

// Counts repaint requests and keeps what the window would have drawn at each of them.
class RecordingRepainter final : public Repainter {
  public:
    struct Frame {
        std::string status;
        Phase phase;
    };
    explicit RecordingRepainter(std::weak_ptr<LoaderState> state) : state_(std::move(state)) {}
    void request_repaint() noexcept override {
        // The repainter holds the state weakly, so it does not prolong its life. A request that
        // comes after the state is gone records nothing.
        const SharedState state = state_.lock();
        if (!state) return;
        // Checks and installs may ask for a repaint from their own threads while the test reads
        // the frames, so both sides take the mutex, and frames() hands out a copy.
        std::lock_guard lock(mutex_);
        frames_.push_back({state->status.get(), state->phase.get()});
    }
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

  private:
    std::weak_ptr<LoaderState> state_;
    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
};

struct Outcome {
    std::string status;
    Phase phase;
    float progress = 0.0F;
    std::optional<Manifest> manifest;
    std::vector<RecordingRepainter::Frame> frames;
};

// Bytes this process read while `run` ran.
template <typename Run>
std::uint64_t read_while(Run run) {
    // The count covers the whole process, the test server's threads included, so callers compare
    // it with bounds well apart from each other and not with an exact number.
    const std::uint64_t before = testing::bytes_read_so_far();
    run();
    return testing::bytes_read_so_far() - before;
}

// The phase a run finds; a check must never write Checking or any other phase before its verdict.
const Phase kBefore = phase::Failed{"phase before the check"};

class UpdateCheck : public ::testing::Test {
  protected:
    // The starting phase and status are values that no check produces. A test can thus tell "not
    // written yet" from a verdict, and see that the first repaint still shows the old phase.
    void SetUp() override {
        root_ = fs::path(dir_.path()) / "install";
        fs::create_directories(root_);
        state_->set_phase(kBefore);
        state_->set_status("status before the check");
    }

    // The base URL has to be taken again for each new server, as the new one has an address of its
    // own. Tests that make a server themselves, or want none listening, set base_url_ directly.
    void serve(std::map<std::string, Response> routes) {
        server_ = std::make_unique<TestServer>(testing::routes(std::move(routes)));
        base_url_ = server_->base_url();
    }
    void serve_manifest(Response response) { serve({{kManifestPath, std::move(response)}}); }
    void serve(const Release& release) { serve(release.routes()); }

    void install_client(const std::string& content) {
        testing::write_file((root_ / "ostrel-client").string(), content);
    }
    void install_asset(const std::string& name, const std::string& content) {
        testing::write_file((root_ / "assets" / name).string(), content);
    }
    // Puts the files where the check looks for them. The client is called "ostrel-client" on disk
    // whatever file name the manifest gives it, while assets keep their manifest names under
    // assets/.
    void install(const Release& release) {
        install_client(release.client);
        for (const File& asset : release.assets) install_asset(asset.name, asset.content);
    }

    Outcome check(AutoInstall auto_install = AutoInstall::No,
                  const net::Limits& limits = update_check_limits()) {
        // Runs the check on the calling thread, so the verdict can be read as soon as this
        // returns. An install started by AutoInstall::Yes may still be running then, and tests
        // wait for that with wait_for_phase().
        run_update_check(state_, base_url_, root_, auto_install, repaint_handle(), limits);
        return outcome();
    }

    Outcome outcome() const {
        return {state_->status.get(), state_->phase.get(), state_->progress.get(),
                state_->manifest.get(), repainter_->frames()};
    }

    RepaintHandle repaint_handle() const { return RepaintHandle(repainter_); }

    // Waits until the phase satisfies `done`, for the runs that happen on other threads.
    template <typename Predicate>
    bool wait_for_phase(Predicate done, std::chrono::seconds limit = 60s) const {
        // Polls every 10 ms, so a phase that lasts less than that can be missed; predicates should
        // ask for phases that stay. Running out of time returns false and does not fail the test,
        // which lets a caller release a stuck thread before asserting.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(state_->phase.get())) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testing::TempDir dir_;
    fs::path root_;
    SharedState state_ = make_loader_state();
    // Built from state_, so it has to be declared after it: members are initialised in the order
    // of their declaration.
    std::shared_ptr<RecordingRepainter> repainter_ = std::make_shared<RecordingRepainter>(state_);
    std::unique_ptr<TestServer> server_;
    std::string base_url_;
};

// Step 1 shows "Checking…" with the phase untouched; step 11 shows the verdict; nothing between.
void expect_two_repaints_around_the_verdict(const Outcome& outcome) {
    // The frames pile up over the whole test, so this fits only after the first check of a test.
    // The assertion is fatal because the lines below index both frames.
    ASSERT_EQ(outcome.frames.size(), 2U);
    EXPECT_EQ(outcome.frames[0].status, kChecking);
    EXPECT_EQ(outcome.frames[0].phase, kBefore);
    EXPECT_EQ(outcome.frames[1].status, outcome.status);
    EXPECT_EQ(outcome.frames[1].phase, outcome.phase);
}

// ---- the decision table --------------------------------------------------------------------

TEST_F(UpdateCheck, client_and_every_asset_matching_is_ready) {
    Release release;
    release.assets = {{"levels.pak", "levels"}, {"music/theme.ogg", "theme"}};
    serve(release);
    install(release);

    const Outcome outcome = check();
    EXPECT_EQ(outcome.status, "Ready.");
    EXPECT_EQ(outcome.phase, Phase(phase::Ready{.offline = false, .version = "2.3.0"}));
    EXPECT_EQ(outcome.progress, 1.0F);
    EXPECT_EQ(outcome.manifest, read_manifest(release.json()));
    expect_two_repaints_around_the_verdict(outcome);
    // With everything in place, the manifest is the only thing fetched.
    EXPECT_EQ(server_->requests().size(), 1U);
    EXPECT_EQ(server_->requests()[0].target, kManifestPath);
}

TEST_F(UpdateCheck, mismatch_without_client_offers_an_install_of_the_whole_release) {
    Release release;
    release.assets = {{"levels.pak", std::string(3000, 'l')}, {"a/b.bin", "b"}};
    serve(release);
    // Every asset already in place does not shrink the size offered.
    for (const File& asset : release.assets) install_asset(asset.name, asset.content);

    const Outcome outcome = check();
    EXPECT_EQ(outcome.status, "Ostrel v2.3.0 - ready to install.");
    EXPECT_EQ(outcome.phase, Phase(phase::ReadyToInstall{.version = "2.3.0",
                                                         .download_size_mib = release.size_mib()}));
    EXPECT_EQ(outcome.progress, -1.0F);
    EXPECT_EQ(outcome.manifest, read_manifest(release.json()));
    expect_two_repaints_around_the_verdict(outcome);
}

TEST_F(UpdateCheck, mismatch_with_a_client_offers_an_update) {
    Release release;
    serve(release);
    // This content has the same 18 bytes in length as the published client, so the size alone
    // cannot tell them apart and the digest has to.
    install_client("client build 2.2.9");

    const Outcome outcome = check();
    EXPECT_EQ(outcome.status, "Update available - v2.3.0.");
    EXPECT_EQ(outcome.phase, Phase(phase::UpdateAvailable{
                                 .version = "2.3.0", .download_size_mib = release.size_mib()}));
    EXPECT_EQ(outcome.progress, -1.0F);
    expect_two_repaints_around_the_verdict(outcome);
}

TEST_F(UpdateCheck, no_build_for_this_platform_fails_even_with_a_client_installed) {
    Release release;
    release.has_build = false;
    serve(release);
    // The client on disk is the one the Release holds, but the manifest gives no digest to compare
    // it with. A missing build therefore decides the verdict before any installed file does.
    install(release);

    const Outcome outcome = check();
    EXPECT_EQ(outcome.status, "No build published for this platform.");
    EXPECT_EQ(outcome.phase, Phase(phase::Failed{"no build for this platform"}));
    EXPECT_EQ(outcome.progress, -1.0F);
    // Stored all the same, for the summary the window shows.
    EXPECT_EQ(outcome.manifest, read_manifest(release.json()));
    expect_two_repaints_around_the_verdict(outcome);
}

TEST_F(UpdateCheck, server_that_cannot_be_reached_falls_back_to_the_installed_client) {
    // Nothing listens on this port, so the connection itself fails and no HTTP status is ever
    // involved.
    base_url_ = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    install_client("anything");

    const Outcome outcome = check();
    // The URL and curl's own words go to the run log; the player reads what happened.
    EXPECT_EQ(outcome.status, "Offline (server can't be reached) - playing installed version.");
    EXPECT_EQ(outcome.phase, Phase(phase::Ready{.offline = true, .version = "installed"}));
    EXPECT_EQ(outcome.progress, 1.0F);
    EXPECT_EQ(outcome.manifest, std::nullopt);
    expect_two_repaints_around_the_verdict(outcome);
}

TEST_F(UpdateCheck, server_that_cannot_be_reached_without_client_cannot_reach_the_arcade) {
    base_url_ = "http://127.0.0.1:" + std::to_string(testing::unused_port());

    const Outcome outcome = check();
    EXPECT_EQ(outcome.status, "Can't reach " + host() + ".");
    const auto* failed = std::get_if<phase::Failed>(&outcome.phase);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, "server can't be reached");
    EXPECT_EQ(outcome.progress, -1.0F);
    expect_two_repaints_around_the_verdict(outcome);
}

TEST_F(UpdateCheck, not_found_is_worded_from_the_status_failure) {
    serve_manifest(with_status(404));
    const std::string reason = "server answered 404";

    const Outcome without_client = check();
    EXPECT_EQ(without_client.status, "Can't reach " + host() + ".");
    EXPECT_EQ(without_client.phase, Phase(phase::Failed{reason}));
    EXPECT_EQ(without_client.progress, -1.0F);

    // The server still answers 404. Only the client now on disk turns the same reason from a
    // failure into an offline start.
    install_client("anything");
    const Outcome with_client = check();
    EXPECT_EQ(with_client.status, offline(reason));
    EXPECT_EQ(with_client.phase, Phase(phase::Ready{.offline = true, .version = "installed"}));
    EXPECT_EQ(with_client.progress, 1.0F);
}

TEST_F(UpdateCheck, unreadable_bodies_fall_back_with_one_reason) {
    Response truncated = text(Release().json());
    // The headers and half of the body arrive before the connection closes. That puts the case
    // with the unreadable answers and not with a server that can't be reached.
    truncated.close_after_bytes = truncated.body.size() / 2;
    const std::vector<std::pair<const char*, Response>> bodies = {
        {"empty", text("")},
        {"empty object", text("{}")},
        {"html error page", text("<html>maintenance</html>")},
        {"trailing text", text(Release().json() + " x")},
        {"connection closed mid-body", truncated},
    };
    for (const auto& [name, response] : bodies) {
        SCOPED_TRACE(name);
        serve_manifest(response);

        // Removes the client that the previous round installed, so the first half of every round
        // runs without one. In the first round there is nothing to remove, which is not an error.
        fs::remove_all(root_ / "ostrel-client");
        const Outcome without_client = check();
        EXPECT_EQ(without_client.status, "Can't reach " + host() + ".");
        EXPECT_EQ(without_client.phase, Phase(phase::Failed{unreadable()}));

        install_client("anything");
        const Outcome with_client = check();
        EXPECT_EQ(with_client.status, offline(unreadable()));
        EXPECT_EQ(with_client.phase, Phase(phase::Ready{.offline = true, .version = "installed"}));
        EXPECT_EQ(with_client.progress, 1.0F);
        EXPECT_EQ(with_client.manifest, std::nullopt);
    }
}

// The manifest is text: it may come compressed on the wire (Accept-Encoding), and its size limit
// then counts the decoded bytes, so a small body that inflates past it is refused.
TEST_F(UpdateCheck, a_manifest_compressed_on_the_wire_is_read_and_its_limit_counts_decoded_bytes) {
    // Compresses the text under a single length that covers all of it and collects what the
    // callback hands over into one body. The Content-Encoding header is what tells the receiving
    // side to decode it.
    const auto zstd_answer = [](const std::string& plain) {
        std::string body;
        const std::uint64_t length = plain.size();
        EXPECT_TRUE(compress::compress_frames(
            std::as_bytes(std::span(plain.data(), plain.size())), std::span(&length, 1), 3, 1,
            [&body](std::size_t, std::span<const std::byte> frame) {
                body.append(reinterpret_cast<const char*>(frame.data()), frame.size());
                return true;
            }));
        Response response = text(body);
        response.headers.emplace_back("Content-Encoding", "zstd");
        return response;
    };
    const Release release;
    install(release);
    auto routes = release.routes();
    routes[kManifestPath] = zstd_answer(release.json());
    serve(routes);
    const Outcome ready = check();
    EXPECT_EQ(ready.phase, Phase(phase::Ready{.offline = false, .version = release.version}));
    // Requests are kept as they arrive, before their answers: unlike the served answers, they are
    // all there once the client has its answer.
    ASSERT_FALSE(server_->requests().empty());
    const std::map<std::string, std::string> asked = server_->requests().front().headers;
    // The header is looked up in lower case. If it is missing, the conditional yields npos, so the
    // expectation fails with a message where at() would have thrown.
    EXPECT_NE(asked.count("accept-encoding") == 1 ? asked.at("accept-encoding").find("zstd")
                                                  : std::string::npos,
              std::string::npos);

    // Valid JSON once decoded, but longer than any manifest may be.
    routes[kManifestPath] = zstd_answer(release.json() + std::string(kMaxManifestBytes, ' '));
    serve(routes);
    const Outcome bomb = check();
    EXPECT_EQ(bomb.phase, Phase(phase::Ready{.offline = true, .version = "installed"}));
    EXPECT_EQ(bomb.status, offline(unreadable()));
}

TEST_F(UpdateCheck, failed_retry_keeps_the_manifest_of_the_earlier_check) {
    Release release;
    serve(release);
    check();
    const std::optional<Manifest> first = state_->manifest.get();
    ASSERT_TRUE(first.has_value());

    // The retry fails on a 500, but the manifest belongs to the state and not to a single check,
    // so the one read earlier is still there beside the offline verdict.
    serve_manifest(with_status(500));
    install_client("anything");
    const Outcome retry = check();
    EXPECT_EQ(retry.phase, Phase(phase::Ready{.offline = true, .version = "installed"}));
    EXPECT_EQ(retry.manifest, first);
}

// ---- what counts as matching --------------------------------------------------------------

TEST_F(UpdateCheck, upper_case_digests_match_and_the_new_version_text_is_shown) {
    Release release;
    // Only the version text changes; the client's content keeps its default. The installed files
    // match by digest, so the new name is shown and no update is offered for it.
    release.version = "9.9-renamed";
    release.upper_case_digests = true;
    release.assets = {{"x.pak", "x"}};
    serve(release);
    install(release);

    const Outcome outcome = check();
    EXPECT_EQ(outcome.status, "Ready.");
    EXPECT_EQ(outcome.phase, Phase(phase::Ready{.offline = false, .version = "9.9-renamed"}));
}

TEST_F(UpdateCheck, missing_asset_means_an_update_sized_for_the_whole_release) {
    Release release;
    release.assets = {{"a.pak", "aaaa"}, {"b.pak", "bbbbbbbb"}};
    serve(release);
    install_client(release.client);
    // Only b.pak with its 8 bytes is missing, but the size offered is that of the whole release:
    // 18 for the client, 4 and 8 for the assets, 30 bytes in all.
    install_asset("a.pak", "aaaa");

    const Outcome outcome = check();
    EXPECT_EQ(outcome.phase, Phase(phase::UpdateAvailable{
                                 .version = "2.3.0", .download_size_mib = release.size_mib()}));
}

TEST_F(UpdateCheck, client_that_is_a_directory_exists_but_never_matches) {
    Release release;
    serve(release);
    // A directory under the client's name counts as existing, which gives "Update available" and
    // not "ready to install" when the server answers, and an offline start when it does not. It
    // can never have the published digest.
    fs::create_directories(root_ / "ostrel-client");

    EXPECT_EQ(check().status, "Update available - v2.3.0.");
    serve_manifest(with_status(503));
    EXPECT_EQ(check().phase, Phase(phase::Ready{.offline = true, .version = "installed"}));
}

TEST_F(UpdateCheck, client_links_are_followed) {
    Release release;
    serve(release);
    testing::write_file(dir_.path() + "/elsewhere", release.client);

    // A link whose target is missing counts as no client at all, hence the offer to install. Once
    // the link leads to a file with the right content, the installation is up to date.
    fs::create_symlink(dir_.path() + "/missing", root_ / "ostrel-client");
    EXPECT_EQ(check().status, "Ostrel v2.3.0 - ready to install.");

    fs::remove(root_ / "ostrel-client");
    fs::create_symlink(dir_.path() + "/elsewhere", root_ / "ostrel-client");
    EXPECT_EQ(check().status, "Ready.");
}

TEST_F(UpdateCheck, asset_names_leaving_the_assets_directory_are_never_looked_up) {
    // Each name points at a file that would match if it were joined to the install root.
    testing::write_file((root_ / "outside.bin").string(), "outside");
    testing::write_file(dir_.path() + "/absolute.bin", "absolute");
    const std::vector<File> hostile = {{"../outside.bin", "outside"},
                                       {dir_.path() + "/absolute.bin", "absolute"},
                                       {"sub/../../outside.bin", "outside"}};
    // Taken under the assets directory, the first and third names reduce to outside.bin in the
    // install root. The second is absolute, and joining an absolute path with operator/ discards
    // the left side. The client matches, so the verdict shows that the asset was counted as a
    // mismatch although a file with its content exists.
    for (const File& asset : hostile) {
        SCOPED_TRACE(asset.name);
        Release release;
        release.assets = {asset};
        serve(release);
        install_client(release.client);
        EXPECT_EQ(check().status, "Update available - v2.3.0.");
    }
}

TEST_F(UpdateCheck, stops_at_the_first_mismatching_asset) {
    Release release;
    // The order matters: a.pak is stale and comes first, so a check that stops there never opens
    // the pipe listed after it.
    release.assets = {{"a.pak", "a"}, {"pipe", ""}};
    serve(release);
    install_client(release.client);
    install_asset("a.pak", "stale");
    // Reading a pipe with no writer blocks: if the check hashed it, a writer shows up as a reader
    // waiting on the other end once the check has had time to get there.
    fs::create_directories(root_ / "assets");
    const std::string pipe = (root_ / "assets/pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool reader_was_waiting = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // Returns true, and ends the watchdog, as soon as the check has finished. After 60 seconds
        // without that, a non-blocking open for writing tells the two cases apart: it fails with
        // ENXIO when nobody has the pipe open for reading, and succeeds when a reader is waiting.
        if (finished.wait_for(lock, 60s, [&] { return done; })) return;
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        reader_was_waiting = fd >= 0;
        if (fd >= 0) ::close(fd);  // lets a blocked reader go on, so the test ends either way
    });
    const Outcome outcome = check();
    {
        // The flag is set under the mutex, so the watchdog cannot test it, find it false and then
        // miss the notification before it starts to wait.
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    // The join comes before reader_was_waiting is read, since the watchdog writes that variable
    // without holding a lock the test would take.
    watchdog.join();

    EXPECT_FALSE(reader_was_waiting);
    EXPECT_EQ(outcome.status, "Update available - v2.3.0.");
}

// The cache kept by one check, looked up while the next one fetches its manifest, spares reading
// the unchanged files; a file changed in between is read, and its change is seen.
TEST_F(UpdateCheck, later_check_reads_only_the_files_changed_since_the_last) {
    // At 1 MiB, each asset outweighs the manifest and the other small reads, so the byte counts
    // below show how many of the two were read.
    const std::string big(std::size_t{1} << 20U, 'b');
    Release release;
    release.assets = {{"big.pak", big}, {"music/theme.ogg", big + "!"}};
    serve(release);
    install(release);
    // Waits 30 ms longer than the cache's margin, so that the files' times lie further back than
    // that margin when the first check looks at them.
    std::this_thread::sleep_for(std::chrono::nanoseconds(VerifiedCache::kFineMarginNs) + 30ms);
    EXPECT_GE(read_while([&] { check(); }), 2 * big.size());

    // The first check read both assets, at least 2 MiB. Less than 1 MiB here means that neither
    // was read in full again.
    std::uint64_t read = read_while([&] { EXPECT_EQ(check().status, "Ready."); });
    EXPECT_LT(read, big.size());

    // The new content is as long as the old, with only the last character different, so the size
    // gives no hint. At least 1 MiB read shows that the changed file was really read again.
    install_asset("music/theme.ogg", big + "?");
    read = read_while([&] { EXPECT_EQ(check().status, "Update available - v2.3.0."); });
    EXPECT_GE(read, big.size());
}

// ---- how the request goes ------------------------------------------------------------------

// A launcher killed inside a swap leaves the backup, and one killed after it a resume record; the
// next check sweeps them once, knowing from the install's mark that its run never ended. This build
// keeps them in its scratch directory; an earlier one (its mark is empty) left them beside the
// files, where a release or a player may use the same names.
TEST_F(UpdateCheck, check_after_an_interrupted_install_sweeps_what_its_swaps_left) {
    Release release;
    release.assets = {{"levels.pak", "levels"}, {"music/theme.ogg", "theme"}};
    serve(release);
    // Gives the scratch path of a release file relative to the install root, in the same form as
    // the names of the earlier build below. Any kind other than "old" or "download" yields the
    // resume record.
    const auto scratch = [this](const std::string& file, std::string_view kind) {
        const ScratchNames names = scratch_names(root_, root_ / file);
        return fs::relative(kind == "old"        ? names.backup
                            : kind == "download" ? names.temporary
                                                 : names.record,
                            root_)
            .string();
    };
    const std::string theme_partial = scratch("assets/music/theme.ogg", "download");
    const std::string theme_record = scratch("assets/music/theme.ogg", "resume");
    // No asset called dropped.bin is in the release, so no update could go on with this partial
    // download. It has to be swept even when the theme's partial is kept.
    const std::string gone_partial = scratch("assets/dropped.bin", "download");
    const std::vector<std::string> ours = {scratch("ostrel-client", "old"),
                                           scratch("assets/levels.pak", "old"),
                                           theme_partial,
                                           theme_record,
                                           scratch("assets/levels.pak", "resume"),
                                           gone_partial};
    // The earlier build replaced the extension: levels.pak was backed up as levels.old, and
    // theme.ogg downloaded as theme.download. The client has no extension, so its backup just
    // gains one.
    const std::vector<std::string> earlier = {
        "ostrel-client.old", "assets/levels.old", "assets/music/theme.download",
        "assets/music/theme.download.resume", "assets/levels.download.resume"};
    // The order of this list matters: what is left gets collected by walking it and is then
    // compared as a vector, so each case has to name its files in the same order.
    std::vector<std::string> all = ours;
    all.insert(all.end(), earlier.begin(), earlier.end());
    // EmptyHere and TornHere: a mark that lost its text (a kill or a power cut while it was
    // written) in a root where this build has run before; neither lets the sweep take files
    // beside the release's for an earlier build's.
    enum class Mark { None, Ours, Earlier, EmptyHere, TornHere };
    struct Case {
        const char* name;
        Mark mark;
        bool up_to_date;
        std::vector<std::string> left;  // of the leftovers above, what the check leaves
    };
    // This build's mark allows only the scratch files to be swept, and an earlier build's mark the
    // files beside the release as well. When an update is due, the partial and record of the theme
    // stay because the theme is what differs. The levels record goes, as levels.pak already
    // matches. For the earlier build that leaves 4 of the 11 files.
    for (const Case& c : std::vector<Case>{
             {"up to date after an interrupted run", Mark::Ours, true, earlier},
             // The partial theme download is continued by the update that follows.
             {"an update due after an interrupted run", Mark::Ours, false,
              [&] {
                  std::vector<std::string> left{theme_partial, theme_record};
                  left.insert(left.end(), earlier.begin(), earlier.end());
                  return left;
              }()},
             {"up to date after an earlier build's run", Mark::Earlier, true, {}},
             {"an update due after an earlier build's run",
              Mark::Earlier,
              false,
              {theme_partial, theme_record, "assets/music/theme.download",
               "assets/music/theme.download.resume"}},
             {"after a run that ended", Mark::None, true, all},
             {"an empty mark where this build ran before", Mark::EmptyHere, true, earlier},
             {"a torn mark where this build ran before", Mark::TornHere, true, earlier},
         }) {
        SCOPED_TRACE(c.name);
        // Wiping the root also removes .ostrel and with it every trace that this build ran there.
        // Otherwise an empty mark in the Earlier cases would look the same as in EmptyHere.
        fs::remove_all(root_);
        install(release);
        if (!c.up_to_date) install_asset("music/theme.ogg", "an older theme");
        for (const std::string& name : all) testing::write_file((root_ / name).string(), "x");
        if (c.mark == Mark::Ours) mark_install_running(root_);
        if (c.mark == Mark::Earlier) testing::write_file((root_ / ".ostrel/install-running"), "");
        if (c.mark == Mark::EmptyHere || c.mark == Mark::TornHere) {
            // Setting the mark and clearing it again leaves the root as it is after a completed
            // run of this build. The damaged mark is then written by hand: empty, or cut down to
            // three letters.
            mark_install_running(root_);
            clear_install_running(root_);
            testing::write_file((root_ / ".ostrel/install-running"),
                                c.mark == Mark::TornHere ? "scr" : "");
        }
        // Measured after the set-up and right before the check, so the log text examined below
        // holds what this check wrote.
        const std::uintmax_t log_start = log_size();

        // Automatic install is off, so no install run continues or removes a partial download.
        // What is found afterwards is what the sweep alone left.
        const Outcome outcome = check();
        EXPECT_EQ(std::holds_alternative<phase::Ready>(outcome.phase), c.up_to_date);
        std::vector<std::string> left;
        for (const std::string& name : all) {
            if (fs::exists(root_ / name)) left.push_back(name);
        }
        EXPECT_EQ(left, c.left);
        // Every removal is in the run log.
        const std::string log = log_since(log_start);
        for (const std::string& name : all) {
            if (std::find(c.left.begin(), c.left.end(), name) != c.left.end()) continue;
            // The line feed at the end is part of the search. Without it, a line about
            // theme.download.resume would also pass for the removal of theme.download.
            EXPECT_NE(log.find("leftovers: removed " + (root_ / name).string() + "\n"),
                      std::string::npos)
                << name << "\n"
                << log;
        }
        // The mark is gone in every case, so the next check has no reason to sweep again.
        EXPECT_EQ(install_was_interrupted(root_), false);
        // Nothing of the installation itself is touched.
        EXPECT_EQ(testing::read_file((root_ / "ostrel-client").string()), release.client);
    }
}

// Files of a release whose names look like the temporary files and backups of an earlier build,
// or like this build's scratch names, are the release's: a check after an interrupted run of
// either build keeps every one of them and finds the installation up to date, twice.
TEST_F(UpdateCheck, assets_named_like_leftovers_survive_the_sweep_after_an_interrupted_run) {
    Release release;
    const std::string key = scratch_key(root_, root_ / "assets/maps/town.pak");
    // town.old is exactly the name an earlier build would give its backup of town.pak, which is in
    // the release too. The last asset uses the real scratch key of town.pak, but it lies under
    // assets/, not in the scratch directory of the install root.
    release.assets = {{"maps/town.old", "a town backup"},
                      {"maps/town.pak", "the town"},
                      {"notes.old", "notes"},
                      {"level1.download", "level one"},
                      {"level1.download.resume", "record"},
                      {"x.old", "x"},
                      {".ostrel/tmp/" + key + ".old", "like a scratch name"}};
    serve(release);
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier build's mark" : "this build's mark");
        fs::remove_all(root_);
        install(release);
        if (earlier) {
            testing::write_file((root_ / ".ostrel/install-running"), "");
        } else {
            mark_install_running(root_);
        }
        // The first check runs with the mark in place. The second compares the files once more, so
        // anything the first had removed after reaching its verdict would turn up as a mismatch.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(check().status, "Ready.") << "check " << i;
            for (const File& asset : release.assets) {
                EXPECT_EQ(testing::read_file((root_ / "assets" / asset.name).string()),
                          asset.content)
                    << asset.name;
            }
        }
    }
}

TEST_F(UpdateCheck, follows_four_redirects_and_fails_at_the_fifth) {
    Release release;
    std::map<std::string, Response> table = release.routes();
    // The manifest path leads through /r1, /r2 and /r3 to /final, which makes four redirects and
    // five requests.
    table[kManifestPath] = redirect_to("/r1");
    table["/r1"] = redirect_to("/r2");
    table["/r2"] = redirect_to("/r3");
    table["/r3"] = redirect_to("/final");
    table["/final"] = text(release.json());
    serve(table);
    EXPECT_EQ(check().status, "Ostrel v2.3.0 - ready to install.");

    // Putting /r4 in between makes five redirects. The requests are the manifest path and /r1 to
    // /r4, five in all; the answer of /r4 is the redirect that is no longer followed, so /final is
    // never asked for.
    table["/r3"] = redirect_to("/r4");
    table["/r4"] = redirect_to("/final");
    serve(table);
    const Outcome outcome = check();
    EXPECT_EQ(outcome.status, "Can't reach " + host() + ".");
    const auto* failed = std::get_if<phase::Failed>(&outcome.phase);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, "too many redirects");
    EXPECT_EQ(server_->requests().size(), 5U);
}

TEST_F(UpdateCheck, server_slower_than_the_limit_before_the_headers_did_not_answer_in_time) {
    Response slow = text(Release().json());
    // The answer would start after 1500 ms and the limit is 400 ms. Ending in under 1400 ms shows
    // that the check gave up by itself and did not wait for the headers.
    slow.delay_before_headers = 1500ms;
    serve_manifest(slow);
    net::Limits limits;
    limits.total = 400ms;

    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = check(AutoInstall::No, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_EQ(outcome.status, "Can't reach " + host() + ".");
    EXPECT_EQ(outcome.phase, Phase(phase::Failed{host() + " didn't answer in time"}));
}

TEST_F(UpdateCheck, server_slower_than_the_limit_during_the_body_sent_something_unreadable) {
    Response dripping = text(Release().json());
    // By the limit of 400 ms about eight intervals have passed, so some 64 bytes of the body are
    // there. The headers came in time, which is why the reason is an unreadable answer and not a
    // missing one.
    dripping.drip_bytes = 8;
    dripping.drip_interval = 50ms;  // about a second for the whole manifest
    serve_manifest(dripping);
    install_client("anything");
    net::Limits limits;
    limits.total = 400ms;

    const Outcome outcome = check(AutoInstall::No, limits);
    EXPECT_EQ(outcome.status, offline(unreadable()));
    EXPECT_EQ(outcome.phase, Phase(phase::Ready{.offline = true, .version = "installed"}));
}

TEST_F(UpdateCheck, endless_body_is_cut_off_at_the_manifest_cap) {
    Response endless;
    endless.generated_size = std::uint64_t{1} << 40U;  // a terabyte: never sent in full
    // A chunked answer states no length in advance, so the cap can only take effect by counting
    // the bytes as they arrive.
    endless.chunked = true;
    serve_manifest(endless);
    net::Limits limits;
    // The time limit is twice the 60 seconds allowed below, so a pass shows that the size cap
    // ended the transfer and not the clock.
    limits.total = 120s;

    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = check(AutoInstall::No, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(outcome.phase, Phase(phase::Failed{unreadable()}));
}

TEST_F(UpdateCheck, https_needs_a_certificate_from_a_trusted_root) {
    const testing::TestPki pki = testing::make_test_pki(dir_.path());
    testing::ScopedEnv env;
    // Makes the test authority the trusted root for this test. The server certificate is accepted
    // through it, while the self-signed one has no path to it.
    env.set("SSL_CERT_FILE", pki.ca_certificate_path);
    const Release release;

    {
        TestServer self_signed(testing::routes(release.routes()), pki.self_signed);
        base_url_ = self_signed.base_url();
        const Outcome refused = check();
        EXPECT_EQ(refused.status, "Can't reach " + host() + ".");
        const auto* failed = std::get_if<phase::Failed>(&refused.phase);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->message, "secure connection failed");
        // The TLS handshake fails before any HTTP is sent, so the server must not have seen even
        // the request for the manifest.
        EXPECT_TRUE(self_signed.requests().empty());
    }
    {
        TestServer trusted(testing::routes(release.routes()), pki.server);
        base_url_ = trusted.base_url();
        EXPECT_EQ(check().status, "Ostrel v2.3.0 - ready to install.");
    }
}

// ---- starting it and installing from it ----------------------------------------------------

TEST_F(UpdateCheck, started_check_runs_on_its_own_thread_and_leaves_its_verdict) {
    Release release;
    serve(release);
    install(release);

    // Returns while the check may still be running, so the test has to wait for the phase. Any
    // change from kBefore will do, since the verdict is the first phase a check writes.
    start_update_check(state_, base_url_, root_, repaint_handle(), AutoInstall::No);
    ASSERT_TRUE(wait_for_phase([](const Phase& p) { return p != kBefore; }));
    // The phase is the last write before the final repaint; give that a moment to land.
    for (int i = 0; i < 500 && repainter_->frames().size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const Outcome outcome = this->outcome();
    EXPECT_EQ(outcome.phase, Phase(phase::Ready{.offline = false, .version = "2.3.0"}));
    expect_two_repaints_around_the_verdict(outcome);
}

TEST_F(UpdateCheck, auto_install_starts_an_install_run_when_something_differs) {
    Release release;
    release.assets = {{"levels.pak", "levels"}, {"music/theme.ogg", "theme"}};
    serve(release);
    // One asset is stale, the other is missing and so is the client, so the install has to replace
    // a file as well as create new ones.
    install_asset("levels.pak", "stale");

    check(AutoInstall::Yes);
    // kBefore is itself a Failed phase, so this predicate relies on check() having replaced it
    // before returning. Accepting Failed ends the wait early when the install goes wrong, and the
    // expectation below then shows the status.
    ASSERT_TRUE(wait_for_phase([](const Phase& p) {
        return std::holds_alternative<phase::Finished>(p) ||
               std::holds_alternative<phase::Failed>(p);
    })) << state_->status.get();
    EXPECT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
        << state_->status.get();
    EXPECT_EQ(testing::read_file((root_ / "ostrel-client").string()), release.client);
    EXPECT_EQ(testing::read_file((root_ / "assets/levels.pak").string()), "levels");
    EXPECT_EQ(testing::read_file((root_ / "assets/music/theme.ogg").string()), "theme");
}

// Object storage and some CDNs answer "//downloads/…" with a 404.
TEST_F(UpdateCheck, base_url_with_trailing_slashes_asks_for_paths_with_single_slashes) {
    Release release;
    release.assets = {{"music/theme.ogg", "theme"}};
    serve(release);
    base_url_ += "//";

    check(AutoInstall::Yes);
    ASSERT_TRUE(wait_for_phase([](const Phase& p) {
        return std::holds_alternative<phase::Finished>(p) ||
               std::holds_alternative<phase::Failed>(p);
    })) << state_->status.get();
    EXPECT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
        << state_->status.get();
    std::vector<std::string> targets;
    for (const auto& request : server_->requests()) targets.push_back(request.target);
    // The order in which an install fetches its files is not part of the expectation, so the
    // targets are sorted first. The exact list also shows that each file, the manifest included,
    // was asked for once.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"/downloads/assets/music/theme.ogg",
                                                 "/downloads/client-2.3.0", kManifestPath}));
}

TEST_F(UpdateCheck, auto_install_is_not_stopped_by_a_cancel_pressed_before_it) {
    Release release;
    serve(release);
    // Cancel pressed while an earlier check was failing; then Retry with a link.
    state_->cancel_requested.store(true);

    check(AutoInstall::Yes);
    // The cancelled status is among the endings, so a run that wrongly obeys the old request fails
    // at once and does not use up the whole minute of waiting.
    ASSERT_TRUE(wait_for_phase([this](const Phase& p) {
        return std::holds_alternative<phase::Finished>(p) ||
               std::holds_alternative<phase::Failed>(p) ||
               state_->status.get() == "Installation cancelled - files removed.";
    })) << state_->status.get();
    EXPECT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
        << state_->status.get();
    EXPECT_EQ(testing::read_file((root_ / "ostrel-client").string()), release.client);
}

TEST_F(UpdateCheck, fifo_or_device_in_place_of_a_file_never_matches_and_is_replaced) {
    Release release;
    release.assets = {{"levels.pak", "levels"}};
    serve(release);
    // Opened as they stand, the FIFO would wait for a writer and the device never end.
    ASSERT_EQ(::mkfifo((root_ / "ostrel-client").c_str(), 0755), 0);
    fs::create_directories(root_ / "assets");
    fs::create_symlink("/dev/zero", root_ / "assets/levels.pak");

    // Runs on another thread, because a check that blocks on the FIFO would otherwise hang the
    // test itself with no chance to release it.
    start_update_check(state_, base_url_, root_, repaint_handle(), AutoInstall::Yes);
    // Unlike after check(), the phase may still be kBefore when the waiting starts, and that is a
    // Failed phase too. It has to be excluded, or the wait would end before the check has done
    // anything.
    const bool ended = wait_for_phase([](const Phase& p) {
        return std::holds_alternative<phase::Finished>(p) ||
               (std::holds_alternative<phase::Failed>(p) && p != kBefore);
    });
    if (!ended) {  // release a check stuck on the FIFO before failing
        // Succeeds only if something has the FIFO open for reading. Opening and closing the
        // writing end gives that reader an end of file, so its thread can go on.
        const int writer = ::open((root_ / "ostrel-client").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(ended) << state_->status.get();
    EXPECT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
        << state_->status.get();
    for (const char* file : {"ostrel-client", "assets/levels.pak"}) {
        // symlink_status does not follow links, so this sees whether the link to /dev/zero was
        // itself replaced by a regular file and not written through.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / file))) << file;
    }
    EXPECT_EQ(testing::read_file((root_ / "ostrel-client").string()), release.client);
    EXPECT_EQ(testing::read_file((root_ / "assets/levels.pak").string()), "levels");
}

TEST_F(UpdateCheck, auto_install_leaves_an_up_to_date_installation_alone) {
    Release release;
    serve(release);
    install(release);

    const Outcome outcome = check(AutoInstall::Yes);
    EXPECT_EQ(outcome.phase, Phase(phase::Ready{.offline = false, .version = "2.3.0"}));
    // Leaves time for an install started by mistake to show itself, either in the phase or as a
    // second request to the server.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(state_->phase.get(), outcome.phase);
    EXPECT_EQ(server_->requests().size(), 1U);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// The record is read without waiting on a FIFO, only from a regular file, and tolerates the line
// break an editor may leave; what cannot be read counts as none recorded.
TEST(ReleaseSequenceRecord, is_read_from_a_regular_file_only_and_tolerates_a_line_break) {
    enum class Kind { Text, Fifo, Directory };
    struct Case {
        const char* name;
        Kind kind;
        std::string text;
        std::optional<std::uint64_t> expected;
    };
    const testing::TempDir dir;
    const fs::path root = dir.path();
    const fs::path record = root / "release-sequence";
    // A line break after the digits is accepted, but "20x" is refused as a whole and not read as
    // 20. The FIFO has no writer, so a reader that opened it in the ordinary blocking way would
    // hang here.
    for (const Case& c : std::vector<Case>{{"bare", Kind::Text, "200", 200U},
                                           {"line feed", Kind::Text, "200\n", 200U},
                                           {"carriage return", Kind::Text, "200\r\n", 200U},
                                           {"empty", Kind::Text, "", std::nullopt},
                                           {"not a number", Kind::Text, "20x\n", std::nullopt},
                                           {"FIFO", Kind::Fifo, "", std::nullopt},
                                           {"directory", Kind::Directory, "", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        // Clears whatever kind of entry the previous case left, since a FIFO or directory cannot
        // be created where something of that name exists. It is repeated after the loop because
        // the last case leaves a directory in the record's place.
        fs::remove_all(record);
        if (c.kind == Kind::Text) testing::write_file(record.string(), c.text);
        if (c.kind == Kind::Fifo) {
            ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
        }
        if (c.kind == Kind::Directory) fs::create_directory(record);
        EXPECT_EQ(stored_release_sequence(root), c.expected);
    }
    fs::remove_all(record);
    ASSERT_TRUE(store_release_sequence(root, 300));
    // The stored form ends in a line feed itself, so reading back what was written depends on the
    // same tolerance as the "200\n" case.
    EXPECT_EQ(testing::read_file(record.string()), "300\n");
    EXPECT_EQ(stored_release_sequence(root), 300U);
}

}  // namespace
}  // namespace ostrel
