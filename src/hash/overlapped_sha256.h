#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace ostrel {

// A SHA-256 that hashes on a thread of its own once the input proves large, so that hashing a big
// download runs beside receiving and writing it instead of after each chunk. Small inputs (most
// assets) are hashed inline and never pay for a thread. The digest is that of the bytes in the
// order given, whichever way they were hashed.
class OverlappedSha256 {
  public:
    // Bytes hashed inline before the thread starts.
    static constexpr std::size_t kInlineBytes = 1U << 20U;

    // Without `overlap` every byte is hashed inline, on the caller's thread: for a caller that
    // is a thread of its own already, where one more hand-over only costs a copy.
    explicit OverlappedSha256(bool overlap = true);
    // Stops and joins the thread without finishing the pending bytes (a cancelled or failed
    // download needs no digest).
    ~OverlappedSha256();
    OverlappedSha256(const OverlappedSha256&) = delete;
    OverlappedSha256& operator=(const OverlappedSha256&) = delete;

    // From now on as if made with `overlap`: for bytes that begin to come from a transfer after
    // a thread of the caller's own hashed the first ones. Nothing changes once a thread ran.
    void overlap();

    // Copies the bytes; the caller may reuse its buffer at once.
    void update(std::span<const std::byte> bytes);
    // Waits for every byte handed over, then 64 lower-case hexadecimal digits. Spent afterwards.
    std::string finish_hex();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
