// Releases served through a caching edge as a CDN runs one: Varnish in front of nginx, caching
// every answer for a year except the manifest and its signature (the VCL of docs/cdn/). Release 2
// uses the same file names as release 1 with other bytes, which the edge keeps serving from its
// cache under those names; the launcher installs release 1, updates to release 2 and rolls back to
// release 1 through it, from the objects the manifests name.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/support/e2e_support.h"
#include "support/child.h"
#include "support/random_bytes.h"
#include "support/test_server.h"

using namespace std::chrono_literals;
using namespace ostrel::e2e;

namespace {

const std::string kLink = "ostrel://join/room-9";
const std::string kVcl = OSTREL_SOURCE_DIR "/docs/cdn/varnish.vcl";

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

class CdnTest : public PlayerSuite {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_player("cdn")); }

    void TearDown() override {
        edge_.reset();
        PlayerSuite::TearDown();
    }

    // nginx serving the site, and varnishd in front of it on a port of its own, answering.
    void start_edge() {
        nginx_ = std::make_unique<Nginx>(site(), dir() / "nginx");
        ASSERT_FALSE(nginx_->base_url().empty()) << nginx_->failure();
        const std::string origin_port =
            nginx_->base_url().substr(nginx_->base_url().rfind(':') + 1);
        std::string vcl = slurp(kVcl);
        const std::string port_line = ".port = \"8080\";";
        ASSERT_NE(vcl.find(port_line), std::string::npos);
        vcl.replace(vcl.find(port_line), port_line.size(), ".port = \"" + origin_port + "\";");
        ostrel::testing::write_file((dir() / "edge.vcl").string(), vcl);
        const int port = free_port();
        ASSERT_NE(port, 0);
        SpawnOptions options;
        options.args = {"varnishd", "-F",
                        "-j",       "none",
                        "-n",       (dir() / "varnish").string(),
                        "-a",       "127.0.0.1:" + std::to_string(port),
                        "-f",       (dir() / "edge.vcl").string(),
                        "-s",       "malloc,64m"};
        // varnishd compiles the VCL with the system's C compiler.
        options.env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}};
        options.output = dir() / "varnish.out";
        edge_ = std::make_unique<Process>(options);
        edge_url_ = "http://127.0.0.1:" + std::to_string(port);
        // Up once it answers from the origin.
        ASSERT_TRUE(eventually(
            [&] {
                return ostrel::testing::run_child(
                           "/usr/bin/curl", {"-sf", "-o", "/dev/null", edge_url_ + "/downloads/"})
                           .exit_code != 7;
            },
            60s))
            << slurp(dir() / "varnish.out");
    }

    void publish(const std::string& version, const std::string& client,
                 const std::vector<std::pair<std::string, std::string>>& assets) {
        const ReleaseSource source =
            write_release_source(dir() / "src" / version, "ostrel-client", client, assets);
        const auto published = publish_release(version, source, site());
        ASSERT_EQ(published.exit_code, 0) << published.err;
    }

    // Starts the launcher against the edge and waits for the client it installs to get the link.
    void play() {
        ASSERT_NO_FATAL_FAILURE(start_launcher({kLauncher, kLink}, edge_url_));
        ASSERT_TRUE(eventually(
            [&] { return recorded_arguments(records() / "client.args").has_value(); }, 60s))
            << slurp(dir() / "launcher.out");
        EXPECT_EQ(launcher_->wait_exit(10s), 0);
        stop_client();
    }

    void expect_installed(const std::string& client,
                          const std::vector<std::pair<std::string, std::string>>& assets) {
        EXPECT_EQ(slurp(root() / "ostrel-client"), client);
        for (const auto& [name, bytes] : assets) {
            EXPECT_EQ(slurp(root() / "assets" / name), bytes) << name;
        }
    }

    std::unique_ptr<Process> edge_;
    std::string edge_url_;
};

TEST_F(CdnTest, release_update_and_rollback_install_through_an_edge_caching_for_a_year) {
    // Same names, other bytes: a big file (compressed form, chunk index), one that does not
    // compress, and small ones that travel in packs.
    const auto release = [](std::uint64_t seed) {
        return std::vector<std::pair<std::string, std::string>>{
            {"world.pak", ostrel::testing::random_bytes(1500000, seed) + std::string(700000, 'w')},
            {"music.ogg", ostrel::testing::random_bytes(300000, seed + 1)},
            {"maps/a.txt", std::string(4000, static_cast<char>('a' + seed % 20))},
            {"maps/b.txt", "map b " + std::to_string(seed)}};
    };
    const auto first = release(1);
    const auto second = release(2);
    const std::string client1 = stand_in_client(records(), "v1");
    const std::string client2 = stand_in_client(records(), "v2");

    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client1, first));
    ASSERT_NO_FATAL_FAILURE(start_edge());
    // The edge holds release 1 under the files' own names, as it would after older launchers
    // fetched them.
    for (const auto& [name, bytes] : first) {
        ASSERT_EQ(
            ostrel::testing::run_child("/usr/bin/curl", {"-sf", "-o", "/dev/null",
                                                         edge_url_ + "/downloads/assets/" + name})
                .exit_code,
            0);
    }
    ASSERT_NO_FATAL_FAILURE(play());
    expect_installed(client1, first);

    ASSERT_NO_FATAL_FAILURE(publish("2.0.0", client2, second));
    // The cache is in the way: release 2's name still serves release 1's bytes.
    const auto stale = ostrel::testing::run_child(
        "/usr/bin/curl", {"-sf", edge_url_ + "/downloads/assets/music.ogg"});
    ASSERT_EQ(stale.out, first[1].second);
    ASSERT_NO_FATAL_FAILURE(play());
    expect_installed(client2, second);

    const auto rolled =
        ostrel::testing::run_child(kPublish, {"rollback", site().string(), "--to", "1.0.0"});
    ASSERT_EQ(rolled.exit_code, 0) << rolled.err;
    ASSERT_NO_FATAL_FAILURE(play());
    expect_installed(client1, first);

    // The launchers asked the origin for the objects through the edge, each at most once: the
    // rollback came from the edge's cache.
    std::map<std::string, int> objects;
    for (const Nginx::Served& request : nginx_->requests()) {
        if (request.path.starts_with("/downloads/objects/")) ++objects[request.path];
    }
    EXPECT_FALSE(objects.empty());
    for (const auto& [path, count] : objects) EXPECT_EQ(count, 1) << path;
}

}  // namespace
