#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "install/swap.h"
#include "net/http.h"
#include "state/loader_state.h"

namespace ostrel {

struct DownloadOutcome {
    enum class Kind { Success, Cancelled, Failed };
    Kind kind = Kind::Success;
    std::string message;  // only for Failed

    static DownloadOutcome success() { return {Kind::Success, {}}; }
    static DownloadOutcome cancelled() { return {Kind::Cancelled, {}}; }
    static DownloadOutcome failed(std::string message) {
        return {Kind::Failed, std::move(message)};
    }
};

// Seconds since `started` on the monotonic clock, as whole seconds plus nanoseconds; nothing when
// the clock reads earlier than `started`.
std::optional<float> seconds_since(Instant started);

// `dest` with the part after the last dot of its name replaced by `extension` (a name without a
// dot, or whose only dot leads, gains one): ostrel-client -> ostrel-client.download,
// pack.data.bin -> pack.data.download, .hidden -> .hidden.download. Earlier builds named their
// temporary files and backups so; only the tidy-up still looks for them.
std::filesystem::path with_extension(const std::filesystem::path& dest, std::string_view extension);

// "Downloading Ostrel… {}%  ·  {} MB/s" for the cumulative fraction and rate, and once the
// recent rate has settled "  ·  {} left" (time_left_text) after it.
std::string download_status_text(float fraction, float mib_per_second,
                                 std::optional<double> seconds_left = std::nullopt);

// Streams `url` into `dest` through its temporary scratch file below `install_root`, hashing on
// the fly, publishing progress after every chunk, and swaps it in (swap_into_place) only once the
// digest matched.
DownloadOutcome download_file(net::HttpClient& http, const SharedState& state,
                              const std::string& url, const std::filesystem::path& install_root,
                              const std::filesystem::path& dest, std::string_view expected_sha256,
                              std::uint64_t total_bytes, std::uint64_t bytes_before,
                              Instant install_started, const RepaintHandle& repaint,
                              const net::Limits& limits = {},
                              Durability durability = Durability::Cached);

}  // namespace ostrel
