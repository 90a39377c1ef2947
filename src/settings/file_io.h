#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

}  // namespace ostrel
