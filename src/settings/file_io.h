#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostrel {

// Writes every byte, retrying after interruptions and short writes. nullopt when all went out;
// otherwise the errno of the failing write, or 0 when a write accepted no bytes at all.
inline std::optional<int> write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (put == 0) return 0;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return std::nullopt;
}

// The same, at `offset` of the file, leaving the descriptor's position alone: threads may write
// different parts of one file at once.
inline std::optional<int> pwrite_all(int fd, const void* data, std::size_t size,
                                     std::uint64_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (put == 0) return 0;
        bytes += put;
        size -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return std::nullopt;
}

}  // namespace ostrel
