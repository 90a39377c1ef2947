// Small assets that come through a pack: the whole pack when most of it is needed, the spans of
// the needed files otherwise, and every way a pack or its index can lie ending in the files
// fetched on their own, installed correctly.

#include <gtest/gtest.h>

#include <map>

#include "compress/zstd_frames.h"
#include "hash/sha256.h"
#include "install/fixture.h"
#include "install/install.h"
#include "install/pack_index.h"
#include "log/run_log.h"
#include "support/random_bytes.h"

namespace ostrel {
namespace {

using install_testing::filler;
using install_testing::range_header;
using install_testing::run_log;
using install_testing::run_log_size;
using install_testing::tree;
using testing::read_file;
using testing::Response;
using testing::text;
using testing::write_file;
namespace fs = std::filesystem;

constexpr std::size_t kFiles = 10;
// 40,960 bytes, so file i covers i * 40960 to (i + 1) * 40960 - 1 of the pack, and the whole pack
// has 409,600.
constexpr std::size_t kFileSize = 40 * 1024;
const std::string kPackTarget = "/downloads/packs/p0.pack";
const std::string kIndexTarget = "/downloads/packs/i.index";

std::string asset_name(std::size_t i) {
    return "sprites/s" + std::to_string(i) + ".png";
}

// Builds a release of ten small files laid end to end in one pack, with the index that describes
// them. A test picks what is already installed, calls serve() to start the server and finish the
// job's fields, runs the install and then reads the server's requests to see how the files came.
// serve() offers every file on its own as well, so an install can end well without the pack.
class PackInstallTest : public ::testing::Test {
  protected:
    PackInstallTest() : state_(make_loader_state()), root_(fs::path(dir_.path()) / "root") {
        job_.install_root = root_;
        job_.build = install_testing::channel_for("ostrel-client", "client 2.0.0");
        job_.retry_delays = {};
        Pack pack{"p0.pack", 0, {}};
        for (std::size_t i = 0; i < kFiles; ++i) {
            contents_.push_back(filler(static_cast<char>('A' + i), kFileSize));
            job_.assets.push_back(install_testing::channel_for(asset_name(i), contents_[i]));
            // pack_.size() is read before the file is appended, which makes it the file's offset:
            // 0 for the first, 40960 for the second. Appending first would shift every member by
            // one file.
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
        // The digest is taken over the very text being served, changes by a test included, so a
        // lie in the index gets past this check and meets the later ones. Only a given
        // index_sha256 makes the digest itself disagree.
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

    // Checks the outcome that holds however the files came: the install finished, every file has
    // its bytes, and the tree holds nothing else. Being a helper with ASSERT inside, it has to be
    // called through ASSERT_NO_FATAL_FAILURE for a failure to stop the test.
    void run_and_expect_every_file() {
        run_install(state_, job_, {});
        ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
            << state_->status.get();
        for (std::size_t i = 0; i < kFiles; ++i) {
            EXPECT_TRUE(read_file(root_ / "assets" / asset_name(i)) == contents_[i]) << i;
        }
        // The whole tree is compared, so a pack, an index or a partial file left behind in the
        // root fails the test as well as a missing file.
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
            // 18 is the length of "/downloads/assets/", which leaves a name as asset_name() makes
            // it, like sprites/s3.png.
            if (target.starts_with("/downloads/assets/")) names.push_back(target.substr(18));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string log_text() const {
        // Flushed first, so that lines still waiting to be written are in the file when it is
        // read.
        runlog::flush(std::chrono::seconds(5));
        const std::string text = read_file(run_log());
        // substr() throws when its start is past the end, so the start is capped at the file's
        // size and a shorter log gives an empty text.
        return text.substr(std::min<std::size_t>(log_start_, text.size()));
    }

    // Noted when the fixture is built: text from earlier tests lies before it and cannot satisfy a
    // search.
    std::uintmax_t log_start_ = run_log_size();
    testing::TempDir dir_;
    SharedState state_;
    fs::path root_;
    InstallJob job_;
    std::vector<std::string> contents_;
    std::string pack_;
    PackIndex index_;
    std::unique_ptr<testing::TestServer> server_;
};

// Both ends of a byte range are included, hence the - 1: file 1 is bytes=40960-81919.
std::string span(std::size_t file) {
    return "bytes=" + std::to_string(file * kFileSize) + "-" +
           std::to_string((file + 1) * kFileSize - 1);
}

TEST_F(PackInstallTest, a_first_install_fetches_the_whole_pack_and_no_file_on_its_own) {
    serve(write_pack_index(index_), text(pack_));
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    EXPECT_EQ(requests_for(kPackTarget), std::vector<std::string>{"-"});
    // front() is evaluated only when the assertion fails, and then there is a first element.
    EXPECT_TRUE(single_files().empty()) << single_files().front();
}

TEST_F(PackInstallTest, an_update_needing_three_files_of_a_pack_asks_for_their_spans_only) {
    // No two of 1, 4 and 8 are neighbours, so each needs a range of its own.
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
    // Files 2 and 3 touch, so one range covers both: bytes=81920-163839.
    EXPECT_EQ(requests_for(kPackTarget),
              std::vector<std::string>{"bytes=" + std::to_string(2 * kFileSize) + "-" +
                                       std::to_string(4 * kFileSize - 1)});
}

TEST_F(PackInstallTest, a_server_that_ignores_ranges_still_gives_the_files_from_the_pack) {
    install_all_but({1, 4, 8});
    Response whole = text(pack_);
    // A server may answer a range request with the whole file, so the install has to find the
    // three files in the full pack; the test checks only that none was fetched on its own.
    whole.ranges = Response::Ranges::Ignore;
    serve(write_pack_index(index_), whole);
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    EXPECT_TRUE(single_files().empty()) << single_files().front();
}

// One way for a pack or its index to be wrong, with the files that must then be fetched singly and
// a piece of the log line that tells why.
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

// PackInstallTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class PackLieTest : public PackInstallTest, public ::testing::WithParamInterface<Lie> {};

TEST_P(PackLieTest, falls_back_to_the_single_files_and_installs_correctly) {
    const Lie& lie = GetParam();
    std::optional<std::string> sha256;
    // The lie works on a copy of the pack and never sees contents_, so the single files and the
    // expected bytes stay as they were.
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
                              // Offset 409600 is the pack's size, so file 9 would start right
                              // behind the last byte. One bad member condemns the index, and all
                              // ten files come singly.
                              index.packs[0].members[9].offset = index.packs[0].size;
                          },
                          all_files(), "past the end"},
                      Lie{"overlapping_spans",
                          [](PackIndex& index, std::string&, std::optional<std::string>&) {
                              // Member 3 now starts at 122879, which is also the last byte of
                              // member 2: they share one byte.
                              index.packs[0].members[3].offset -= 1;
                          },
                          all_files(), "overlaps"},
                      Lie{"size_not_the_manifests",
                          [](PackIndex& index, std::string&, std::optional<std::string>&) {
                              // 40961 no longer agrees with the asset's size in the job. It also
                              // makes member 0 reach into member 1, yet the log must name the
                              // size.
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
                              // Byte 204900 lies in file 5 alone. The length stays as the index
                              // says, so the nine other files are still taken from the pack and
                              // only this one's digest fails.
                              pack[5 * kFileSize + 100] ^= 0x20;
                          },
                          {5},
                          "does not match its SHA-256"},
                      Lie{"a_pack_shorter_than_its_index",
                          [](PackIndex&, std::string& pack, std::optional<std::string>&) {
                              // 286,730 bytes hold files 0 to 6 in full and 10 bytes of file 7, so
                              // 7, 8 and 9 are left to fetch.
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
    // Without this the files of the first run would count as installed and would not be fetched
    // again.
    fs::remove_all(root_);
    // Holds neither index nor pack, while job_ keeps packs and packs_sha256 from serve(), so the
    // index is still asked for.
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

// The same release with compressed packs: its index of version 2 names the raw pack and its
// compressed copy, in which every file is a frame of its own. Half of each file is random, so a
// frame is about half its file and three frames of a pack lie far apart.
const std::string kZstPackTarget = "/downloads/packs/p0.pack.zst";
const std::string kZstIndexTarget = "/downloads/packs/z.index";

std::string hex_of(const std::string& bytes) {
    return to_hex(sha256_of(std::as_bytes(std::span(bytes.data(), bytes.size()))));
}

// The compressed copy of `files`, one frame each, and where each frame lies in `pack`.
std::string compress_pack(const std::vector<std::string>& files, Pack& pack) {
    // The frames are made from one joined text, and lengths tells where to cut it: each file
    // becomes a frame that can be inflated without the others. pack.members must already have an
    // entry for each file, since the callback fills them by index.
    std::string all;
    std::vector<std::uint64_t> lengths;
    for (const std::string& file : files) {
        all += file;
        lengths.push_back(file.size());
    }
    std::string compressed;
    const bool ok = compress::compress_frames(
        std::as_bytes(std::span(all.data(), all.size())), lengths, 3, 1,
        [&](std::size_t piece, std::span<const std::byte> frame) {
            // The size before the append is the frame's offset: the first frame starts at 0 and
            // the second where the first ends.
            pack.members[piece].zst_offset = compressed.size();
            pack.members[piece].zst_size = frame.size();
            compressed.append(reinterpret_cast<const char*>(frame.data()), frame.size());
            return true;
        });
    EXPECT_TRUE(ok);
    pack.zst_size = compressed.size();
    pack.zst_sha256 = hex_of(compressed);
    return compressed;
}

// Refills the base fixture's release with contents that compress well and adds a compressed pack
// next to the raw one. The raw members in index_ stay valid because every file keeps its size,
// 20480 random bytes and 20480 from filler(). index_ describes both packs, and its compressed flag
// chooses which version is written.
class CompressedPackTest : public PackInstallTest {
  protected:
    CompressedPackTest() {
        // The base constructor has already filled these; without clearing, assets and pack bytes
        // would be appended behind the old ones.
        job_.assets.clear();
        pack_.clear();
        Pack& pack = index_.packs[0];
        for (std::size_t i = 0; i < kFiles; ++i) {
            contents_[i] = testing::random_bytes(kFileSize / 2, i) +
                           filler(static_cast<char>('a' + i), kFileSize / 2);
            job_.assets.push_back(install_testing::channel_for(asset_name(i), contents_[i]));
            pack_ += contents_[i];
        }
        pack.sha256 = hex_of(pack_);
        pack.zst_name = "p0.pack.zst";
        zst_pack_ = compress_pack(contents_, pack);
        index_.compressed = true;
    }

    // Both indexes, the raw pack and its compressed copy; the manifest names the compressed
    // packs' index unless `older` (a launcher that reads version 1 only).
    void serve_both(const std::string& zst_index, Response zst_pack, bool older = false,
                    std::optional<std::string> zst_index_sha256 = std::nullopt) {
        PackIndex raw = index_;
        raw.compressed = false;
        std::map<std::string, Response> table{{"/downloads/ostrel-client", text("client 2.0.0")},
                                              {kIndexTarget, text(write_pack_index(raw))},
                                              {kPackTarget, text(pack_)},
                                              {kZstIndexTarget, text(zst_index)},
                                              {kZstPackTarget, std::move(zst_pack)}};
        for (std::size_t i = 0; i < kFiles; ++i) {
            table.emplace("/downloads/assets/" + asset_name(i), text(contents_[i]));
        }
        server_ = std::make_unique<testing::TestServer>(testing::routes(std::move(table)));
        job_.base_url = server_->base_url();
        job_.packs = "packs/i.index";
        job_.packs_sha256 = hex_of(write_pack_index(raw));
        // The raw index is named in either case; the compressed one only for a newer reader, so
        // older leaves zst_packs as it was and the job does not learn of that index.
        if (!older) {
            job_.zst_packs = "packs/z.index";
            job_.zst_packs_sha256 = zst_index_sha256.value_or(hex_of(zst_index));
        }
    }

    // Frame lengths depend on the compressor, so the range is read from the index where span() can
    // calculate it. A frame of 50 bytes at offset 100 gives bytes=100-149.
    std::string frame_range(std::size_t file) const {
        const PackMember& member = index_.packs[0].members[file];
        return "bytes=" + std::to_string(member.zst_offset) + "-" +
               std::to_string(member.zst_offset + member.zst_size - 1);
    }

    std::string zst_pack_;
};

TEST_F(CompressedPackTest, a_first_install_fetches_the_compressed_pack_only) {
    serve_both(write_pack_index(index_), text(zst_pack_));
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    EXPECT_EQ(requests_for(kZstPackTarget), std::vector<std::string>{"-"});
    EXPECT_TRUE(requests_for(kPackTarget).empty());
    EXPECT_TRUE(single_files().empty()) << single_files().front();
    EXPECT_LT(zst_pack_.size(), pack_.size() * 3 / 4);
    // The index is text and may come compressed on the wire; the packs' bytes are counted as
    // they are, so they never do.
    for (const testing::Served& served : server_->served()) {
        // The comparison works both ways: the index request must carry the header and every other
        // request, the client's included, must not.
        const bool text_file = served.request.target == kZstIndexTarget;
        EXPECT_EQ(served.request.headers.contains("accept-encoding"), text_file)
            << served.request.target;
    }
}

TEST_F(CompressedPackTest, an_update_needing_three_files_asks_for_their_frames_only) {
    install_all_but({1, 4, 8});
    serve_both(write_pack_index(index_), text(zst_pack_));
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    std::vector<std::string> ranges = requests_for(kZstPackTarget);
    std::vector<std::string> expected{frame_range(1), frame_range(4), frame_range(8)};
    std::sort(ranges.begin(), ranges.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ranges, expected);
    EXPECT_TRUE(requests_for(kPackTarget).empty());
    EXPECT_TRUE(single_files().empty()) << single_files().front();
}

TEST_F(CompressedPackTest, an_older_reader_installs_from_the_raw_pack) {
    install_all_but({1, 4, 8});
    // true leaves the compressed index out of the job, though the server has it; the install must
    // then ask for raw spans and touch neither compressed file.
    serve_both(write_pack_index(index_), text(zst_pack_), true);
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    std::vector<std::string> ranges = requests_for(kPackTarget);
    std::vector<std::string> expected{span(1), span(4), span(8)};
    std::sort(ranges.begin(), ranges.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ranges, expected);
    EXPECT_TRUE(requests_for(kZstPackTarget).empty());
    EXPECT_TRUE(requests_for(kZstIndexTarget).empty());
}

// A compressed pack cut off in the middle: the run log names the pack, and the files it did not
// bring come in their own compressed forms where the manifest names them, not raw.
TEST_F(CompressedPackTest, files_a_cut_pack_did_not_bring_come_in_their_own_forms) {
    Response cut = text(zst_pack_);
    // Ten bytes into frame 6, so frames 0 to 5 arrive whole and files 6 to 9 are missing.
    const std::size_t cut_at = index_.packs[0].members[6].zst_offset + 10;
    cut.close_after_bytes = cut_at;
    // Called for the job's pack fields; its server is replaced below by one that also has the
    // compressed single files.
    serve_both(write_pack_index(index_), cut);
    std::map<std::string, Response> forms;
    for (std::size_t i = 0; i < kFiles; ++i) {
        Pack alone{"x", 0, {PackMember{asset_name(i), 0, contents_[i].size()}}};
        const std::string form = compress_pack({contents_[i]}, alone);
        Channel& asset = job_.assets[i];
        // The file name without its directory, while the route below has it: s6.png.zst is served
        // under assets/sprites/.
        asset.zst = "s" + std::to_string(i) + ".png.zst";
        asset.zst_size = form.size();
        asset.zst_sha256 = hex_of(form);
        forms.emplace("/downloads/assets/" + asset_name(i) + ".zst", text(form));
    }
    const testing::Handler release = [&] {
        std::map<std::string, Response> table = forms;
        PackIndex raw = index_;
        raw.compressed = false;
        table.emplace("/downloads/ostrel-client", text("client 2.0.0"));
        table.emplace(kIndexTarget, text(write_pack_index(raw)));
        table.emplace(kPackTarget, text(pack_));
        table.emplace(kZstIndexTarget, text(write_pack_index(index_)));
        table.emplace(kZstPackTarget, cut);
        for (std::size_t i = 0; i < kFiles; ++i) {
            table.emplace("/downloads/assets/" + asset_name(i), text(contents_[i]));
        }
        return testing::routes(std::move(table));
    }();
    server_ = std::make_unique<testing::TestServer>(release);
    // The new server has an address of its own; with the old one the job would point at a server
    // that is gone.
    job_.base_url = server_->base_url();

    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    EXPECT_EQ(single_files(),
              (std::vector<std::string>{asset_name(6) + ".zst", asset_name(7) + ".zst",
                                        asset_name(8) + ".zst", asset_name(9) + ".zst"}));
    const std::string log = log_text();
    EXPECT_NE(log.find("pack failed: " + server_->base_url() + kZstPackTarget + ": "),
              std::string::npos)
        << log;
}

// The same idea for the compressed pack. tell may also change files, the contents the frames are
// made from, which gives a well-formed pack whose frames hold the wrong bytes.
struct CompressedLie {
    const char* name;
    // Changes the index of version 2, the compressed pack, the files the frames were made of, or
    // what the manifest says of the index.
    std::function<void(PackIndex&, std::string& zst_pack, std::vector<std::string>& files,
                       std::optional<std::string>& sha256)>
        tell;
    std::vector<std::size_t> fetched_alone;
    const char* logged;
};

class CompressedPackLieTest : public CompressedPackTest,
                              public ::testing::WithParamInterface<CompressedLie> {};

TEST_P(CompressedPackLieTest, falls_back_to_the_single_files_and_installs_correctly) {
    const CompressedLie& lie = GetParam();
    std::optional<std::string> sha256;
    std::string zst_pack = zst_pack_;
    std::vector<std::string> files = contents_;
    lie.tell(index_, zst_pack, files, sha256);
    // Changed files are compressed anew, and compress_pack() updates the frame positions, size and
    // digest in index_, so only the contents are wrong. It replaces zst_pack and the members'
    // frame fields, so a lie that changes files would lose any change to those. With 17 bytes
    // added, file 5 inflates to 40977 while its member still says 40960.
    if (files != contents_) zst_pack = compress_pack(files, index_.packs[0]);
    serve_both(write_pack_index(index_), text(zst_pack), false, sha256);
    ASSERT_NO_FATAL_FAILURE(run_and_expect_every_file());
    std::vector<std::string> expected;
    for (const std::size_t i : lie.fetched_alone) expected.push_back(asset_name(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(single_files(), expected);
    // The raw pack is on the server too but is no substitute here: files the compressed pack fails
    // to bring come singly.
    EXPECT_TRUE(requests_for(kPackTarget).empty());
    const std::string log = log_text();
    EXPECT_NE(log.find(lie.logged), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Lies, CompressedPackLieTest,
    ::testing::Values(
        CompressedLie{"a_frame_that_fails",
                      [](PackIndex& index, std::string& zst, std::vector<std::string>&,
                         std::optional<std::string>&) {
                          // Its magic number: no frame at all.
                          zst[index.packs[0].members[5].zst_offset] ^= 0x40;
                      },
                      {5},
                      "p0.pack.zst: the frame at "},
        CompressedLie{"a_frame_that_inflates_past_the_files_size",
                      [](PackIndex&, std::string&, std::vector<std::string>& files,
                         std::optional<std::string>&) { files[5] += "one byte too many"; },
                      {5},
                      "inflates past its file's size"},
        CompressedLie{"a_frame_of_other_bytes",
                      [](PackIndex&, std::string&, std::vector<std::string>& files,
                         std::optional<std::string>&) { files[5][100] ^= 0x20; },
                      {5},
                      "does not match its SHA-256"},
        CompressedLie{"a_frame_offset_past_the_compressed_pack",
                      [](PackIndex& index, std::string&, std::vector<std::string>&,
                         std::optional<std::string>&) {
                          index.packs[0].members[9].zst_offset = index.packs[0].zst_size;
                      },
                      all_files(), "past the end of p0.pack.zst"},
        CompressedLie{
            "overlapping_frames",
            [](PackIndex& index, std::string&, std::vector<std::string>&,
               std::optional<std::string>&) { index.packs[0].members[3].zst_offset -= 1; },
            all_files(), "overlaps the one before"},
        CompressedLie{"index_digest_not_the_manifests",
                      [](PackIndex&, std::string&, std::vector<std::string>&,
                         std::optional<std::string>& sha256) { sha256 = std::string(64, '0'); },
                      all_files(), "SHA-256 is not the manifest's"},
        CompressedLie{"a_compressed_pack_that_ends_inside_a_frame",
                      [](PackIndex& index, std::string& zst, std::vector<std::string>&,
                         std::optional<std::string>&) {
                          // Leaves ten bytes of frame 7. The index keeps the full zst_size and is
                          // still accepted, so files 0 to 6 come from the pack and only the last
                          // three singly.
                          zst.resize(index.packs[0].members[7].zst_offset + 10);
                      },
                      {7, 8, 9},
                      "one by one"}),
    [](const auto& info) { return std::string(info.param.name); });

// The index of version 2 reads back as written, and a line that breaks its format refuses it.
TEST(PackIndexText, version_2_reads_back_and_refuses_broken_lines) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    PackIndex index;
    index.compressed = true;
    // Both layouts are full without gaps: raw members 0-9 and 10-29 fill 30 bytes, frames 0-6 and
    // 7-19 fill 20. The first name has a space, which reads back because the name ends its line.
    index.packs.push_back(
        Pack{"p.pack", 30, {PackMember{"x y.png", 0, 10, 0, 7}}, a, "q.pack.zst", 20, b});
    index.packs[0].members.push_back(PackMember{"z", 10, 20, 7, 13});
    const std::string text = write_pack_index(index);
    EXPECT_EQ(text, "ostrel-pack-index 2\npack 30 " + a + " p.pack 20 " + b +
                        " q.pack.zst\n0 10 0 7 x y.png\n10 20 7 13 z\n");
    std::string problem;
    EXPECT_EQ(read_pack_index(text, problem), index) << problem;
    // In order: a digest of 63 digits, a name with ../, a member line without its frame fields, a
    // pack line without digests, and version 3. What precedes the broken line is well-formed, so
    // the refusal comes from that line.
    for (const std::string& broken : std::vector<std::string>{
             "ostrel-pack-index 2\npack 30 " + a.substr(1) + " p.pack 20 " + b + " q\n",
             "ostrel-pack-index 2\npack 30 " + a + " p.pack 20 " + b + " ../q\n",
             "ostrel-pack-index 2\npack 30 " + a + " p.pack 20 " + b + " q\n0 10 x\n",
             "ostrel-pack-index 2\npack 30 p.pack\n",
             "ostrel-pack-index 3\n",
         }) {
        EXPECT_FALSE(read_pack_index(broken, problem).has_value()) << broken;
    }
}

}  // namespace
}  // namespace ostrel
