// Small assets that come through a pack: the whole pack when most of it is needed, the spans of
// the needed files otherwise, and every way a pack or its index can lie ending in the files
// fetched on their own, installed correctly.

#include <gtest/gtest.h>

#include <map>

#include "hash/sha256.h"
#include "install/fixture.h"
#include "install/install.h"
#include "install/pack_index.h"
#include "log/run_log.h"

namespace ostrel {
namespace {

using install_testing::filler;
using install_testing::range_header;
using install_testing::tree;
using testing::read_file;
using testing::Response;
using testing::text;
using testing::write_file;
namespace fs = std::filesystem;

constexpr std::size_t kFiles = 10;
constexpr std::size_t kFileSize = 40 * 1024;
const std::string kPackTarget = "/downloads/packs/p0.pack";
const std::string kIndexTarget = "/downloads/packs/i.index";

std::string asset_name(std::size_t i) {
    return "sprites/s" + std::to_string(i) + ".png";
}

// Written once for the whole program: the run log is the process's own.
const fs::path& run_log() {
    static const fs::path path = [] {
        const fs::path file =
            fs::temp_directory_path() / ("ostrel-pack-test-" + std::to_string(::getpid()) + ".log");
        runlog::open(file);
        return file;
    }();
    return path;
}

class PackInstallTest : public ::testing::Test {
  protected:
    PackInstallTest() : state_(make_loader_state()), root_(fs::path(dir_.path()) / "root") {
        (void)run_log();
        job_.install_root = root_;
        job_.build = install_testing::channel_for("ostrel-client", "client 2.0.0");
        job_.retry_delays = {};
        Pack pack{"p0.pack", 0, {}};
        for (std::size_t i = 0; i < kFiles; ++i) {
            contents_.push_back(filler(static_cast<char>('A' + i), kFileSize));
            job_.assets.push_back(install_testing::channel_for(asset_name(i), contents_[i]));
            pack.members.push_back(PackMember{asset_name(i), pack_.size(), kFileSize});
            pack_ += contents_[i];
        }
        pack.size = pack_.size();
        index_.packs.push_back(pack);
    }

    // The release with `index` (its digest in the manifest unless `index_sha256` says otherwise),
    // the pack as `pack`, and every file on its own as well.
    void serve(const std::string& index, Response pack,
               std::optional<std::string> index_sha256 = std::nullopt) {
        std::map<std::string, Response> table{{"/downloads/ostrel-client", text("client 2.0.0")},
                                              {kIndexTarget, text(index)},
                                              {kPackTarget, std::move(pack)}};
        for (std::size_t i = 0; i < kFiles; ++i) {
            table.emplace("/downloads/assets/" + asset_name(i), text(contents_[i]));
        }
        server_ = std::make_unique<testing::TestServer>(testing::routes(std::move(table)));
        job_.base_url = server_->base_url();
        job_.packs = "packs/i.index";
        job_.packs_sha256 = index_sha256.value_or(
            to_hex(sha256_of(std::as_bytes(std::span(index.data(), index.size())))));
    }

    // Installed copies of the files not in `needed`, so a run fetches only those.
    void install_all_but(const std::vector<std::size_t>& needed) {
        for (std::size_t i = 0; i < kFiles; ++i) {
            if (std::find(needed.begin(), needed.end(), i) != needed.end()) continue;
            write_file(root_ / "assets" / asset_name(i), contents_[i]);
        }
    }

    void run_and_expect_every_file() {
        run_install(state_, job_, {});
        ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
            << state_->status.get();
        for (std::size_t i = 0; i < kFiles; ++i) {
            EXPECT_TRUE(read_file(root_ / "assets" / asset_name(i)) == contents_[i]) << i;
        }
        std::vector<std::string> expected{"assets", "assets/sprites", "ostrel-client"};
        for (std::size_t i = 0; i < kFiles; ++i) expected.push_back("assets/" + asset_name(i));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree(root_), expected);
    }

    // Range headers of the requests for `target`, "-" for one without.
    std::vector<std::string> requests_for(const std::string& target) const {
        std::vector<std::string> ranges;
        for (const testing::Served& served : server_->served()) {
            if (served.request.target == target) ranges.push_back(range_header(served.request));
        }
        return ranges;
    }

