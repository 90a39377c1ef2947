// How the launcher moves the bytes of an install, seen from outside: a launcher killed in the
// middle of the client's download and started again continues where the bytes on disk end; over
// HTTPS with HTTP/2 the files of a run share one connection; and with a bandwidth cap the bytes on
// disk never run ahead of what the cap allows since the start.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/support/e2e_support.h"
#include "install/scratch.h"
#include "support/test_server.h"
#include "update/object_layout.h"

using namespace std::chrono_literals;
using namespace ostrel::e2e;

namespace {

const std::string kLink = "ostrel://join/room-5";
const std::string kVersion = "3.0.0";
const std::string kClientFile = "ostrel-client-" + kVersion;

std::uint64_t size_of(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

class TransfersTest : public PlayerSuite {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_player("transfers")); }

    // Publishes the release into the site; `client_padding` bytes make the client that large.
    void publish(std::size_t client_padding,
                 const std::vector<std::pair<std::string, std::string>>& assets,
                 const std::vector<std::string>& extra = {}) {
        client_ = stand_in_client(records(), "v" + kVersion, client_padding);
        const ReleaseSource source =
            write_release_source(dir() / "src", kClientFile, client_, assets);
        const auto published = publish_release(kVersion, source, site(), extra);
        ASSERT_EQ(published.exit_code, 0) << published.err;
    }

    // A link start against `base_url`; the launcher installs, starts the client and closes.
    void start(const std::string& base_url, const std::map<std::string, std::string>& extra = {}) {
        ASSERT_NO_FATAL_FAILURE(start_launcher({kLauncher, kLink}, base_url, extra));
    }

    // The launcher started the client with the link and ended by itself.
    void expect_client_started() {
        ASSERT_TRUE(eventually([&] { return fs::exists(records() / "client.args"); }, kPatience))
            << slurp(dir() / "launcher.out");
        EXPECT_EQ(recorded_arguments(records() / "client.args"), std::vector<std::string>{kLink});
        EXPECT_EQ(launcher_->wait_exit(kPatience), 0) << slurp(dir() / "launcher.out");
    }

    void expect_no_partial_files() const {
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(!name.ends_with(".download") && !name.ends_with(".resume") &&
                        !name.ends_with(".old"))
                << entry.path();
        }
    }

    std::string client_;
};

TEST_F(TransfersTest, killed_mid_download_the_next_start_continues_from_the_bytes_on_disk) {
    ASSERT_NO_FATAL_FAILURE(publish(1024 * 1024, {{"levels.pak", std::string(3000, 'L')}}));
    const std::uint64_t half = client_.size() / 2;
    // The first start's client answer stops sending at half the file and holds the connection
    // open, so the kill lands there whatever the machine's pace; later answers are whole.
    std::atomic<bool> hold_at_half{true};
    // The client comes by its object when the release publishes them, else by its name.
    const std::string client_object =
        "/" + *ostrel::object_path(ostrel::testing::sha256_hex(client_), ostrel::ObjectKind::Raw);
    const auto is_client = [&](const std::string& target) {
        return target == "/downloads/" + kClientFile || target == client_object;
    };
    ostrel::testing::TestServer server([&](const ostrel::testing::Request& request) {
        const fs::path file = site() / request.target.substr(1);
        if (request.target.find("..") != std::string::npos || !fs::is_regular_file(file)) {
            return ostrel::testing::with_status(404);
        }
        ostrel::testing::Response response = ostrel::testing::text(slurp(file));
        if (is_client(request.target) && hold_at_half.load()) {
            response.stall_at_bytes = half;
            response.stall_for = 60s;
        }
        return response;
    });

    const fs::path partial = ostrel::scratch_names(root(), root() / "ostrel-client").temporary;
    ASSERT_NO_FATAL_FAILURE(start(server.base_url()));
    ASSERT_TRUE(eventually([&] { return size_of(partial) == half; }, kPatience))
        << size_of(partial) << " bytes on disk\n"
        << slurp(dir() / "launcher.out");
    ::kill(launcher_->pid(), SIGKILL);
    ASSERT_EQ(launcher_->wait_exit(kPatience), 128 + SIGKILL);
    launcher_.reset();
    ASSERT_EQ(size_of(partial), half);
    ASSERT_TRUE(fs::exists(ostrel::scratch_names(root(), root() / "ostrel-client").record));

    hold_at_half = false;
    ASSERT_NO_FATAL_FAILURE(start(server.base_url()));
    ASSERT_NO_FATAL_FAILURE(expect_client_started());
    EXPECT_TRUE(slurp(root() / "ostrel-client") == client_) << "the installed client is not whole";
    expect_no_partial_files();

    // The second start asked only for the rest, and got exactly that.
    std::vector<std::string> ranges;
    std::uint64_t rest_sent = 0;
    for (const ostrel::testing::Served& served : server.served()) {
        if (!is_client(served.request.target)) continue;
        const auto range = served.request.headers.find("range");
        ranges.push_back(range == served.request.headers.end() ? "-" : range->second);
        if (served.status == 206) rest_sent += served.body_bytes_sent;
    }
    // The first start's answer is still held open, so only the second start's is logged.
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(half) + "-"});
    EXPECT_EQ(rest_sent, client_.size() - half);
}

