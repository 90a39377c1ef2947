// An install from the update server and a mirror as one pool of sources: whatever way one source
// fails, the install ends right from the other, a moved transfer continues with a range, and the
// run log names where each file came from and every failover.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "install/fixture.h"
#include "install/install.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using install_testing::filler;
using testing::read_file;
using testing::Response;
using testing::text;
namespace fs = std::filesystem;

constexpr std::size_t kAssetSize = 2U << 20U;
constexpr int kAssets = 4;

struct FailingServer {
    const char* name;
    // What the update server answers for an asset of `bytes`; nullopt: its port refuses.
    std::optional<std::function<Response(const std::string& bytes)>> answer;
    // A transfer of an asset moved to the mirror with a range from inside the file.
    bool continued_inside = false;
};

void PrintTo(const FailingServer& c, std::ostream* out) {
    *out << c.name;
}

class MirrorTakesOver : public ::testing::TestWithParam<FailingServer> {
  protected:
    MirrorTakesOver() : state_(make_loader_state()), root_(fs::path(dir_.path()) / "root") {
        fs::create_directories(root_);
        job_.install_root = root_;
        client_ = filler('c', 64 * 1024);
        job_.build = install_testing::channel_for("ostrel-client", client_);
        job_.retry_delays = {20ms, 20ms, 20ms};
        // Moves are judged soon, so that the test waits for them and not for the defaults.
        job_.sources.judge_after = 200ms;
        job_.sources.stall_after = 300ms;
        for (int i = 0; i < kAssets; ++i) {
            const std::string name = "a" + std::to_string(i) + ".bin";
            assets_[name] = filler(static_cast<char>('A' + i), kAssetSize);
            job_.assets.push_back(install_testing::channel_for(name, assets_[name]));
        }
    }

    std::map<std::string, Response> table(const std::string& prefix,
                                          const std::function<Response(const std::string&)>& make) {
        std::map<std::string, Response> routes{
            {prefix + "/downloads/ostrel-client", make(client_)}};
        for (const auto& [name, bytes] : assets_) {
            routes[prefix + "/downloads/assets/" + name] = make(bytes);
        }
        return routes;
    }

    testing::TempDir dir_;
    SharedState state_;
    fs::path root_;
    InstallJob job_;
    std::string client_;
    std::map<std::string, std::string> assets_;
};

TEST_P(MirrorTakesOver, the_install_ends_right_from_the_other_source) {
    const FailingServer& failing = GetParam();
    std::optional<testing::TestServer> server;
    job_.base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    if (failing.answer) {
        server.emplace(testing::routes(table("", *failing.answer)));
        job_.base_url = server->base_url();
    }
    testing::TestServer mirror(
        testing::routes(table("/mirror", [](const std::string& bytes) { return text(bytes); })));
    job_.mirrors = {mirror.base_url() + "/mirror"};
    const std::uintmax_t log_start = install_testing::run_log_size();

    run_install(state_, job_, {});

    ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
        << state_->status.get();
    EXPECT_EQ(read_file(root_ / "ostrel-client"), client_);
    for (const auto& [name, bytes] : assets_) {
        EXPECT_TRUE(read_file(root_ / "assets" / name) == bytes) << name;
    }
    std::vector<std::uint64_t> continued_from;
    for (const testing::Request& request : mirror.requests()) {
        const std::string range = install_testing::range_header(request);
        if (range != "-") continued_from.push_back(std::stoull(range.substr(6)));
    }
    if (failing.continued_inside) {
        ASSERT_FALSE(continued_from.empty()) << "no transfer moved with a range";
        for (const std::uint64_t from : continued_from) {
            EXPECT_GT(from, 0U);
            EXPECT_LT(from, kAssetSize);
        }
    }
    const std::string log = install_testing::run_log_since(log_start);
    const std::string server_label = job_.base_url;
    EXPECT_NE(log.find("downloads/assets/a0.bin: from " + mirror.base_url() + "/mirror"),
              std::string::npos)
        << log;
    // A failover or the update server set aside: either way the run log names it.
    EXPECT_NE(log.find(server_label), std::string::npos) << log;
}

Response slow_bytes(const std::string& bytes) {
    Response answer = text(bytes);
    answer.drip_bytes = 4096;
    answer.drip_interval = 20ms;
    return answer;
}

Response stopping_in_the_middle(const std::string& bytes) {
    Response answer = text(bytes);
    // The client is small: only the assets break off.
    if (bytes.size() >= kAssetSize) answer.close_after_bytes = bytes.size() / 2;
    return answer;
}

// Same length, other bytes: only the digest tells.
Response other_bytes(const std::string& bytes) {
    std::string other = bytes;
    for (char& c : other) c = static_cast<char>(c ^ 0x5A);
    return text(other);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MirrorTakesOver,
    ::testing::Values(FailingServer{"refuses", std::nullopt, false},
                      FailingServer{"answers_503",
                                    [](const std::string&) { return testing::with_status(503); },
                                    false},
                      FailingServer{"slow", slow_bytes, true},
                      FailingServer{"serves_other_bytes", other_bytes, false},
                      FailingServer{"stops_in_the_middle", stopping_in_the_middle, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