    // The assets fetched on their own.
    std::vector<std::string> single_files() const {
        std::vector<std::string> names;
        for (const testing::Served& served : server_->served()) {
            const std::string& target = served.request.target;
            if (target.starts_with("/downloads/assets/")) names.push_back(target.substr(18));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string log_text() {
        runlog::flush(std::chrono::seconds(5));
        return read_file(run_log());
    }

    testing::TempDir dir_;
    SharedState state_;
    fs::path root_;
    InstallJob job_;
    std::vector<std::string> contents_;
    std::string pack_;
    PackIndex index_;
    std::unique_ptr<testing::TestServer> server_;
};

std::string span(std::size_t file) {
    return "bytes=" + std::to_string(file * kFileSize) + "-" +
           std::to_string((file + 1) * kFileSize - 1);
}

TEST_F(PackInstallTest, a_first_install_fetches_the_whole_pack_and_no_file_on_its_own) {
    serve(write_pack_index(index_), text(pack_));
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    EXPECT_EQ(requests_for(kPackTarget), std::vector<std::string>{"-"});
    EXPECT_TRUE(single_files().empty()) << single_files().front();
}

TEST_F(PackInstallTest, an_update_needing_three_files_of_a_pack_asks_for_their_spans_only) {
    install_all_but({1, 4, 8});
    serve(write_pack_index(index_), text(pack_));
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    std::vector<std::string> ranges = requests_for(kPackTarget);
    std::vector<std::string> expected{span(1), span(4), span(8)};
    std::sort(ranges.begin(), ranges.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ranges, expected);
    EXPECT_TRUE(single_files().empty()) << single_files().front();
}

TEST_F(PackInstallTest, neighbouring_files_are_asked_for_in_one_range) {
    install_all_but({2, 3});
    serve(write_pack_index(index_), text(pack_));
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    EXPECT_EQ(requests_for(kPackTarget),
              std::vector<std::string>{"bytes=" + std::to_string(2 * kFileSize) + "-" +
                                       std::to_string(4 * kFileSize - 1)});
}

TEST_F(PackInstallTest, a_server_that_ignores_ranges_still_gives_the_files_from_the_pack) {
    install_all_but({1, 4, 8});
    Response whole = text(pack_);
    whole.ranges = Response::Ranges::Ignore;
    serve(write_pack_index(index_), whole);
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    EXPECT_TRUE(single_files().empty()) << single_files().front();
}

struct Lie {
    const char* name;
    // Changes the index, the pack or what the manifest says of the index.
    std::function<void(PackIndex&, std::string& pack, std::optional<std::string>& sha256)> tell;
    std::vector<std::size_t> fetched_alone;  // the files then fetched on their own
    const char* logged;                      // what the run log says
};

std::vector<std::size_t> all_files() {
    std::vector<std::size_t> every;
    for (std::size_t i = 0; i < kFiles; ++i) every.push_back(i);
    return every;
}

class PackLieTest : public PackInstallTest, public ::testing::WithParamInterface<Lie> {};

TEST_P(PackLieTest, falls_back_to_the_single_files_and_installs_correctly) {
    const Lie& lie = GetParam();
    std::optional<std::string> sha256;
    std::string pack = pack_;
    lie.tell(index_, pack, sha256);
    serve(write_pack_index(index_), text(pack), sha256);
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    std::vector<std::string> expected;
    for (const std::size_t i : lie.fetched_alone) expected.push_back(asset_name(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(single_files(), expected);
    const std::string log = log_text();
    EXPECT_NE(log.find(job_.base_url), std::string::npos) << log;
    EXPECT_NE(log.find(lie.logged), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Lies, PackLieTest,
    ::testing::Values(Lie{"offset_past_the_pack",
                          [](PackIndex& index, std::string&, std::optional<std::string>&) {
                              index.packs[0].members[9].offset = index.packs[0].size;
                          },
                          all_files(), "past the end"},
                      Lie{"overlapping_spans",
                          [](PackIndex& index, std::string&, std::optional<std::string>&) {
                              index.packs[0].members[3].offset -= 1;
                          },
                          all_files(), "overlaps"},
                      Lie{"size_not_the_manifests",
                          [](PackIndex& index, std::string&, std::optional<std::string>&) {
                              index.packs[0].members[0].size += 1;
                          },
                          all_files(), "another size"},
                      Lie{"index_digest_not_the_manifests",
                          [](PackIndex&, std::string&, std::optional<std::string>& sha256) {
                              sha256 = std::string(64, '0');
                          },
                          all_files(), "SHA-256 is not the manifest's"},
                      Lie{"a_span_that_hashes_wrong",
                          [](PackIndex&, std::string& pack, std::optional<std::string>&) {
                              pack[5 * kFileSize + 100] ^= 0x20;
                          },
                          {5},
                          "does not match its SHA-256"},
                      Lie{"a_pack_shorter_than_its_index",
                          [](PackIndex&, std::string& pack, std::optional<std::string>&) {
                              pack.resize(7 * kFileSize + 10);
                          },
                          {7, 8, 9},
                          "one by one"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackInstallTest, a_missing_pack_and_a_missing_index_fall_back_to_the_single_files) {
    serve(write_pack_index(index_), testing::with_status(404));
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    EXPECT_EQ(single_files().size(), kFiles);

    server_.reset();
    fs::remove_all(root_);
    std::map<std::string, Response> table{{"/downloads/ostrel-client", text("client 2.0.0")}};
    for (std::size_t i = 0; i < kFiles; ++i) {
        table.emplace("/downloads/assets/" + asset_name(i), text(contents_[i]));
    }
    server_ = std::make_unique<testing::TestServer>(testing::routes(std::move(table)));
    job_.base_url = server_->base_url();
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    EXPECT_EQ(single_files().size(), kFiles);
    EXPECT_NE(log_text().find("status code 404"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
