// The compressed forms the publishing tool writes, read back by the launcher's own readers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "chunk/chunk_index.h"
#include "compress/zstd_frames.h"
#include "hash/sha256.h"
#include "support/child.h"
#include "support/random_bytes.h"
#include "support/test_server.h"
#include "update/manifest.h"

namespace fs = std::filesystem;
using ostrel::testing::run_child;

namespace ostrel {
namespace {

const std::string kPublish = OSTREL_BINARY_DIR "/tools/ostrel-publish";

using testing::read_file;
using testing::write_file;

// The span points into the string and owns nothing. Passing a temporary works only within one
// expression, as in read_frame_table(bytes_of(read_file(...))), because the temporary dies at its
// end.
std::span<const std::byte> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Compressible, and varied enough that content-defined chunks find their cut points.
std::string game_like(std::size_t size, std::uint64_t seed) {
    std::string out;
    const std::string noise = ostrel::testing::random_bytes(4096, seed);
    // The largest start offset is 3999, so the 24 bytes taken end at 4023 at most and stay inside
    // the 4096 bytes of noise. The loop may overshoot the wanted size, which the resize afterwards
    // cuts back.
    for (std::size_t i = 0; out.size() < size; ++i) {
        out += "sprite " + std::to_string(i) + " ";
        out.append(noise, (i * 37) % 4000, 24);
    }
    out.resize(size);
    return out;
}

// Gives each test a directory of its own and a publish step that returns the manifest as the
// launcher's reader sees it. The tests share the layout client, assets and www below that
// directory.
class PublishCompressed : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("ostrel-publish-zst-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that was killed may have left a directory of this very
        // name behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Takes version_ as it stands at the call, so a test that publishes several releases sets it
    // first. A failed run is reported with EXPECT, since ASSERT cannot be used in a function that
    // returns a value.
    std::optional<Manifest> publish(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--version", version_,
                                         "--client",  "linux-x64=" + (dir_ / "client").string(),
                                         "--assets",  (dir_ / "assets").string(),
                                         "--out",     (dir_ / "www").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = run_child(kPublish, args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return read_manifest(read_file(dir_ / "www/downloads/manifest.json"));
    }

    fs::path dir_;
    std::string version_ = "1";
};

TEST_F(PublishCompressed, forms_decompress_to_the_file_and_frames_hold_whole_chunks) {
    // 3 MiB is enough for several frames and a chunk index, while the 5000 bytes of the small file
    // fit in one frame.
    const std::string big = game_like(3U << 20U, 1);
    const std::string small = game_like(5000, 2);
    write_file(dir_ / "client", big);
    write_file(dir_ / "assets/small.txt", small);
    write_file(dir_ / "assets/noise.bin", ostrel::testing::random_bytes(2U << 20U, 3));
    const std::optional<Manifest> read = publish();
    ASSERT_TRUE(read);
    const fs::path downloads = dir_ / "www/downloads";

    const Channel& client = *find_platform_build(*read);
    // All the optional fields are checked at once because the lines below dereference them without
    // asking again.
    ASSERT_TRUE(client.zst && client.zst_size && client.zst_sha256 && client.zst_frames &&
                client.zst_frames_sha256 && client.chunks);
    const std::string zst = read_file(downloads / *client.zst);
    EXPECT_EQ(zst.size(), *client.zst_size);
    EXPECT_LT(zst.size(), big.size() / 2);
    EXPECT_EQ(to_hex(sha256_of(bytes_of(zst))), *client.zst_sha256);
    const std::optional<std::vector<std::byte>> raw =
        compress::decompress_exact(bytes_of(zst), big.size());
    ASSERT_TRUE(raw);
    // std::equal walks as many bytes as raw holds, so this relies on decompress_exact having been
    // given the size of the original.
    EXPECT_TRUE(std::equal(raw->begin(), raw->end(), bytes_of(big).begin()));

    const std::string table_bytes = read_file(downloads / *client.zst_frames);
    EXPECT_EQ(to_hex(sha256_of(bytes_of(table_bytes))), *client.zst_frames_sha256);
    const std::optional<compress::FrameTable> table =
        compress::read_frame_table(bytes_of(table_bytes));
    const std::optional<chunk::ChunkIndex> index =
        chunk::read_chunk_index(bytes_of(read_file(downloads / *client.chunks)));
    ASSERT_TRUE(table && index);
    EXPECT_EQ(table->compressed_size, zst.size());
    // With a single frame the loop below would prove nothing about where one frame stops and the
    // next begins.
    EXPECT_GT(table->frames.size(), 4U);
    // Each frame, cut out alone by the table, decompresses to exactly its run of chunks.
    std::size_t chunk = 0;
    // Three positions move together: chunk counts records of the index, at is the offset in the
    // compressed file, and raw_at the offset in the original. A frame of two chunks moves chunk by
    // 2, at by its compressed size and raw_at by the two chunk lengths.
    std::uint64_t at = 0;
    std::uint64_t raw_at = 0;
    for (const compress::Frame& frame : table->frames) {
        std::uint64_t run = 0;
        for (std::uint32_t k = 0; k < frame.chunk_count; ++k)
            run += index->chunks.at(chunk++).length;
        EXPECT_EQ(run, frame.raw_size);
        // The frames lie back to back in the file, so the sum of the compressed sizes so far is
        // where this one starts.
        const auto alone = compress::decompress_exact(
            bytes_of(zst).subspan(at, frame.compressed_size), frame.raw_size);
        ASSERT_TRUE(alone);
        EXPECT_TRUE(std::equal(alone->begin(), alone->end(),
                               bytes_of(big).begin() + static_cast<std::ptrdiff_t>(raw_at)));
        at += frame.compressed_size;
        raw_at += frame.raw_size;
    }
    // Every chunk of the index must belong to some frame; a table that stopped early would pass
    // the loop and fail here.
    EXPECT_EQ(chunk, index->chunks.size());

    // A small file is one frame without a table; noise gets no form at all.
    ASSERT_EQ(read->assets.size(), 2U);
    // Assets are listed in byte order of their names, so noise.bin comes before small.txt.
    const Channel& noise = read->assets[0];
    EXPECT_FALSE(noise.zst || noise.zst_size || noise.zst_sha256 || noise.zst_frames);
    EXPECT_FALSE(fs::exists(downloads / "assets/noise.bin.zst"));
    const Channel& text = read->assets[1];
    ASSERT_TRUE(text.zst && text.zst_size);
    EXPECT_FALSE(text.zst_frames);
    // The form's name is relative to the directory of its file, hence the assets directory in
    // front of it here and none for the client.
    EXPECT_TRUE(compress::decompress_exact(bytes_of(read_file(downloads / "assets" / *text.zst)),
                                           small.size()));
}

TEST_F(PublishCompressed, no_compress_publishes_what_older_launchers_read_and_removes_old_forms) {
    write_file(dir_ / "client", game_like(100000, 4));
    write_file(dir_ / "assets/a.txt", game_like(100000, 5));
    // The first release is published with compressed forms, so that the second one has something
    // to take away.
    ASSERT_TRUE(publish());
    ASSERT_TRUE(fs::exists(dir_ / "www/downloads/client.zst"));
    // The version is still 1, which is live by now, so --replace says that this release takes its
    // place.
    const std::optional<Manifest> read = publish({"--no-compress", "--replace"});
    ASSERT_TRUE(read);
    EXPECT_FALSE(find_platform_build(*read)->zst);
    EXPECT_FALSE(read->assets.at(0).zst);
    // The manifest no longer naming a form does not show that the file is gone, so the served tree
    // is looked at as well.
    EXPECT_FALSE(fs::exists(dir_ / "www/downloads/client.zst"));
    EXPECT_FALSE(fs::exists(dir_ / "www/downloads/assets/a.txt.zst"));
}

TEST_F(PublishCompressed, refuses_a_file_named_like_the_compressed_form_of_another_and_bad_levels) {
    write_file(dir_ / "client", "c");
    write_file(dir_ / "assets/a.txt", "a");
    write_file(dir_ / "assets/a.txt.zst", "not the compressed form");
    // The arguments are spelled out because the fixture's publish() expects success, and the first
    // run here has to fail.
    const std::vector<std::string> base = {"--version", "1",
                                           "--client",  "linux-x64=" + (dir_ / "client").string(),
                                           "--assets",  (dir_ / "assets").string(),
                                           "--out",     (dir_ / "www").string()};
    const auto clash = run_child(kPublish, base);
    EXPECT_EQ(clash.exit_code, 1);
    EXPECT_NE(clash.err.find("refusing 'a.txt.zst': the compressed form of 'a.txt'"),
              std::string::npos)
        << clash.err;
    // Without compression nothing else lays claim to the name a.txt.zst, so the same folder
    // becomes publishable.
    std::vector<std::string> no_compress = base;
    no_compress.push_back("--no-compress");
    EXPECT_EQ(run_child(kPublish, no_compress).exit_code, 0);
    // 0 and 20 are out of range, x is no number, and 3x shows that text after a number is not
    // ignored. All are usage errors, with status 2 and not 1.
    for (const std::string level : {"0", "20", "x", "3x"}) {
        std::vector<std::string> args = no_compress;
        args.insert(args.end(), {"--level", level});
        EXPECT_EQ(run_child(kPublish, args).exit_code, 2) << level;
    }
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

TEST_F(PublishCompressed, verify_checks_digests_frame_tables_and_what_each_frame_holds) {
    write_file(dir_ / "client", game_like(3U << 20U, 6));
    // publish() passes --assets in any case, so the folder has to exist. Left empty, it makes the
    // client the one file of the release.
    fs::create_directories(dir_ / "assets");
    const std::optional<Manifest> published = publish();
    ASSERT_TRUE(published);
    const fs::path downloads = dir_ / "www/downloads";
    const std::string www = (dir_ / "www").string();
    const auto clean = run_child(kPublish, {"verify", www});
    EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
    // The four objects are the client itself, its compressed form, its frame table and its chunk
    // index.
    EXPECT_EQ(clean.out,
              "ostrel-publish: v1: all 1 files served right, 1 chunk index, 1 compressed form, 4 "
              "objects\n");

    // The good files are kept in memory, because each case overwrites them on disk and the next
    // one starts from these copies again.
    const std::string zst = read_file(downloads / "client.zst");
    const std::string table_bytes = read_file(downloads / "client.zst.frames");
    const std::string manifest = read_file(downloads / "manifest.json");
    const compress::FrameTable table = *compress::read_frame_table(bytes_of(table_bytes));
    // A frame table off by one: sizes that add up, frames that do not end where their chunks do.
    compress::FrameTable shifted = table;
    // One byte moves from the second frame to the first. The total stays the same, so a check of
    // sums alone would accept this table.
    shifted.frames[0].raw_size += 1;
    shifted.frames[1].raw_size -= 1;
    std::string flipped = zst;
    // XOR with a mask that is not zero is sure to change the byte, and the length stays as it was,
    // so the size check cannot be what catches this case.
    flipped[zst.size() / 2] = static_cast<char>(flipped[zst.size() / 2] ^ 0x55);
    struct Case {
        const char* name;
        std::string zst;
        std::string table;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"table_off_by_one", zst, compress::write_frame_table(shifted),
         "client.zst.frames: frame 1 does not hold whole chunks of the index"},
        {"frame_damaged", flipped, table_bytes, "client.zst: frame "},
        {"cut_short", zst.substr(0, zst.size() - 1), table_bytes,
         "client.zst: " + std::to_string(zst.size() - 1) + " bytes, the manifest says"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(downloads / "client.zst", c.zst);
        write_file(downloads / "client.zst.frames", c.table);
        // The manifest vouches for the lying forms, as a careless publish would have it.
        std::string lying = manifest;
        const std::string old_zst = to_hex(sha256_of(bytes_of(zst)));
        const std::string old_table = to_hex(sha256_of(bytes_of(table_bytes)));
        // For cut_short the old digest and size stay in the manifest, so the length is what verify
        // reports. For table_off_by_one the form is unchanged and the replacement puts the same
        // digest back.
        if (c.zst.size() == zst.size()) {
            lying.replace(lying.find(old_zst), old_zst.size(), to_hex(sha256_of(bytes_of(c.zst))));
        }
        lying.replace(lying.find(old_table), old_table.size(),
                      to_hex(sha256_of(bytes_of(c.table))));
        write_file(downloads / "manifest.json", lying);
        const auto result = run_child(kPublish, {"verify", www});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
    }
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

TEST_F(PublishCompressed, frames_of_a_release_after_the_live_one_hold_either_old_or_new_chunks) {
    const std::string v1 = game_like(3U << 20U, 7);
    // v2 has 20000 bytes overwritten at 1 MiB and 30000 inserted at 2 MiB, so everything behind
    // the insertion moves by 30000 bytes.
    std::string v2 = v1;
    v2.replace(1U << 20U, 20000, ostrel::testing::random_bytes(20000, 8));
    v2.insert(2U << 20U, ostrel::testing::random_bytes(30000, 9));
    struct Case {
        const char* name;
        bool same_out;  // v2 published into the --out where v1 is live
    };
    for (const Case c : {Case{"after_the_live_release", true}, Case{"into_a_fresh_out", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "www");
        fs::create_directories(dir_ / "assets");
        write_file(dir_ / "client", v1);
        version_ = "1";
        ASSERT_TRUE(publish());
        const fs::path downloads = dir_ / "www/downloads";
        // v1's index has to be read now: the next publish puts v2's in its place, and the other
        // case deletes the whole directory.
        const chunk::ChunkIndex old_index =
            *chunk::read_chunk_index(bytes_of(read_file(downloads / "client.chunks")));
        if (!c.same_out) fs::remove_all(dir_ / "www");
        write_file(dir_ / "client", v2);
        version_ = "2";
        const std::optional<Manifest> read = publish();
        ASSERT_TRUE(read);
        const chunk::ChunkIndex index =
            *chunk::read_chunk_index(bytes_of(read_file(downloads / "client.chunks")));
        const compress::FrameTable table =
            *compress::read_frame_table(bytes_of(read_file(downloads / "client.zst.frames")));

        // What an update from v1 lacks: the chunks v1's file does not hold.
        std::set<Sha256Digest> old_chunks;
        // Chunks are compared by digest and not by offset, so those that were merely moved by the
        // insertion still count as held.
        for (const chunk::ChunkRecord& record : old_index.chunks) old_chunks.insert(record.sha256);
        std::vector<std::uint32_t> lengths;
        std::vector<compress::FileRange> lacking;
        std::uint64_t at = 0;
        std::uint64_t lacking_bytes = 0;
        // The index gives lengths, so at adds them up to the chunk's offset in v2. Lengths of 10,
        // 20 and 30 put the third chunk at 30.
        for (const chunk::ChunkRecord& record : index.chunks) {
            lengths.push_back(record.length);
            if (!old_chunks.contains(record.sha256)) {
                lacking.push_back({at, record.length});
                lacking_bytes += record.length;
            }
            at += record.length;
        }
        // With nothing lacking, the comparison at the end could hold as 0 equals 0 and show
        // nothing.
        ASSERT_GT(lacking_bytes, 0U);
        const std::optional<compress::FrameLookup> lookup =
            compress::frames_holding(table, lengths, lacking);
        ASSERT_TRUE(lookup);
        std::uint64_t fetched = 0;
        for (std::size_t i = 0; i < table.frames.size(); ++i) {
            // Raw sizes are added, not compressed ones, so that the sum can be compared with the
            // lengths of the lacking chunks.
            if (lookup->needed[i]) fetched += table.frames[i].raw_size;
        }
        if (c.same_out) {
            // The frames an update fetches hold the new chunks and nothing else.
            EXPECT_EQ(fetched, lacking_bytes);
        } else {
            // Without a live release, runs of about two chunks as ever, old and new mixed.
            std::vector<compress::Piece> plain = compress::plan_frames(v2.size(), lengths);
            ASSERT_EQ(plain.size(), table.frames.size());
            for (std::size_t i = 0; i < plain.size(); ++i) {
                EXPECT_EQ(plain[i].chunks, table.frames[i].chunk_count) << i;
            }
            // A frame that mixes old and new chunks is fetched whole, so more arrives than the
            // update lacks.
            EXPECT_GT(fetched, lacking_bytes);
        }
    }
}

}  // namespace
}  // namespace ostrel
