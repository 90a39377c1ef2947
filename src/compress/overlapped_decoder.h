#pragma once

// A FrameDecoder that decompresses on threads of its own once the input proves large, one frame
// beside another, so that decompressing a big form keeps up with receiving it, with writing the
// bytes (place) and with whatever its sink does (handing them to the digest). Small forms, most
// assets, are decoded inline and never pay for a thread. Nothing is thrown across threads: the
// workers' outcome is a status the caller reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "compress/zstd_frames.h"

namespace ostrel::compress {

class OverlappedDecoder {
  public:
    using Status = FrameDecoder::Status;
    // Told that every frame up to `in` bytes of the form and `out` bytes of the file went through
    // the sink: a download may continue from there. Called where the sink is, never on two
    // threads at once.
    using Progress = std::function<void(std::uint64_t in, std::uint64_t out)>;
    // Compressed bytes decoded inline before the threads start.
    static constexpr std::size_t kInlineBytes = 1U << 20U;

    // Puts decompressed bytes where they belong in the file: `out` bytes from its start, as the
    // decoder counts. Called on the decoding threads, two at once, each with what it has just
    // decompressed, still in its cache; so the sink, the one part that must go in order, is left
    // with what needs the order (the digest). False stops the sink before these bytes, as its own
    // refusal would.
    using Place = std::function<bool(std::uint64_t out, std::span<const std::byte> bytes)>;

    // Once the threads started, the sink (and the progress) is called on one of them at a time,
    // never two at once, in order, with the decompressed bytes as the decoder would have given
    // them. With `place`, every byte went through it before the sink sees it, inline ones too.
    OverlappedDecoder(std::unique_ptr<FrameDecoder> decoder, FrameDecoder::Sink sink,
                      Progress progress = {}, Place place = {});
    // Stops the workers without decoding what is still waiting (a dropped download needs none).
    ~OverlappedDecoder();
    OverlappedDecoder(const OverlappedDecoder&) = delete;
    OverlappedDecoder& operator=(const OverlappedDecoder&) = delete;

    // Copies the bytes and hands them on; the caller may reuse its buffer at once. Ok, or the
    // first failure so far: then nothing more is decoded.
    Status feed(std::span<const std::byte> bytes);
    // Waits until every byte handed over went through the decoder and its output through the sink
    // (or one of them failed), and stops the workers. The status; afterwards decoder() and
    // whatever the sink touched belong to the caller again, and feed() decodes inline.
    Status drain();
    // Only between drain() and the next feed(), or before the first.
    const FrameDecoder& decoder() const;
    // Where the last whole frame that went through the sink ends, in the form and in the file:
    // the decoder's own frame end unless the sink refused bytes the decoder had gone past. Only
    // between drain() and the next feed(), or before the first.
    std::uint64_t frame_end_in() const;
    std::uint64_t frame_end_out() const;

    // How the decoding threads keep up, as the feeding thread sees it since they started: the
    // file's bytes handed to them, the time since, and how much of it the feeding thread spent
    // waiting for a free job, that is, holding bytes the line brought faster than the threads
    // decompressed them. On the feeding thread; all zero while decoding inline.
    struct Pace {
        std::uint64_t out = 0;
        std::chrono::steady_clock::duration elapsed{};
        std::chrono::steady_clock::duration waited{};
    };
    Pace pace() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::compress
