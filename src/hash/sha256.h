#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ostrel {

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

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Lower-case hex digest of a regular file read in 64 KiB blocks, or nullopt when it cannot be
// opened, is anything but a regular file (a FIFO, a device) or any read fails.
std::optional<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace ostrel
