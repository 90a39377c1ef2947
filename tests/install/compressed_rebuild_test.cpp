// A file rebuilt from its older version fetches the chunks it lacks as whole frames of the
// compressed form, in few ranges, and uses ranges of the file itself when the frame table lies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "chunk/chunk_index.h"
#include "compress/zstd_frames.h"
#include "install/fixture.h"
#include "install/install.h"
#include "support/random_bytes.h"
#include "support/test_server.h"

namespace ostrel {
namespace {

using testing::read_file;
using testing::text;
using testing::write_file;
namespace fs = std::filesystem;

// These are request paths as the server logs them. `ranges_of` compares them as whole strings to
// tell compressed fetches from raw ones, so they must agree with the names set in `serve_and_run`.
constexpr const char* kZstTarget = "/downloads/assets/big.pak.zst";
constexpr const char* kRawTarget = "/downloads/assets/big.pak";

std::span<const std::byte> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Zeroes the second half of each 1024-byte block, so the data compresses while the random halves
// keep the blocks distinct. The last run is cut to what remains: for a size of 1800, the pass at
// 1536 clears 264 bytes and the length stays 1800.
std::string half_compressible(std::size_t size, std::uint64_t seed) {
    std::string out = testing::random_bytes(size, seed);
    for (std::size_t at = 512; at < size; at += 1024) {
        const std::size_t n = std::min<std::size_t>(512, size - at);
        out.replace(at, n, n, '\0');
    }
    return out;
}

const std::string kOld = half_compressible(3U << 20U, 21);
// Must stay below `kOld`, since globals in one file are initialised in order of definition. The 16
// KiB replacement at 1 MiB keeps the length, while the 12 KiB insertion at 2200 KiB shifts
// everything after it, giving 3158016 bytes. That leaves 1160 KiB of untouched data between the
// edits.
const std::string kNew = [] {
    std::string bytes = kOld;
    bytes.replace(1U << 20U, 16 * 1024, testing::random_bytes(16 * 1024, 22));
    bytes.insert(2200 * 1024, testing::random_bytes(12 * 1024, 23));
    return bytes;
}();

// Each call overwrites the same `indexed` file. It lies beside `root`, not inside it, so it stays
// out of the tree that `serve_and_run` compares.
chunk::ChunkIndex index_of(const testing::TempDir& dir, const std::string& content) {
    const std::string path = dir.path() + "/indexed";
    write_file(path, content);
    return chunk::index_file(path)->index.value();
}

// Prepares a matching chunk index, compressed form and frame table for `kNew`, over an install
// that still holds `kOld`. A test passes `serve_and_run` the true table or an altered one, then
// reads the server's log through `ranges_of`.
class CompressedRebuild : public ::testing::Test {
  protected:
    CompressedRebuild() : state_(make_loader_state()), root_(fs::path(dir_.path()) / "root") {
        index_ = index_of(dir_, kNew);
        std::vector<std::uint32_t> lengths;
        for (const chunk::ChunkRecord& record : index_.chunks) lengths.push_back(record.length);
        const std::vector<compress::Piece> pieces = compress::plan_frames(kNew.size(), lengths);
        std::vector<std::uint64_t> raw_lengths;
        for (const compress::Piece& piece : pieces) raw_lengths.push_back(piece.length);
        table_.raw_size = kNew.size();
        // A non-fatal check, because gtest's fatal assertions cannot be used in a constructor.
        EXPECT_TRUE(compress::compress_frames(
            bytes_of(kNew), raw_lengths, 3, 2,
            [&](std::size_t i, std::span<const std::byte> frame) {
                // The bytes and their table row are appended in the same call, so rows follow file
                // order and a frame's offset is the sum of the compressed sizes before it.
                zst_.append(reinterpret_cast<const char*>(frame.data()), frame.size());
                table_.frames.push_back({static_cast<std::uint32_t>(frame.size()),
                                         static_cast<std::uint32_t>(raw_lengths[i]),
                                         pieces[i].chunks});
                table_.compressed_size += frame.size();
                return true;
            }));
        fs::create_directories(root_ / "assets");
        write_file(root_ / "ostrel-client", "client");
        write_file(root_ / "assets/big.pak", kOld);
        job_.install_root = root_;
        job_.build = install_testing::channel_for("ostrel-client", "client");
        job_.retry_delays.clear();
    }

