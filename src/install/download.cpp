/*
 * Downloads one file with a single request and turns its progress into the status line, plus small
 * helpers for elapsed time, rounding and file names. FileFetch owns the temporary file, the digest
 * and the swap. download_file drives it through two callbacks handed to the HTTP client, one that
 * opens the file and one that takes each chunk, then maps the client's result and FileFetch's
 * verdict to a DownloadOutcome. A cancel request is polled in both callbacks.
 */
#include "install/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "install/file_fetch.h"
#include "state/download_rate.h"
#include "update/failure_wording.h"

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
    // An exact half goes to whichever neighbour is even: 2.5 gives 2, 3.5 gives 4.
    return std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
}

}  // namespace

std::optional<float> seconds_since(Instant started) {
    const auto span = Clock::now() - started;
    if (span < Clock::duration::zero()) return std::nullopt;
    // The cast truncates, so the remainder stays below one second: 2.25 s splits into 2 and
    // 250000000 ns.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1.0e9F;
}

fs::path with_extension(const fs::path& dest, std::string_view extension) {
    fs::path result = dest;
    // replace_extension supplies the dot when `extension` has none; an empty one strips the old
    // extension.
    result.replace_extension(fs::path(std::string(extension)));
    return result;
}

std::string download_status_text(float fraction, float mib_per_second,
                                 std::optional<double> seconds_left) {
    const float percent = fraction * 100.0F;
    // A fraction of 0.125 is 12.5 percent and shows 12%; 0.375 shows 38%.
    const auto whole_percent = static_cast<long long>(round_half_even(percent));
    // float to double is exact and so is the product by ten (24 + 4 bits), so the one rounding
    // below is the only one: a rate such as 0.35f, just under 0.35, shows 0.3.
    const auto tenths =
        static_cast<long long>(round_half_even(static_cast<double>(mib_per_second) * 10.0));
    // Quotient and remainder give the digits around the point: a rate of 12.34 becomes 123 tenths,
    // shown as 12.3.
    std::string text = "Downloading Ostrel\u2026 " + std::to_string(whole_percent) + "%  \u00B7  " +
                       std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB/s";
    if (seconds_left) text.append("  \u00B7  ").append(time_left_text(*seconds_left));
    return text;
}

DownloadOutcome download_file(net::HttpClient& http, const SharedState& state,
                              const std::string& url, const fs::path& install_root,
                              const fs::path& dest, std::string_view expected_sha256,
                              std::uint64_t total_bytes, std::uint64_t bytes_before,
                              Instant install_started, const RepaintHandle& repaint,
                              const net::Limits& limits, Durability durability) {
    // One request, every time from zero: continuing interrupted downloads and asking again are
    // the install run's business.
    FileFetch fetch(url, dest, scratch_names(install_root, dest), expected_sha256, Resume::Never,
                    durability);
    // Called for its setup, not its returned request: it creates the digest that on_chunk feeds
    // and the directories, so it has to precede the transfer.
    fetch.next_request(true, net::Freshness::Any, limits, std::nullopt);
    bool cancelled = false;
    // An unknown total of 0 becomes 1, which keeps the division below defined.
    const float total = total_bytes == 0 ? 1.0F : static_cast<float>(total_bytes);

    const auto open_temporary = [&] {
        if (fetch.on_answer(net::Answer::whole()) == net::BodyControl::Stop) {
            return net::BodyControl::Stop;
        }
        if (state->cancel_requested.load()) {
            // Tells the user's stop from one caused by a file error, since both end the transfer
            // as Stopped.
            cancelled = true;
            return net::BodyControl::Stop;
        }
        return net::BodyControl::Continue;
    };

    const auto take_chunk = [&](std::span<const std::byte> chunk) {
        // Written and hashed first, so a failed write publishes no progress.
        if (fetch.on_chunk(chunk) == net::BodyControl::Stop) return net::BodyControl::Stop;
        const auto done = static_cast<float>(bytes_before + fetch.bytes_on_disk());
        const float fraction = std::min(done / total, 1.0F);
        state->progress.set(fraction);
        // The floor keeps the first chunks of a run from showing an absurd rate.
        const float elapsed = std::max(seconds_since(install_started).value_or(0.05F), 0.05F);
        // Averaged over the whole install, earlier files included: 30 MiB before plus 20 MiB here
        // after 10 s gives 5.0.
        const float rate = done / elapsed / 1048576.0F;
        state->set_status(download_status_text(fraction, rate));
        repaint.request();
        if (state->cancel_requested.load()) {
            cancelled = true;
            return net::BodyControl::Stop;
        }
        return net::BodyControl::Continue;
    };

    const net::GetResult result = http.get(url, limits, take_chunk, open_temporary);
    std::string message;
    switch (result.kind) {
        case net::GetResult::Kind::RequestFailed:
            return DownloadOutcome::failed(describe_network_failure(result.error));
        case net::GetResult::Kind::BodyFailed:
            // Under Resume::Never this closes the file but writes no record, so the next call
            // starts from zero.
            fetch.keep();
            return DownloadOutcome::failed(result.error);
        case net::GetResult::Kind::Stopped:
            if (cancelled) {
                fetch.discard();
                return DownloadOutcome::cancelled();
            }
            fetch.keep();
            return DownloadOutcome::failed(fetch.file_error().value_or("download stopped"));
        case net::GetResult::Kind::Complete:
            break;
    }
    // finish() compares the digest before swapping. On a mismatch it puts both digests in
    // `message`, which is dropped here for a fixed text; only Failed passes `message` on.
    switch (fetch.finish(message)) {
        case FileFetch::Verdict::Installed:
            return DownloadOutcome::success();
        case FileFetch::Verdict::Mismatch:
            return DownloadOutcome::failed("download was corrupted - try again");
        case FileFetch::Verdict::Failed:
            break;
    }
    return DownloadOutcome::failed(std::move(message));
}

}  // namespace ostrel
