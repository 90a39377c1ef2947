#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostrel {

namespace file_io_detail {

// `put(bytes, size, done)` writes from `bytes`, `done` bytes into the whole, like write(2).
template <typename Put>
std::optional<int> put_all(const void* data, std::size_t size, Put put) {
    const auto* bytes = static_cast<const char*>(data);
    std::uint64_t done = 0;
    while (size > 0) {
        const ssize_t taken = put(bytes, size, done);
        if (taken < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (taken == 0) return 0;
        bytes += taken;
        size -= static_cast<std::size_t>(taken);
        done += static_cast<std::uint64_t>(taken);
    }
    return std::nullopt;
}

}  // namespace file_io_detail

// Writes every byte, retrying after interruptions and short writes. nullopt when all went out;
// otherwise the errno of the failing write, or 0 when a write accepted no bytes at all.
inline std::optional<int> write_all(int fd, const void* data, std::size_t size) {
    return file_io_detail::put_all(data, size,
                                   [fd](const char* bytes, std::size_t left, std::uint64_t) {
                                       return ::write(fd, bytes, left);
                                   });
}

// The same, at `offset` of the file, leaving the descriptor's position alone: threads may write
// different parts of one file at once.
inline std::optional<int> pwrite_all(int fd, const void* data, std::size_t size,
                                     std::uint64_t offset) {
    return file_io_detail::put_all(
        data, size, [fd, offset](const char* bytes, std::size_t left, std::uint64_t done) {
            return ::pwrite(fd, bytes, left, static_cast<off_t>(offset + done));
        });
}

}  // namespace ostrel
