#include "chunk/chunker.h"

#include <algorithm>

namespace ostrel::chunk {

namespace {

// SplitMix64: a fixed, well-mixed sequence from one seed, so the table travels as eight bytes.
std::uint64_t split_mix(std::uint64_t& state) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

// The top `bits` bits: those that have seen the most bytes of the window.
std::uint64_t top_bits(std::uint8_t bits) {
    return ~std::uint64_t{0} << (64U - bits);
}

}  // namespace

bool params_are_usable(const Params& params) {
    return params.min_size >= 64 && params.min_size <= params.avg_size &&
           params.avg_size <= params.max_size && params.max_size <= kMaxChunkLimit &&
           params.small_mask_bits >= 1 && params.small_mask_bits <= 48 &&
           params.large_mask_bits >= 1 && params.large_mask_bits <= 48;
}

Chunker::Chunker(const Params& params)
    : params_(params),
      small_mask_(top_bits(params.small_mask_bits)),
      large_mask_(top_bits(params.large_mask_bits)) {
    std::uint64_t state = params.gear_seed;
    for (std::uint64_t& word : gear_) word = split_mix(state);
}

std::size_t Chunker::cut(std::span<const std::byte> data) const {
    std::size_t end = data.size();
    if (end <= params_.min_size) return end;
    end = std::min<std::size_t>(end, params_.max_size);
    const std::size_t normal = std::min<std::size_t>(end, params_.avg_size);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());

    // The first min_size bytes can never hold a boundary, so they are not even looked at.
    std::uint64_t hash = 0;
    std::size_t i = params_.min_size;
    for (; i < normal; ++i) {
        hash = (hash << 1U) + gear_[bytes[i]];
        if ((hash & small_mask_) == 0) return i + 1;
    }
    for (; i < end; ++i) {
        hash = (hash << 1U) + gear_[bytes[i]];
        if ((hash & large_mask_) == 0) return i + 1;
    }
    return end;
}

}  // namespace ostrel::chunk
