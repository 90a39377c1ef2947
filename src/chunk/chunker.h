#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::chunk {

// Everything that decides where a chunk ends. An index carries the parameters it was made with,
// so a reader chunks its old file exactly as the publisher chunked the new one, and the defaults
// below can change without breaking published releases.
struct Params {
    std::uint32_t min_size = 0;
    std::uint32_t avg_size = 0;
    std::uint32_t max_size = 0;
    // Normalised chunking: a cut before `avg_size` needs `small_mask_bits` zero bits of the
    // rolling hash, a cut after it only `large_mask_bits`, which pulls sizes towards the average.
    std::uint8_t small_mask_bits = 0;
    std::uint8_t large_mask_bits = 0;
    // Seeds the 256 random words of the rolling hash.
    std::uint64_t gear_seed = 0;
    bool operator==(const Params&) const = default;
};

inline constexpr Params kDefaultParams{
    .min_size = 16U * 1024U,
    .avg_size = 64U * 1024U,
    .max_size = 256U * 1024U,
    // Barely wider than the average's 16 bits before it and two narrower after: a steeper pull
    // towards the average leaves an edited file's boundaries out of step with the old ones for
    // many chunks after the edit (measured: a 1 KiB deletion then cost up to ten chunks).
    .small_mask_bits = 16,
    .large_mask_bits = 14,
    .gear_seed = 0x6f737472656c3031ULL,  // "ostrel01"
};

// No chunk may be longer than this, whatever an index says: it bounds the buffers of a reader.
inline constexpr std::uint32_t kMaxChunkLimit = 16U * 1024U * 1024U;

// Whether the parameters can be chunked with: 64 <= min <= avg <= max <= kMaxChunkLimit and mask
// bits between 1 and 48.
bool params_are_usable(const Params& params);

// Finds chunk boundaries with a gear hash. The hash shifts one bit per byte, so its top bits
// depend only on the last 64 bytes: a boundary depends on the bytes just before it and on where
// the chunk began, and after an insertion or deletion the boundaries fall back into step within
// a chunk or two.
class Chunker {
  public:
    explicit Chunker(const Params& params);

    // The length of the chunk that starts at `data[0]`. `data` must hold at least `max_size`
    // bytes unless it reaches the end of the input. Never 0 for non-empty data.
    std::size_t cut(std::span<const std::byte> data) const;

    const Params& params() const { return params_; }

  private:
    Params params_;
    std::array<std::uint64_t, 256> gear_{};
    std::uint64_t small_mask_ = 0;
    std::uint64_t large_mask_ = 0;
};

}  // namespace ostrel::chunk
