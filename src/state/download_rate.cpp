#include "state/download_rate.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// A sample at most this often: the transfer loop reports far more often than that, and the
// window is seconds long.
constexpr std::chrono::milliseconds kSampleSpacing{100};
// Beyond this the figure says nothing a player could use.
constexpr double kLongestShown = 100.0 * 3600.0;

}  // namespace

void RecentRate::add(Instant now, std::uint64_t network_bytes) {
    if (last_seen_ && network_bytes > *last_seen_) total_ += network_bytes - *last_seen_;
    if (!last_seen_) total_ = 0;
    last_seen_ = network_bytes;
    latest_ = {now, total_};
    if (samples_.empty() || now - samples_.back().at >= kSampleSpacing) samples_.push_back(latest_);
    // Keep one sample at or beyond the window's start, so the window stays full.
    while (samples_.size() > 1 && now - samples_[1].at >= kWindow) samples_.pop_front();
}

std::optional<double> RecentRate::settled_rate() const {
    if (samples_.empty()) return std::nullopt;
    const Sample& oldest = samples_.front();
    const auto span = latest_.at - oldest.at;
    if (span < kSettle) return std::nullopt;
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(latest_.total - oldest.total) / seconds;
}

std::optional<double> RecentRate::seconds_left(std::uint64_t remaining) const {
    const std::optional<double> rate = settled_rate();
    if (!rate || *rate <= 0.0) return std::nullopt;
    const double seconds = static_cast<double>(remaining) / *rate;
    if (seconds > kLongestShown) return std::nullopt;
    return seconds;
}

std::string time_left_text(double seconds) {
    // Whole seconds rounded up, so the last moments read "1 s left" rather than "0 s left".
    const auto whole = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
    if (whole < 60) return std::to_string(std::max(whole, 1LL)) + " s left";
    const long long minutes = (whole + 30) / 60;
    if (minutes < 60) return std::to_string(minutes) + " min left";
    const std::string hours = std::to_string(minutes / 60) + " h";
    if (minutes % 60 == 0) return hours + " left";
    return hours + " " + std::to_string(minutes % 60) + " min left";
}

}  // namespace ostrel
