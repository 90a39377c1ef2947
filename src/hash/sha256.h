#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ostrel {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256; OpenSSL stays behind this type.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> bytes);
    // 64 lower-case hexadecimal digits. The object is spent afterwards.
    std::string finish_hex();
    // The raw 32 bytes. The object is spent afterwards.
    Sha256Digest finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The digest of one buffer. Cheap enough per call for buffers of a few KiB and up.
Sha256Digest sha256_of(std::span<const std::byte> bytes);

// 64 lower-case hexadecimal digits.
std::string to_hex(const Sha256Digest& digest);

// Lower-case hex digest of a regular file read in 64 KiB blocks, or nullopt when it cannot be
// opened, is anything but a regular file (a FIFO, a device) or any read fails.
std::optional<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace ostrel
