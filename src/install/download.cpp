#include "install/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "hash/overlapped_sha256.h"
#include "install/os_error.h"
#include "install/swap.h"
#include "log/run_log.h"
#include "settings/file_io.h"
#include "update/failure_wording.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

// Rounds to the nearest integer, an exact half to the even neighbour. Exact for every value the
// status line can show, since both inputs come from 32-bit floats widened without loss.
double round_half_even(double value) {
    const double below = std::floor(value);
    const double rest = value - below;
    if (rest > 0.5) return below + 1.0;
    if (rest < 0.5) return below;
    return std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
}

// The error text of a failed write, or nothing when every byte went out.
std::optional<std::string> write_chunk(int fd, std::span<const std::byte> chunk) {
    const std::optional<int> error = write_all(fd, chunk.data(), chunk.size());
    if (!error) return std::nullopt;
    if (*error == 0) return std::string("failed to write whole buffer");
    return os_error_text(*error);
}

// The run log's entry for one fetch, named as the manifest names the file ("ostrel-client-2.3.0",
// "assets/music/theme.ogg") where the URL shows it.
runlog::FileRecord fetch_record(std::string_view url, const fs::path& dest,
                                const DownloadOutcome& outcome, std::string_view detail,
                                std::uint64_t network_bytes, Instant started) {
    runlog::FileRecord record;
    constexpr std::string_view kDownloads = "/downloads/";
    const std::size_t at = url.find(kDownloads);
    record.name = at == std::string_view::npos ? dest.filename().string()
                                               : std::string(url.substr(at + kDownloads.size()));
    record.network_bytes = network_bytes;
    record.seconds = seconds_since(started).value_or(0.0F);
    switch (outcome.kind) {
        case DownloadOutcome::Kind::Success:
            record.outcome = runlog::FetchOutcome::Ok;
            break;
        case DownloadOutcome::Kind::Cancelled:
            record.outcome = runlog::FetchOutcome::Cancelled;
            break;
        case DownloadOutcome::Kind::Failed:
            record.outcome = runlog::FetchOutcome::Failed;
            record.message = detail.empty() ? outcome.message : std::string(detail);
            break;
    }
    return record;
}

}  // namespace

std::optional<float> seconds_since(Instant started) {
    const auto span = Clock::now() - started;
    if (span < Clock::duration::zero()) return std::nullopt;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1.0e9F;
}

fs::path with_extension(const fs::path& dest, std::string_view extension) {
    fs::path result = dest;
    result.replace_extension(fs::path(std::string(extension)));
    return result;
}

std::string download_status_text(float fraction, float mib_per_second) {
    const float percent = fraction * 100.0F;
    const auto whole_percent = static_cast<long long>(round_half_even(percent));
    // float to double is exact and so is the product by ten (24 + 4 bits), so the one rounding
    // below is the only one: a rate such as 0.35f, just under 0.35, shows 0.3.
    const auto tenths =
        static_cast<long long>(round_half_even(static_cast<double>(mib_per_second) * 10.0));
    return "Downloading Ostrel\u2026 " + std::to_string(whole_percent) + "%  \u00B7  " +
           std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB/s";
}

DownloadOutcome download_file(net::HttpClient& http, const SharedState& state,
                              const std::string& url, const fs::path& dest,
                              std::string_view expected_sha256, std::uint64_t total_bytes,
                              std::uint64_t bytes_before, Instant install_started,
                              const RepaintHandle& repaint, const net::Limits& limits,
                              Durability durability) {
    if (dest.has_parent_path()) {
        std::error_code ignored;  // a real problem shows when the temporary file is created
        fs::create_directories(dest.parent_path(), ignored);
    }
    const Instant fetch_started = Clock::now();
    const fs::path temporary = with_extension(dest, "download");

    int fd = -1;
    std::optional<std::string> file_error;  // creating or writing the temporary file failed
    bool cancelled = false;
    // Hashing a large file beside the transfer, not between its chunks, is what makes verifying
    // it cost next to nothing over the download itself.
    OverlappedSha256 digest;
    std::uint64_t written = 0;
    const float total = total_bytes == 0 ? 1.0F : static_cast<float>(total_bytes);

    const auto open_temporary = [&] {
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            file_error = os_error_text(errno);
            return net::BodyControl::Stop;
        }
        if (state->cancel_requested.load()) {
            cancelled = true;
            return net::BodyControl::Stop;
        }
        return net::BodyControl::Continue;
    };

    const auto take_chunk = [&](std::span<const std::byte> chunk) {
        if (auto failure = write_chunk(fd, chunk)) {
            file_error = std::move(failure);
            return net::BodyControl::Stop;
        }
        digest.update(chunk);
        written += chunk.size();
        const auto done = static_cast<float>(bytes_before + written);
        const float fraction = std::min(done / total, 1.0F);
        state->progress.set(fraction);
        // The floor keeps the first chunks of a run from showing an absurd rate.
        const float elapsed = std::max(seconds_since(install_started).value_or(0.05F), 0.05F);
        const float rate = done / elapsed / 1048576.0F;
        state->set_status(download_status_text(fraction, rate));
        repaint.request();
        if (state->cancel_requested.load()) {
            cancelled = true;
            return net::BodyControl::Stop;
        }
        return net::BodyControl::Continue;
    };

    // Every way out goes into the run log with what the network carried; `detail` is the full
    // failure where the player is shown a shorter one.
    const auto logged = [&](DownloadOutcome outcome, std::string_view detail = {}) {
        runlog::file_fetched(fetch_record(url, dest, outcome, detail, written, fetch_started));
        return outcome;
    };

    net::GetResult result = http.get(url, limits, take_chunk, open_temporary);
    if (result.kind == net::GetResult::Kind::Complete && fd < 0 &&
        open_temporary() == net::BodyControl::Stop) {
        result.kind = net::GetResult::Kind::Stopped;  // an answer without a body phase
    }
    if (fd >= 0) ::close(fd);

    switch (result.kind) {
        case net::GetResult::Kind::RequestFailed:
            return logged(DownloadOutcome::failed(describe_network_failure(result.error)),
                          result.error);
        case net::GetResult::Kind::BodyFailed:
            return logged(DownloadOutcome::failed(result.error));
        case net::GetResult::Kind::Stopped:
            if (cancelled) {
                ::unlink(temporary.c_str());
                return logged(DownloadOutcome::cancelled());
            }
            return logged(DownloadOutcome::failed(file_error.value_or("download stopped")));
        case net::GetResult::Kind::Complete:
            break;
    }

    if (digest.finish_hex() != to_lower_ascii(expected_sha256)) {
        ::unlink(temporary.c_str());
        return logged(DownloadOutcome::failed("download was corrupted - try again"));
    }

    if (auto failure = swap_into_place(temporary, dest, durability)) {
        return logged(DownloadOutcome::failed(std::move(*failure)));
    }
    return logged(DownloadOutcome::success());
}

}  // namespace ostrel
