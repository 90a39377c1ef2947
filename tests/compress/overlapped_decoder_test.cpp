#include "compress/overlapped_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/random_bytes.h"

namespace ostrel::compress {
namespace {

std::span<const std::byte> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Half random, half zeros: a form several times the size decoded inline, so the worker takes most.
std::string half_compressible(std::size_t size) {
    std::string out = testing::random_bytes(size, 11);
    for (std::size_t at = 0; at < size; at += 2048) {
        out.replace(at, std::min<std::size_t>(1024, size - at),
                    std::min<std::size_t>(1024, size - at), '\0');
    }
    return out;
}

TEST(OverlappedDecoder, a_big_form_decodes_in_order_and_a_fault_past_the_inline_part_stops_it) {
    // Frames of 128 KiB, as runs of chunks are: several lie ready in one piece.
    constexpr std::size_t kFrame = 128U * 1024U;
    constexpr std::size_t kFrames = 64;
    const std::string data = half_compressible(kFrames * kFrame);
    std::string form;
    std::vector<std::size_t> ends;
    ASSERT_TRUE(compress_frames(bytes_of(data), std::vector<std::uint64_t>(kFrames, kFrame), 1, 2,
                                [&](std::size_t, std::span<const std::byte> frame) {
                                    form.append(reinterpret_cast<const char*>(frame.data()),
                                                frame.size());
                                    ends.push_back(form.size());
                                    return true;
                                }));
    // Every fault below lies past what is decoded inline: the worker meets it.
    ASSERT_GT(ends[29], OverlappedDecoder::kInlineBytes);
    std::string broken = form;
    // The 41st frame loses its magic number: the frames are found no further.
    broken[ends[39]] = static_cast<char>(broken[ends[39]] ^ 0x5A);
    // The 41st frame promises one byte less than its blocks hold: it is found and handed on, and
    // only decompressing it shows the lie.
    std::string lying = form;
    {
        const std::size_t at = ends[39];
        const auto descriptor = static_cast<unsigned char>(lying[at + 4]);
        ASSERT_EQ(descriptor >> 6U, 2U);  // a four-byte content size closes the header
        const bool single_segment = (descriptor & 0x20U) != 0;
        const std::size_t dictionary_bytes =
            std::array<std::size_t, 4>{0, 1, 2, 4}[descriptor & 3U];
        const std::size_t size_at = at + 5 + (single_segment ? 0 : 1) + dictionary_bytes;
        std::uint32_t size = 0;
        std::memcpy(&size, &lying[size_at], 4);
        ASSERT_EQ(size, kFrame);
        size -= 1;
        std::memcpy(&lying[size_at], &size, 4);
    }

    struct Case {
        const char* name;
        const std::string& input;
        std::uint64_t max_out;
        std::size_t refuse_after;  // frames the sink takes before it refuses
        OverlappedDecoder::Status status;
        std::size_t frames_out;  // whole frames that reached the sink
    };
    const std::vector<Case> cases = {
        {"whole", form, data.size(), 999, OverlappedDecoder::Status::Ok, kFrames},
        {"frame_41_damaged", broken, data.size(), 999, OverlappedDecoder::Status::Corrupt, 40},
        {"frame_41_lies_about_its_size", lying, data.size(), 999,
         OverlappedDecoder::Status::Corrupt, 40},
        {"inflates_past_size", form, data.size() - 1, 999, OverlappedDecoder::Status::TooLarge,
         kFrames - 1},
        {"sink_refuses", form, data.size(), 30, OverlappedDecoder::Status::Stopped, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        std::size_t taken = 0;
        std::uint64_t reported_out = 0;
        OverlappedDecoder decoder(
            std::make_unique<FrameDecoder>(c.max_out, c.input.size()),
            [&](std::span<const std::byte> raw) {
                if (taken++ == c.refuse_after) return false;
                out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
                return true;
            },
            [&](std::uint64_t in, std::uint64_t frames_out) {
                // A download continues from here: whole frames, all of them through the sink.
                EXPECT_EQ(frames_out % kFrame, 0U);
                EXPECT_LE(frames_out, out.size());
                EXPECT_GT(frames_out, reported_out);
                const std::size_t frame = frames_out / kFrame;
                EXPECT_EQ(in, ends[frame - 1]);
                reported_out = frames_out;
            });
        OverlappedDecoder::Status fed = OverlappedDecoder::Status::Ok;
        for (std::size_t at = 0; at < c.input.size() && fed == OverlappedDecoder::Status::Ok;
             at += 65536) {
            fed = decoder.feed(
                bytes_of(c.input).subspan(at, std::min<std::size_t>(65536, c.input.size() - at)));
        }
        EXPECT_EQ(decoder.drain(), c.status);
        EXPECT_EQ(out.size(), c.frames_out * kFrame);
        EXPECT_TRUE(out == data.substr(0, out.size()));
        // Where a download continues: never past what the sink took, though the decoder may
        // have gone further while the sink was behind.
        EXPECT_EQ(decoder.frame_end_out(), c.frames_out * kFrame);
        EXPECT_EQ(decoder.frame_end_in(), c.frames_out == 0 ? 0 : ends[c.frames_out - 1]);
        EXPECT_GT(reported_out, OverlappedDecoder::kInlineBytes);
    }
}

// Frames of ours past the inline part, then one above the size decoded whole (not one of ours:
// the stream takes it and all that follows, on the feeding thread), then ours again.
struct MixedForm {
    std::vector<std::uint64_t> starts;  // of the frames, in the file
    std::string data;
    std::string form;
};

MixedForm mixed_form() {
    constexpr std::size_t kFrame = 128U * 1024U;
    std::vector<std::uint64_t> lengths(40, kFrame);
    lengths.push_back(5U << 20U);
    lengths.insert(lengths.end(), 8, kFrame);
    MixedForm mixed;
    std::uint64_t size = 0;
    for (const std::uint64_t length : lengths) {
        mixed.starts.push_back(size);
        size += length;
    }
    mixed.data = half_compressible(size);
    EXPECT_TRUE(compress_frames(
        bytes_of(mixed.data), lengths, 1, 2, [&](std::size_t, std::span<const std::byte> frame) {
            mixed.form.append(reinterpret_cast<const char*>(frame.data()), frame.size());
            return true;
        }));
    return mixed;
}

TEST(OverlappedDecoder, a_frame_too_big_to_hold_whole_goes_through_the_stream_in_its_place) {
    const MixedForm mixed = mixed_form();
    const std::string& data = mixed.data;
    const std::string& form = mixed.form;
    std::string out;
    OverlappedDecoder decoder(std::make_unique<FrameDecoder>(data.size(), form.size()),
                              [&](std::span<const std::byte> raw) {
                                  out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
                                  return true;
                              });
    for (std::size_t at = 0; at < form.size(); at += 65536) {
        ASSERT_EQ(decoder.feed(
                      bytes_of(form).subspan(at, std::min<std::size_t>(65536, form.size() - at))),
                  OverlappedDecoder::Status::Ok);
    }
    EXPECT_EQ(decoder.drain(), OverlappedDecoder::Status::Ok);
    EXPECT_TRUE(out == data);
    EXPECT_EQ(decoder.frame_end_out(), data.size());
    EXPECT_EQ(decoder.frame_end_in(), form.size());
}

TEST(OverlappedDecoder,
     every_byte_is_placed_before_the_sink_sees_it_and_a_failed_place_stops_there) {
    const MixedForm mixed = mixed_form();
    const std::vector<std::uint64_t>& starts = mixed.starts;
    const std::string& data = mixed.data;
    const std::string& form = mixed.form;
    const std::uint64_t size = data.size();

    struct Case {
        const char* name;
        std::uint64_t refused_at;  // placing the byte at this offset fails
        OverlappedDecoder::Status status;
    };
    const std::vector<Case> cases = {
        {"all_placed", size, OverlappedDecoder::Status::Ok},
        {"frame_31_unplaced", starts[30] + 10, OverlappedDecoder::Status::Stopped},
        {"stream_unplaced", starts[40] + (3U << 20U), OverlappedDecoder::Status::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::string placed(size, '\0');
        std::vector<char> covered(size, 0);
        std::string out;
        bool sink_saw_unplaced = false;
        OverlappedDecoder decoder(
            std::make_unique<FrameDecoder>(data.size(), form.size()),
            [&](std::span<const std::byte> raw) {
                std::lock_guard lock(mutex);
                const std::size_t at = out.size();
                for (std::size_t i = 0; i < raw.size(); ++i) {
                    if (covered[at + i] == 0 || placed[at + i] != static_cast<char>(raw[i])) {
                        sink_saw_unplaced = true;
                    }
                }
                out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
                return true;
            },
            {},
            [&](std::uint64_t at, std::span<const std::byte> raw) {
                if (at <= c.refused_at && c.refused_at < at + raw.size()) return false;
                std::lock_guard lock(mutex);
                std::memcpy(&placed[at], raw.data(), raw.size());
                std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(at), raw.size(), 1);
                return true;
            });
        OverlappedDecoder::Status fed = OverlappedDecoder::Status::Ok;
        for (std::size_t at = 0; at < form.size() && fed == OverlappedDecoder::Status::Ok;
             at += 65536) {
            fed = decoder.feed(
                bytes_of(form).subspan(at, std::min<std::size_t>(65536, form.size() - at)));
        }
        EXPECT_EQ(decoder.drain(), c.status);
        EXPECT_FALSE(sink_saw_unplaced);
        EXPECT_TRUE(out == data.substr(0, out.size()));
        // A download continues at the end of a whole frame the sink took (the stream gives the
        // sink a frame's bytes before its end).
        EXPECT_LE(decoder.frame_end_out(), out.size());
        EXPECT_TRUE(decoder.frame_end_out() == size ||
                    std::find(starts.begin(), starts.end(), decoder.frame_end_out()) !=
                        starts.end());
        if (c.status == OverlappedDecoder::Status::Ok) {
            EXPECT_EQ(out.size(), data.size());
        } else {
            // The sink stops at a frame boundary before the byte that could not be placed, and
            // not further back than the bytes placed together with it (a job, or a piece of the
            // stream).
            EXPECT_LE(out.size(), c.refused_at);
            EXPECT_GE(out.size() + (1U << 20U), c.refused_at);
        }
    }
}

}  // namespace
}  // namespace ostrel::compress
