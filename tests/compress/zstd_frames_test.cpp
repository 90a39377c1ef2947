/*
 * Checks that data cut into separate zstd frames survives the way there and back, and that the
 * plans and the table describing such frames hold. compress_frames hands finished frames to a
 * callback that joins them into one form. FrameDecoder takes that form in pieces, passes the raw
 * bytes to a sink and remembers where the last whole frame ended on both sides, which is what lets
 * a later decoder continue from there. The remaining tests cover the byte limits, the stored frame
 * table and the choice of frame lengths from chunk sizes.
 */
#include "compress/zstd_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/random_bytes.h"

namespace ostrel::compress {
namespace {

// A view without a copy: the string has to outlive the span and must not change while it is in
// use.
std::span<const std::byte> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Text that compresses, with a random stretch in the middle that does not.
std::string mixed_data() {
    std::string data;
    // A line has at most 9 bytes, so the loop ends between 300,000 and 300,008. The numbers repeat
    // after 977 lines, which is what makes the text compress. With the random stretch the result
    // is a little over 400,000 bytes.
    for (int i = 0; data.size() < 300'000; ++i) data += "line " + std::to_string(i % 977) + "\n";
    return data.substr(0, 150'000) + testing::random_bytes(100'000, 7) + data.substr(150'000);
}

struct Compressed {
    std::string bytes;
    std::vector<std::uint64_t> frame_ends;  // in the compressed form
};

Compressed compress(const std::string& data, const std::vector<std::uint64_t>& lengths,
                    unsigned threads) {
    Compressed out;
    // The callback appends without looking at the frame's index, so the joined form is right only
    // if frames arrive in order, whichever thread made them. A swap would show as wrong data after
    // decoding.
    const bool ok = compress_frames(
        bytes_of(data), lengths, 3, threads, [&](std::size_t, std::span<const std::byte> frame) {
            out.bytes.append(reinterpret_cast<const char*>(frame.data()), frame.size());
            out.frame_ends.push_back(out.bytes.size());
            return true;
        });
    EXPECT_TRUE(ok);
    return out;
}

TEST(ZstdFrames, frames_made_on_several_threads_decompress_in_order_from_pieces_of_any_size) {
    const std::string data = mixed_data();
    // The lengths must add up to the data: the first four make 220,001 and the last takes the
    // rest. They include a frame of a single byte, and the fourth frame lies wholly inside the
    // random stretch.
    const std::vector<std::uint64_t> lengths = {1, 70'000, 100'000, 50'000, data.size() - 220'001};
    const Compressed form = compress(data, lengths, 3);
    ASSERT_EQ(form.frame_ends.size(), lengths.size());
    // The random quarter cannot shrink, so the limit of 60 percent leaves about 35 percent of the
    // total size for the text.
    EXPECT_LT(form.bytes.size(), data.size() * 6 / 10);

    FrameDecoder decoder(data.size(), form.bytes.size());
    std::string out;
    std::vector<std::uint64_t> seen_frame_ends;
    // Pieces of 997 bytes pay no heed to frame boundaries, so one piece may hold the end of one
    // frame and the start of the next.
    for (std::size_t at = 0; at < form.bytes.size(); at += 997) {
        const auto piece =
            bytes_of(form.bytes).subspan(at, std::min<std::size_t>(997, form.bytes.size() - at));
        ASSERT_EQ(decoder.feed(piece,
                               [&](std::span<const std::byte> raw) {
                                   out.append(reinterpret_cast<const char*>(raw.data()),
                                              raw.size());
                                   return true;
                               }),
                  FrameDecoder::Status::Ok);
        // Two frames can end within one piece, and then only the later end is seen. That is why
        // the check below asks that each reported end be real, not that each real end be reported.
        if (seen_frame_ends.empty() || seen_frame_ends.back() != decoder.frame_end_in()) {
            seen_frame_ends.push_back(decoder.frame_end_in());
        }
    }
    EXPECT_EQ(out, data);
    EXPECT_TRUE(decoder.at_frame_end());
    EXPECT_EQ(decoder.frame_end_out(), data.size());
    // Every frame end the decoder reports is a real one.
    for (const std::uint64_t end : seen_frame_ends) {
        // Zero stands for no frame finished yet and is not an entry of frame_ends.
        if (end == 0) continue;
        EXPECT_NE(std::find(form.frame_ends.begin(), form.frame_ends.end(), end),
                  form.frame_ends.end())
            << end;
    }
}

TEST(ZstdFrames, a_decoder_started_at_a_frame_boundary_continues_from_there) {
    const std::string data = mixed_data();
    const std::vector<std::uint64_t> lengths = {120'000, data.size() - 120'000};
    const Compressed form = compress(data, lengths, 1);
    // The limits stay those of the whole form, while the last two arguments say how much of it,
    // compressed and raw, is already done. The ends reported afterwards count from the start of
    // the whole form too.
    FrameDecoder decoder(data.size(), form.bytes.size(), form.frame_ends[0], 120'000);
    std::string out;
    ASSERT_EQ(decoder.feed(bytes_of(form.bytes).subspan(form.frame_ends[0]),
                           [&](std::span<const std::byte> raw) {
                               out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
                               return true;
                           }),
              FrameDecoder::Status::Ok);
    EXPECT_EQ(out, data.substr(120'000));
    EXPECT_EQ(decoder.frame_end_in(), form.bytes.size());
    EXPECT_EQ(decoder.frame_end_out(), data.size());
}

TEST(ZstdFrames, forms_that_lie_are_caught_without_passing_bytes_past_the_limits) {
    const std::string data(200'000, 'z');
    const Compressed form = compress(data, {100'000, 100'000}, 2);
    struct Case {
        const char* name;
        std::string input;
        std::uint64_t max_out;
        std::uint64_t max_in;
        FrameDecoder::Status status;
        // True when the decoder rests at a frame end and all raw bytes came through. The truncated
        // form needs this: its status is Ok, because more input could still follow, and only the
        // missing frame end tells that it is incomplete.
        bool whole;
    };
    const std::vector<Case> cases = {
        {"inflates_past_size", form.bytes, data.size() - 1, form.bytes.size(),
         FrameDecoder::Status::TooLarge, false},
        {"longer_than_said", form.bytes, data.size(), form.bytes.size() - 1,
         FrameDecoder::Status::TooLong, false},
        {"garbage", std::string(64, 'x'), data.size(), 64, FrameDecoder::Status::Corrupt, false},
        {"truncated_last_frame", form.bytes.substr(0, form.bytes.size() - 1), data.size(),
         form.bytes.size(), FrameDecoder::Status::Ok, false},
        {"exact", form.bytes, data.size(), form.bytes.size(), FrameDecoder::Status::Ok, true},
    };
    for (const Case& c : cases) {
        FrameDecoder decoder(c.max_out, c.max_in);
        std::uint64_t passed = 0;
        const auto status = decoder.feed(bytes_of(c.input), [&](std::span<const std::byte> raw) {
            passed += raw.size();
            return true;
        });
        EXPECT_EQ(status, c.status) << c.name;
        // Holds for the refused forms as well: with a limit of 199,999 the sink must not be given
        // the 200,000th byte before the error is reported.
        EXPECT_LE(passed, c.max_out) << c.name;
        EXPECT_EQ(decoder.at_frame_end() && passed == data.size(), c.whole) << c.name;
    }
}

TEST(ZstdFrames, frame_table_reads_back_and_refuses_what_it_cannot_have_written) {
    // Consistent by its sums: the frames' compressed sizes 10 + 30 give 40 and their raw sizes 100
    // + 200 give 300. Each total changed by one below contradicts them.
    const FrameTable table{300, 40, {{10, 100, 2}, {30, 200, 3}}};
    const std::string bytes = write_frame_table(table);
    EXPECT_EQ(read_frame_table(bytes_of(bytes)), table);

    // Changes one byte of a fresh copy. Numbers are stored lowest byte first, so putting 45 in
    // place of 44 at offset 16 turns 300 into 301.
    const auto with = [&](std::size_t at, char value) {
        std::string changed = bytes;
        changed[at] = value;
        return changed;
    };
    const std::vector<std::pair<const char*, std::string>> lies = {
        {"magic", with(0, 'X')},
        {"version", with(8, 2)},
        {"raw_size_off_by_one", with(16, static_cast<char>(301 & 0xFF))},
        {"compressed_size_off_by_one", with(24, 41)},
        {"count_off_by_one", with(32, 3)},
        {"empty_frame", with(kTableHeaderBytes + 4, 0)},
        {"cut_short", bytes.substr(0, bytes.size() - 1)},
        {"header_only", bytes.substr(0, kTableHeaderBytes - 1)},
    };
    for (const auto& [name, lie] : lies) EXPECT_FALSE(read_frame_table(bytes_of(lie))) << name;
}

TEST(ZstdFrames, frames_hold_runs_of_whole_chunks_or_fixed_pieces_without_an_index) {
    const std::vector<std::uint32_t> chunks = {100, 50, 200, 10, 5};
    // 100 + 50 reaches 150 and closes the first run. The chunk of 200 is over the target but stays
    // whole in a run of its own, and 10 + 5 are left for the last.
    const std::vector<Piece> runs = plan_frames(365, chunks, 150);
    ASSERT_EQ(runs.size(), 3U);
    EXPECT_EQ(runs[0].length, 150U);
    EXPECT_EQ(runs[0].chunks, 2U);
    EXPECT_EQ(runs[1].length, 200U);
    EXPECT_EQ(runs[1].chunks, 1U);
    EXPECT_EQ(runs[2].length, 15U);
    EXPECT_EQ(runs[2].chunks, 2U);

    // One byte more than two full pieces gives a third piece of length 1. Empty input gives no
    // piece at all, rather than one of length zero.
    const std::vector<Piece> plain = plan_frames(kPlainFrameBytes * 2 + 1, {});
    ASSERT_EQ(plain.size(), 3U);
    EXPECT_EQ(plain[2].length, 1U);
    EXPECT_TRUE(plan_frames(0, {}).empty());
}

TEST(ZstdFrames, frames_planned_against_a_previous_release_never_mix_old_and_new_chunks) {
    const std::vector<std::uint32_t> chunks = {100, 50, 60, 200, 10, 5, 300};
    // One flag per chunk, 1 for a chunk the previous release has. With limits 150 and 1000, 100 +
    // 50 closes by size, 60 is closed by the switch to new chunks, 200 + 10 by the switch back,
    // and 5 and 300 stand alone. With the limits exchanged, the three old chunks make 210 and the
    // new 200 closes at once, leaving 10 by itself.
    const std::vector<std::uint8_t> known = {1, 1, 1, 0, 0, 1, 0};
    const auto lengths_and_counts = [](const std::vector<Piece>& pieces) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
        for (const Piece& piece : pieces) out.emplace_back(piece.length, piece.chunks);
        return out;
    };
    using Runs = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    // Old runs close at 150 bytes, new ones at 1000: a switch closes either.
    EXPECT_EQ(lengths_and_counts(plan_frames_against(chunks, known, 150, 1000)),
              (Runs{{150, 2}, {60, 1}, {210, 2}, {5, 1}, {300, 1}}));
    // New runs close at their own size too.
    EXPECT_EQ(lengths_and_counts(plan_frames_against(chunks, known, 1000, 150)),
              (Runs{{210, 3}, {200, 1}, {10, 1}, {5, 1}, {300, 1}}));
}

}  // namespace
}  // namespace ostrel::compress