TEST_F(TransfersTest, over_https_with_http2_the_files_of_a_run_share_one_connection) {
    std::vector<std::pair<std::string, std::string>> assets;
    for (int i = 0; i < 8; ++i) {
        assets.emplace_back("pack/part" + std::to_string(i) + ".pak",
                            std::string(16 * 1024, static_cast<char>('a' + i)));
    }
    // Each file on its own request: packs would carry them in one.
    ASSERT_NO_FATAL_FAILURE(publish(0, assets, {"--no-packs"}));
    const auto ca = make_openssl_ca(dir() / "pki");
    ASSERT_TRUE(ca.has_value());
    NginxOptions options;
    options.tls = ca;
    options.http2 = true;
    Nginx nginx(site(), dir() / "nginx", options);
    ASSERT_FALSE(nginx.base_url().empty()) << nginx.failure();

    ASSERT_NO_FATAL_FAILURE(
        start(nginx.base_url(), {{"SSL_CERT_FILE", ca->ca_certificate.string()}}));
    ASSERT_NO_FATAL_FAILURE(expect_client_started());
    for (const auto& [file, content] : assets) {
        EXPECT_TRUE(slurp(root() / "assets" / file) == content) << file;
    }

    // The manifest comes over a connection of its own; the nine files of the run over one.
    std::set<std::uint64_t> carriers;
    std::set<std::string> paths;
    for (const Nginx::Carried& carried : nginx.connections()) {
        if (carried.path == "/downloads/manifest.json") continue;
        EXPECT_EQ(carried.protocol, "HTTP/2.0") << carried.path;
        EXPECT_EQ(carried.status, 200) << carried.path;
        carriers.insert(carried.connection);
        paths.insert(carried.path);
    }
    EXPECT_EQ(paths.size(), assets.size() + 1);
    EXPECT_EQ(carriers.size(), 1U) << "the files were spread over several connections";
}

