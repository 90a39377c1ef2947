#pragma once

// A FrameDecoder that runs on a thread of its own once the input proves large, so that
// decompressing a big form (and whatever its sink does: writing the file, handing the bytes to
// the digest) runs beside receiving it instead of between one piece and the next. Small forms,
// most assets, are decoded inline and never pay for a thread. Nothing is thrown across threads:
// the worker's outcome is a status the caller reads.

#include <cstddef>
#include <memory>
#include <span>

#include "compress/zstd_frames.h"

namespace ostrel::compress {

class OverlappedDecoder {
  public:
    using Status = FrameDecoder::Status;
    // Compressed bytes decoded inline before the thread starts.
    static constexpr std::size_t kInlineBytes = 1U << 20U;

    // The sink is called on the worker thread once it started, never on two threads at once.
    OverlappedDecoder(std::unique_ptr<FrameDecoder> decoder, FrameDecoder::Sink sink);
    // Stops the worker without decoding what is still waiting (a dropped download needs none).
    ~OverlappedDecoder();
    OverlappedDecoder(const OverlappedDecoder&) = delete;
    OverlappedDecoder& operator=(const OverlappedDecoder&) = delete;

    // Copies the bytes and hands them on; the caller may reuse its buffer at once. Ok, or the
    // first failure of the decoder so far: then nothing more is decoded.
    Status feed(std::span<const std::byte> bytes);
    // Waits until every byte handed over went through the decoder (or it failed), and stops the
    // worker. The decoder's status; afterwards decoder() and whatever the sink touched belong to
    // the caller again, and feed() decodes inline.
    Status drain();
    // Only between drain() and the next feed(), or before the first.
    const FrameDecoder& decoder() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::compress
