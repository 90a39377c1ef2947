#include "compress/overlapped_decoder.h"

#include <gtest/gtest.h>

#include <memory>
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
    // The 41st frame loses its magic number.
    broken[ends[39]] = static_cast<char>(broken[ends[39]] ^ 0x5A);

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
        {"inflates_past_size", form, data.size() - 1, 999, OverlappedDecoder::Status::TooLarge,
         kFrames - 1},
        {"sink_refuses", form, data.size(), 30, OverlappedDecoder::Status::Stopped, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        std::size_t taken = 0;
        OverlappedDecoder decoder(std::make_unique<FrameDecoder>(c.max_out, c.input.size()),
                                  [&](std::span<const std::byte> raw) {
                                      if (taken++ == c.refuse_after) return false;
                                      out.append(reinterpret_cast<const char*>(raw.data()),
                                                 raw.size());
                                      return true;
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
        EXPECT_EQ(decoder.decoder().frame_end_out(), c.frames_out * kFrame);
    }
}

}  // namespace
}  // namespace ostrel::compress