    void serve_and_run(const std::string& table_bytes) {
        const std::string index_bytes = chunk::write_chunk_index(index_);
        Channel big = install_testing::channel_for("big.pak", kNew);
        big.chunks = "big.pak.chunks";
        big.chunks_sha256 = testing::sha256_hex(index_bytes);
        big.zst = "big.pak.zst";
        big.zst_size = zst_.size();
        big.zst_sha256 = testing::sha256_hex(zst_);
        big.zst_frames = "big.pak.zst.frames";
        // The digest is taken from the very bytes served, so an altered table still matches it and
        // can only be found out by its contents.
        big.zst_frames_sha256 = testing::sha256_hex(table_bytes);
        job_.assets = {big};
        server_ = std::make_unique<testing::TestServer>(
            testing::routes({{"/downloads/ostrel-client", text("client")},
                             {kRawTarget, text(kNew)},
                             {"/downloads/assets/big.pak.chunks", text(index_bytes)},
                             {"/downloads/assets/big.pak.zst.frames", text(table_bytes)},
                             {kZstTarget, text(zst_)}}));
        job_.base_url = server_->base_url();
        run_install(state_, job_, {});
        // A fatal failure returns from this helper only; the calling test still goes on to its own
        // checks.
        ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
            << state_->status.get();
        EXPECT_TRUE(read_file(root_ / "assets/big.pak") == kNew);
        // The exact list also proves that no temporary or backup file is left behind.
        EXPECT_EQ(install_testing::tree(root_),
                  (std::vector<std::string>{"assets", "assets/big.pak", "ostrel-client"}));
    }

    // Gives one entry per request, in log order. A request without a range shows up as "-", which
    // is how a fetch of the whole file is recognised.
    std::vector<std::string> ranges_of(const std::string& target) const {
        std::vector<std::string> ranges;
        for (const testing::Served& served : server_->served()) {
            if (served.request.target == target) {
                ranges.push_back(install_testing::range_header(served.request));
            }
        }
        return ranges;
    }

    // Declared before `root_`, whose initialiser reads this directory's path.
    testing::TempDir dir_;
    SharedState state_;
    fs::path root_;
    InstallJob job_;
    chunk::ChunkIndex index_;
    std::string zst_;
    compress::FrameTable table_;
    std::unique_ptr<testing::TestServer> server_;
};

TEST_F(CompressedRebuild, fetches_only_the_frames_of_the_chunks_the_old_file_lacks) {
    // The frames that hold a chunk the old file does not have, runs of them merged into one range.
    std::set<Sha256Digest> old_chunks;
    for (const chunk::ChunkRecord& record : index_of(dir_, kOld).chunks) {
        old_chunks.insert(record.sha256);
    }
    std::vector<std::string> expected;
    std::size_t chunk = 0;
    std::uint64_t at = 0;
    // A plain flag and offset rather than an optional: GCC's -O3 warns, wrongly, that the
    // optional's value may be read uninitialised.
    bool in_run = false;
    std::uint64_t run_start = 0;
    // `at` is the compressed offset of the current frame and moves on only after a run has been
    // closed. With compressed sizes 100, 200 and 50 and only the middle frame needed, the run
    // starts at 100 and closes when `at` is 300, giving "bytes=100-299", as range ends are
    // inclusive.
    for (const compress::Frame& frame : table_.frames) {
        bool needed = false;
        for (std::uint32_t k = 0; k < frame.chunk_count; ++k) {
            // `|=` evaluates its right side even when `needed` is already true. A short-circuiting
            // `||` would skip the increment and pair later frames with the wrong chunks.
            needed |= !old_chunks.contains(index_.chunks[chunk++].sha256);
        }
        if (needed && !in_run) {
            in_run = true;
            run_start = at;
        }
        if (!needed && in_run) {
            expected.push_back("bytes=" + std::to_string(run_start) + "-" + std::to_string(at - 1));
            in_run = false;
        }
        at += frame.compressed_size;
    }
    // A run that reaches the last frame has no unneeded frame after it to close it.
    if (in_run) {
        expected.push_back("bytes=" + std::to_string(run_start) + "-" + std::to_string(at - 1));
    }
    // Checks the test data before the install runs: if the edits shared one run, the test would no
    // longer cover separate ranges.
    ASSERT_EQ(expected.size(), 2U) << "one run of frames per edit";

    serve_and_run(compress::write_frame_table(table_));

    // Ranges travel side by side and are logged as they end, in any order.
    std::vector<std::string> asked = ranges_of(kZstTarget);
    std::sort(asked.begin(), asked.end());
    // Both lists are sorted as text, not by offset, which is enough to compare them as sets.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
    EXPECT_TRUE(ranges_of(kRawTarget).empty());
}

TEST_F(CompressedRebuild, a_frame_table_off_by_one_falls_back_to_ranges_of_the_file) {
    // Sizes that still add up, but a frame that no longer ends where its chunks do.
    compress::FrameTable lying = table_;
    // Needs at least three frames. The compressed sizes stay true, so only the raw boundary
    // between these two frames is wrong.
    lying.frames[1].raw_size += 1;
    lying.frames[2].raw_size -= 1;

    serve_and_run(compress::write_frame_table(lying));

    EXPECT_TRUE(ranges_of(kZstTarget).empty());
    const std::vector<std::string> raw = ranges_of(kRawTarget);
    // Without this check the loop below would pass with no requests at all.
    ASSERT_FALSE(raw.empty());
    for (const std::string& range : raw) EXPECT_NE(range, "-") << "the file was fetched whole";
}

}  // namespace
}  // namespace ostrel
