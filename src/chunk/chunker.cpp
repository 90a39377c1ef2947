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

namespace {

// The position just past the first byte of [at, stop) after which the hash has no bit of `mask`
// set, or 0 if there is none; `hash` goes on from its value before `at`.
//
// One byte at a time, each hash waits on the one before it, and that shift-and-add chain, one
// step per byte, bounds the loop. Two bytes at a time, the second byte's hash is
// (hash << 2) + (2 g1 + g2): the chain takes one step per pair, and the first byte's hash and
// the pair's sum are computed beside it.
std::size_t find_cut(const std::uint8_t* bytes, std::size_t at, std::size_t stop,
                     const std::array<std::uint64_t, 256>& gear, std::uint64_t mask,
                     std::uint64_t& hash) {
    std::uint64_t h = hash;
    const auto pair = [&](std::size_t i) {
        const std::uint64_t g1 = gear[bytes[i]];
        const std::uint64_t g2 = gear[bytes[i + 1]];
        const std::uint64_t first = (h << 1U) + g1;
        h = (h << 2U) + ((g1 << 1U) + g2);
        if ((first & mask) == 0) return i + 1;
        if ((h & mask) == 0) return i + 2;
        return std::size_t{0};
    };
    // Eight bytes a round keeps the loop's own count and branch off most bytes.
    for (; at + 8 <= stop; at += 8) {
        if (const std::size_t found = pair(at)) return found;
        if (const std::size_t found = pair(at + 2)) return found;
        if (const std::size_t found = pair(at + 4)) return found;
        if (const std::size_t found = pair(at + 6)) return found;
    }
    for (; at < stop; ++at) {
        h = (h << 1U) + gear[bytes[at]];
        if ((h & mask) == 0) return at + 1;
    }
    hash = h;
    return 0;
}

}  // namespace

std::size_t Chunker::cut(std::span<const std::byte> data) const {
    std::size_t end = data.size();
    if (end <= params_.min_size) return end;
    end = std::min<std::size_t>(end, params_.max_size);
    const std::size_t normal = std::min<std::size_t>(end, params_.avg_size);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());

    // The first min_size bytes can never hold a boundary, so they are not even looked at.
    std::uint64_t hash = 0;
    if (const std::size_t found =
            find_cut(bytes, params_.min_size, normal, gear_, small_mask_, hash))
        return found;
    if (const std::size_t found = find_cut(bytes, normal, end, gear_, large_mask_, hash))
        return found;
    return end;
}

}  // namespace ostrel::chunk