TEST_F(TransfersTest,
       over_http2_more_files_than_parallel_downloads_travel_at_once_on_one_connection) {
    // Files above the pack size travel one a request; the server's pace keeps each of them on the
    // way for about a second, long enough to be seen side by side.
    std::vector<std::pair<std::string, std::string>> assets;
    for (int i = 0; i < 10; ++i) {
        assets.emplace_back("big" + std::to_string(i) + ".pak",
                            std::string(320 * 1024, static_cast<char>('a' + i)));
    }
    ASSERT_NO_FATAL_FAILURE(publish(0, assets));
    const auto ca = make_openssl_ca(dir() / "pki");
    ASSERT_TRUE(ca.has_value());
    NginxOptions options;
    options.tls = ca;
    options.http2 = true;
    options.limit_rate = "256k";
    Nginx nginx(site(), dir() / "nginx", options);
    ASSERT_FALSE(nginx.base_url().empty()) << nginx.failure();

    ASSERT_NO_FATAL_FAILURE(start(nginx.base_url(), {{"SSL_CERT_FILE", ca->ca_certificate.string()},
                                                     {"OSTREL_PARALLEL_DOWNLOADS", "2"}}));
    std::size_t most_at_once = 0;
    const auto started = Clock::now();
    while (!fs::exists(records() / "client.args") && Clock::now() - started < kPatience) {
        std::size_t at_once = 0;
        std::error_code error;
        for (fs::directory_iterator it(root() / ".ostrel" / "tmp", error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == ".download") ++at_once;
        }
        most_at_once = std::max(most_at_once, at_once);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_NO_FATAL_FAILURE(expect_client_started());
    for (const auto& [file, content] : assets) {
        EXPECT_TRUE(slurp(root() / "assets" / file) == content) << file;
    }
    EXPECT_GT(most_at_once, 2U) << "no more files at once than parallel_downloads";

    std::set<std::uint64_t> carriers;
    for (const Nginx::Carried& carried : nginx.connections()) {
        if (carried.path == "/downloads/manifest.json") continue;
        EXPECT_EQ(carried.protocol, "HTTP/2.0") << carried.path;
        carriers.insert(carried.connection);
    }
    EXPECT_EQ(carriers.size(), 1U) << "the files were spread over several connections";
}

TEST_F(TransfersTest, small_files_of_a_first_install_come_in_their_pack_from_nginx) {
    std::vector<std::pair<std::string, std::string>> assets;
    for (int i = 0; i < 12; ++i) {
        assets.emplace_back(
            "sfx/s" + std::to_string(i) + ".ogg",
            std::string(3000 + 100 * static_cast<std::size_t>(i), static_cast<char>('a' + i)));
    }
    ASSERT_NO_FATAL_FAILURE(publish(0, assets));
    Nginx nginx(site(), dir() / "nginx");
    ASSERT_FALSE(nginx.base_url().empty()) << nginx.failure();

    ASSERT_NO_FATAL_FAILURE(start(nginx.base_url()));
    ASSERT_NO_FATAL_FAILURE(expect_client_started());
    for (const auto& [file, content] : assets) {
        EXPECT_TRUE(slurp(root() / "assets" / file) == content) << file;
    }
    expect_no_partial_files();
    // The manifest, the client, the pack index and the one pack: no asset on its own.
    std::vector<std::string> paths = nginx.served_files();
    std::sort(paths.begin(), paths.end());
    ASSERT_EQ(paths.size(), 4U);
    EXPECT_EQ(paths[0], "/downloads/manifest.json");
    EXPECT_EQ(paths[1], "/downloads/" + kClientFile);
    std::set<std::string> kinds;
    for (std::size_t i = 2; i < paths.size(); ++i) {
        EXPECT_TRUE(paths[i].starts_with("/downloads/packs/")) << paths[i];
        kinds.insert(fs::path(paths[i]).extension());
    }
    EXPECT_EQ(kinds, (std::set<std::string>{".index", ".pack"}));
}

TEST_F(TransfersTest, with_a_bandwidth_cap_the_bytes_never_run_ahead_of_it) {
    constexpr std::uint64_t kRate = 256 * 1024;
    std::vector<std::pair<std::string, std::string>> assets;
    for (int i = 0; i < 8; ++i) {
        assets.emplace_back("part" + std::to_string(i) + ".pak",
                            std::string(64 * 1024, static_cast<char>('a' + i)));
    }
    ASSERT_NO_FATAL_FAILURE(publish(0, assets));
    Nginx nginx(site(), dir() / "nginx");
    ASSERT_FALSE(nginx.base_url().empty()) << nginx.failure();

    // The bytes of the run on disk, each file once (a rename may show it under both names).
    const auto bytes_on_disk = [&] {
        std::set<ino_t> seen;
        std::uint64_t total = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(root(), error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("ostrel-loader") || name.ends_with(".resume") ||
                it->path().string().find("/.ostrel") != std::string::npos) {
                continue;
            }
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                seen.insert(st.st_ino).second) {
                total += static_cast<std::uint64_t>(st.st_size);
            }
        }
        return total;
    };

    // Taken before the launcher exists, so a slow start only ever widens the allowance: what the
    // cap lets through since the start, plus the bucket's tenth of a second and one piece that
    // may run it into debt.
    const auto started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(start(nginx.base_url(), {{"OSTREL_MAX_DOWNLOAD_RATE", "256K"}}));
    std::uint64_t highest = 0;
    while (!fs::exists(records() / "client.args") && Clock::now() - started < kPatience) {
        const std::uint64_t bytes = bytes_on_disk();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double allowed = kRate * seconds + kRate / 10.0 + 64 * 1024;
        ASSERT_LE(static_cast<double>(bytes), allowed) << "after " << seconds << " s";
        highest = std::max(highest, bytes);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NO_FATAL_FAILURE(expect_client_started());
    for (const auto& [file, content] : assets) {
        EXPECT_TRUE(slurp(root() / "assets" / file) == content) << file;
    }
    // The watch saw the run under way, not only its end.
    EXPECT_GT(highest, 0U);
}

}  // namespace
