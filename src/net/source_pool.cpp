#include "net/source_pool.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

namespace ostrel::net {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view without_trailing_slashes(std::string_view base) {
    while (base.ends_with('/') && !base.ends_with("://")) base.remove_suffix(1);
    return base;
}

std::string rate_text(double bytes_a_second) {
    if (bytes_a_second >= 1048576.0) {
        return std::to_string(std::lround(bytes_a_second / 1048576.0)) + " MiB/s";
    }
    return std::to_string(std::lround(bytes_a_second / 1024.0)) + " KiB/s";
}

// Seconds as the run log shows them, with one decimal under ten.
std::string seconds_text(Clock::duration duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    if (seconds >= 10.0) return std::to_string(std::lround(seconds)) + " s";
    return std::to_string(std::lround(seconds * 10.0) / 10) + "." +
           std::to_string(std::lround(seconds * 10.0) % 10) + " s";
}

// Transfers whose sources distrust() can still name.
constexpr std::size_t kRememberedEnds = 4096;

// One broken copy is a bad object on a good source: that source keeps serving the rest. A second
// one says the source itself serves other bytes than the release's.
constexpr std::size_t kBrokenObjectsToSetAside = 2;

}  // namespace

std::string source_label(std::string_view base) {
    const std::size_t scheme = base.find("://");
    if (scheme == std::string_view::npos) return std::string(base);
    const std::size_t host = scheme + 3;
    const std::size_t path = base.find('/', host);
    const std::size_t at = base.rfind('@', path == std::string_view::npos ? base.size() : path);
    if (at == std::string_view::npos || at < host) return std::string(base);
    return std::string(base.substr(0, host)) + std::string(base.substr(at + 1));
}

struct SourcePool::Impl {
    struct Source {
        std::string base;  // without trailing slashes
        std::string label;
        bool set_aside = false;
        std::optional<Id> set_aside_by;  // the transfer whose 4xx set it aside
        std::size_t in_flight = 0;
        std::uint64_t bytes = 0;
        Clock::duration busy{};
        Clock::time_point busy_mark;
        std::size_t finished = 0;
        // Objects it served other bytes for: never asked of it again in this run.
        std::set<std::string> broken;
    };

    // One request of a transfer to one source.
    struct Leg {
        TransferSet::Id inner = 0;
        std::size_t source = 0;
        std::optional<ByteRange> range;  // as asked of this source
        Clock::time_point started;
        // When the leg was last seen to have more bytes than before: noted by judge(), which
        // looks every 100 ms, so that the body's path never asks the clock.
        Clock::time_point last_byte;
        std::uint64_t bytes_seen = 0;
        std::uint64_t bytes = 0;  // body bytes from this source, skipped ones included
        std::uint64_t skip = 0;   // leading bytes of a whole answer the sink already has
        std::optional<std::string> fault;
    };

    struct Transfer {
        Id id = 0;
        TransferRequest request;
        std::optional<std::string> relative;  // below the update server's base
        TransferSinks sinks;
        bool answered = false;
        std::uint64_t delivered = 0;  // body bytes handed to the sinks
        std::uint64_t network = 0;    // body bytes of every leg
        std::vector<bool> tried;
        std::vector<std::size_t> carried_by;
        int speed_moves = 0;
        std::optional<Leg> leg;
    };

    Impl(std::vector<std::string> bases, const PoolOptions& pool_options, Events event_sink)
        : options(pool_options), set(pool_options.transfers), events(std::move(event_sink)) {
        for (const std::string& base : bases) {
            Source source;
            source.base = std::string(without_trailing_slashes(base));
            source.label = source_label(source.base);
            sources.push_back(std::move(source));
        }
    }

    PoolOptions options;
    TransferSet set;
    Events events;
    std::vector<Source> sources;
    std::unordered_map<Id, std::unique_ptr<Transfer>> transfers;
    std::unordered_map<TransferSet::Id, Id> by_inner;
    Id next_id = 1;
    struct Ended {
        std::string name;
        std::vector<std::size_t> sources;
    };
    std::unordered_map<Id, Ended> ended_by;
    std::deque<Id> ended_order;
    std::set<std::pair<std::string, std::size_t>> told_from;
    // Objects whose mixed copy failed its digest: they move only when their source fails.
    std::set<std::string> pinned;
    Clock::time_point last_judged;

    bool pooled() const { return sources.size() > 1; }

    void tell(std::string line) const {
        if (events && pooled()) events(std::move(line));
    }

    void tick(Clock::time_point now) {
        for (Source& source : sources) {
            if (source.in_flight > 0) source.busy += now - source.busy_mark;
            source.busy_mark = now;
        }
    }

    bool measured(const Source& source) const {
        return source.bytes >= options.measured_bytes || source.busy >= options.measured_after;
    }

    double rate(const Source& source) const {
        const double seconds = std::chrono::duration<double>(source.busy).count();
        if (seconds <= 0.0) return 0.0;
        return static_cast<double>(source.bytes) / seconds;
    }

    // What one more transfer on the source may expect to get.
    double share(const Source& source) const {
        return rate(source) / static_cast<double>(source.in_flight + 1);
    }

    std::string name_of(const Transfer& transfer) const {
        return transfer.relative ? *transfer.relative : transfer.request.url;
    }

    // The source for the transfer's next leg: an untried healthy source that did not serve the
    // object broken, or else an untried one set aside (it may have recovered: better than failing
    // the file). An unmeasured source with nothing in flight goes first, so every source is
    // measured on its first transfers; then the one that would give the transfer the most.
    std::optional<std::size_t> pick(const Transfer& transfer) const {
        std::vector<std::size_t> candidates;
        for (const bool aside : {false, true}) {
            for (std::size_t i = 0; i < sources.size(); ++i) {
                if (transfer.tried[i] || sources[i].set_aside != aside) continue;
                if (transfer.relative && sources[i].broken.contains(*transfer.relative)) continue;
                candidates.push_back(i);
            }
            if (!candidates.empty()) break;
        }
        if (candidates.empty()) return std::nullopt;
        for (const std::size_t i : candidates) {
            if (!measured(sources[i]) && sources[i].in_flight == 0) return i;
        }
        std::optional<std::size_t> best;
        for (const std::size_t i : candidates) {
            if (!measured(sources[i])) continue;
            if (!best || share(sources[i]) > share(sources[*best])) best = i;
        }
        if (best) return best;
        for (const std::size_t i : candidates) {
            if (!best || sources[i].in_flight < sources[*best].in_flight) best = i;
        }
        return best;
    }

    std::string url_for(const Transfer& transfer, std::size_t source) const {
        if (!transfer.relative) return transfer.request.url;
        return sources[source].base + "/" + *transfer.relative;
    }

    // Starts the transfer's next leg on `source`, from where the sinks stand.
    void launch(Transfer& transfer, std::size_t source, Clock::time_point now) {
        TransferRequest request = transfer.request;
        request.url = url_for(transfer, source);
        if (transfer.delivered > 0 || (transfer.answered && request.range)) {
            const std::uint64_t first =
                (request.range ? request.range->first : 0) + transfer.delivered;
            request.range = ByteRange{first, request.range ? request.range->last : std::nullopt};
        }
        tick(now);
        ++sources[source].in_flight;
        transfer.tried[source] = true;
        Leg leg;
        leg.source = source;
        leg.range = request.range;
        leg.started = now;
        leg.last_byte = now;
        Transfer* owner = &transfer;
        TransferSinks sinks;
        sinks.on_answer = [this, owner](const Answer& answer) { return on_answer(*owner, answer); };
        sinks.on_chunk = [this, owner](std::span<const std::byte> chunk) {
            return on_chunk(*owner, chunk);
        };
        leg.inner = set.start(request, std::move(sinks));
        by_inner.emplace(leg.inner, transfer.id);
        transfer.leg = std::move(leg);
    }

    BodyControl on_answer(Transfer& transfer, const Answer& answer) {
        if (!transfer.answered) {
            transfer.answered = true;
            return transfer.sinks.on_answer ? transfer.sinks.on_answer(answer)
                                            : BodyControl::Continue;
        }
        // A later leg goes on from what the sinks already have.
        Leg& leg = *transfer.leg;
        if (!leg.range || (answer.status == 206 && answer.range_as_asked)) {
            return BodyControl::Continue;
        }
        if (answer.status == 200) {
            leg.skip = leg.range->first;
            return BodyControl::Continue;
        }
        leg.fault = "answered another range than the one asked for";
        return BodyControl::Stop;
    }

    BodyControl on_chunk(Transfer& transfer, std::span<const std::byte> chunk) {
        Leg& leg = *transfer.leg;
        leg.bytes += chunk.size();
        sources[leg.source].bytes += chunk.size();
        if (leg.skip > 0) {
            const std::size_t dropped =
                static_cast<std::size_t>(std::min<std::uint64_t>(leg.skip, chunk.size()));
            leg.skip -= dropped;
            chunk = chunk.subspan(dropped);
            if (chunk.empty()) return BodyControl::Continue;
        }
        transfer.delivered += chunk.size();
        return transfer.sinks.on_chunk(chunk);
    }

    // A transfer that gave its sinks decoded bytes cannot be continued by a range elsewhere.
    static bool movable(const Transfer& transfer) {
        return transfer.relative &&
               !(transfer.request.encoding == Encoding::Any && transfer.delivered > 0);
    }

    void set_aside(std::size_t source, std::string_view why, std::optional<Id> by_4xx) {
        Source& aside = sources[source];
        if (!pooled() || aside.set_aside) return;
        aside.set_aside = true;
        aside.set_aside_by = by_4xx;
        tell("source " + aside.label + " set aside for this run: " + std::string(why));
    }

    // The leg just ended or was dropped; false when the transfer has nowhere left to go.
    bool move_on(Transfer& transfer, const Leg& leg, std::string_view why, Clock::time_point now) {
        if (!movable(transfer)) return false;
        const std::optional<std::size_t> next = pick(transfer);
        if (!next) return false;
        launch(transfer, *next, now);
        tell(name_of(transfer) + ": " + sources[leg.source].label + " failed (" + std::string(why) +
             "); continuing from byte " + std::to_string(first_wanted(transfer)) + " at " +
             sources[*next].label);
        return true;
    }

    static std::uint64_t first_wanted(const Transfer& transfer) {
        return (transfer.request.range ? transfer.request.range->first : 0) + transfer.delivered;
    }

    // Every source failed the transfer. When each of them answered with a 4xx it is the object
    // that is missing, not the sources: those it set aside come back.
    void give_up(Transfer& transfer) {
        for (Source& source : sources) {
            if (source.set_aside_by == transfer.id) {
                source.set_aside = false;
                source.set_aside_by.reset();
                tell("source " + source.label + " back: no source serves " + name_of(transfer));
            }
        }
    }

    void remember_end(const Transfer& transfer) {
        ended_by.emplace(transfer.id, Ended{name_of(transfer), transfer.carried_by});
        ended_order.push_back(transfer.id);
        if (ended_order.size() > kRememberedEnds) {
            ended_by.erase(ended_order.front());
            ended_order.pop_front();
        }
    }

    void ended_leg(Transfer& transfer, Leg& leg, const TransferResult& result,
                   Clock::time_point now, std::vector<std::pair<Id, TransferResult>>& out) {
        Source& source = sources[leg.source];
        if (leg.bytes > 0 && std::find(transfer.carried_by.begin(), transfer.carried_by.end(),
                                       leg.source) == transfer.carried_by.end()) {
            transfer.carried_by.push_back(leg.source);
        }
        transfer.network += result.body_bytes;
        TransferResult told = result;
        switch (result.kind) {
            case GetResult::Kind::Complete:
                ++source.finished;
                if (std::find(transfer.carried_by.begin(), transfer.carried_by.end(), leg.source) ==
                    transfer.carried_by.end()) {
                    transfer.carried_by.push_back(leg.source);
                }
                if (told_from.emplace(name_of(transfer), leg.source).second) {
                    tell(name_of(transfer) + ": from " + source.label);
                }
                remember_end(transfer);
                break;
            case GetResult::Kind::Stopped:
                if (!leg.fault) break;  // the sinks asked for it
                told.kind = GetResult::Kind::BodyFailed;
                told.error = url_for(transfer, leg.source) + ": " + *leg.fault;
                told.transient = true;
                set_aside(leg.source, *leg.fault, std::nullopt);
                if (move_on(transfer, leg, *leg.fault, now)) return;
                break;
            case GetResult::Kind::RequestFailed:
            case GetResult::Kind::BodyFailed: {
                const bool client_error = result.status >= 400 && result.status < 500;
                set_aside(leg.source, result.error,
                          client_error ? std::optional<Id>(transfer.id) : std::nullopt);
                if (move_on(transfer, leg, result.error, now)) return;
                give_up(transfer);
                break;
            }
        }
        told.body_bytes = transfer.network;
        out.emplace_back(transfer.id, std::move(told));
        transfers.erase(transfer.id);
    }

    // Moves the transfers that stall, or crawl while another source would carry them far faster.
    void judge(Clock::time_point now) {
        if (!pooled() || now - last_judged < std::chrono::milliseconds(100)) return;
        last_judged = now;
        std::vector<Transfer*> running;
        for (auto& [id, transfer] : transfers) {
            if (transfer->leg && movable(*transfer)) running.push_back(transfer.get());
        }
        for (Transfer* transfer : running) {
            Leg& leg = *transfer->leg;
            if (leg.bytes != leg.bytes_seen) {
                leg.bytes_seen = leg.bytes;
                leg.last_byte = now;
            }
            const Clock::duration age = now - leg.started;
            if (age < options.judge_after) continue;
            if (now - leg.last_byte >= options.stall_after) {
                const std::optional<std::size_t> next = pick(*transfer);
                if (!next) continue;
                // Not set aside: a source far behind a full line may just be slow, and its
                // measured pace already keeps new work away from it. One that never answers
                // fails by the transfer set's own limits.
                const std::string why = "nothing arrived for " + seconds_text(now - leg.last_byte);
                const std::size_t from = leg.source;
                drop_leg(*transfer);
                launch(*transfer, *next, now);
                tell(name_of(*transfer) + ": " + sources[from].label + " stalled (" + why +
                     "); continuing from byte " + std::to_string(first_wanted(*transfer)) + " at " +
                     sources[*next].label);
                continue;
            }
            if (transfer->speed_moves >= options.max_speed_moves) continue;
            if (transfer->relative && pinned.contains(*transfer->relative)) continue;
            const double seconds = std::chrono::duration<double>(age).count();
            const double pace = static_cast<double>(leg.bytes) / seconds;
            std::optional<std::size_t> faster;
            for (std::size_t i = 0; i < sources.size(); ++i) {
                if (i == leg.source || sources[i].set_aside || !measured(sources[i])) continue;
                if (share(sources[i]) <= options.slow_factor * pace) continue;
                if (!faster || share(sources[i]) > share(sources[*faster])) faster = i;
            }
            if (!faster) continue;
            const std::size_t from = leg.source;
            drop_leg(*transfer);
            ++transfer->speed_moves;
            launch(*transfer, *faster, now);
            tell(name_of(*transfer) + ": " + sources[from].label + " runs at " + rate_text(pace) +
                 "; continuing from byte " + std::to_string(first_wanted(*transfer)) + " at " +
                 sources[*faster].label + " (" + rate_text(share(sources[*faster])) + ")");
        }
    }

    // Ends the transfer's current leg without a result; its bytes stay counted.
    void drop_leg(Transfer& transfer) {
        Leg& leg = *transfer.leg;
        tick(Clock::now());
        set.abort(leg.inner);
        by_inner.erase(leg.inner);
        --sources[leg.source].in_flight;
        if (leg.bytes > 0 && std::find(transfer.carried_by.begin(), transfer.carried_by.end(),
                                       leg.source) == transfer.carried_by.end()) {
            transfer.carried_by.push_back(leg.source);
        }
        // What the dropped leg received is known only here: the transfer set gives no result.
        transfer.network += leg.bytes;
    }
};

SourcePool::SourcePool(std::vector<std::string> bases, const PoolOptions& options, Events events)
    : impl_(std::make_unique<Impl>(std::move(bases), options, std::move(events))) {}

SourcePool::~SourcePool() = default;

SourcePool::Id SourcePool::start(const TransferRequest& request, TransferSinks sinks) {
    auto transfer = std::make_unique<Impl::Transfer>();
    transfer->id = impl_->next_id++;
    transfer->request = request;
    transfer->sinks = std::move(sinks);
    transfer->tried.assign(impl_->sources.size(), false);
    const std::string_view primary = impl_->sources.front().base;
    if (request.url.size() > primary.size() + 1 && request.url.starts_with(primary) &&
        request.url[primary.size()] == '/') {
        std::string_view rest = std::string_view(request.url).substr(primary.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        transfer->relative = std::string(rest);
    }
    const Clock::time_point now = Clock::now();
    // Every source may be set aside, but a new transfer always gets one: it tries them again.
    const std::size_t source = transfer->relative ? impl_->pick(*transfer).value_or(0) : 0;
    Impl::Transfer& started = *transfer;
    const Id id = transfer->id;
    impl_->transfers.emplace(id, std::move(transfer));
    impl_->launch(started, source, now);
    return id;
}

std::vector<std::pair<SourcePool::Id, TransferResult>> SourcePool::step(
    std::chrono::milliseconds wait) {
    const auto ended = impl_->set.step(wait);
    const Clock::time_point now = Clock::now();
    impl_->tick(now);
    std::vector<std::pair<Id, TransferResult>> out;
    for (const auto& [inner, result] : ended) {
        const auto found = impl_->by_inner.find(inner);
        if (found == impl_->by_inner.end()) continue;
        Impl::Transfer& transfer = *impl_->transfers.at(found->second);
        impl_->by_inner.erase(found);
        Impl::Leg leg = *std::move(transfer.leg);
        transfer.leg.reset();
        --impl_->sources[leg.source].in_flight;
        impl_->ended_leg(transfer, leg, result, now, out);
    }
    impl_->judge(now);
    return out;
}

void SourcePool::abort(Id id) {
    const auto found = impl_->transfers.find(id);
    if (found == impl_->transfers.end()) return;
    if (found->second->leg) impl_->drop_leg(*found->second);
    impl_->transfers.erase(found);
}

std::size_t SourcePool::running() const {
    return impl_->transfers.size();
}

std::size_t SourcePool::capacity() const {
    return impl_->set.capacity();
}

bool SourcePool::multiplexed() const {
    return impl_->set.multiplexed();
}

void SourcePool::wake() {
    impl_->set.wake();
}

bool SourcePool::distrust(Id id) {
    const auto found = impl_->ended_by.find(id);
    if (found == impl_->ended_by.end() || !impl_->pooled()) return false;
    const std::string& name = found->second.name;
    const std::vector<std::size_t>& carriers = found->second.sources;
    // Bytes from several sources say nothing of which one was wrong: the object comes whole from
    // one source next time, so that a second mismatch names it. Only a second mixed copy, after
    // a failure moved it again, blames them all.
    if (carriers.size() > 1 && impl_->pinned.insert(name).second) {
        impl_->tell(name + ": its bytes, from " + std::to_string(carriers.size()) +
                    " sources, do not match the manifest; it comes whole from one source next");
    } else {
        for (const std::size_t source : carriers) {
            Impl::Source& broken = impl_->sources[source];
            broken.broken.insert(name);
            impl_->tell(name + ": " + broken.label +
                        " served bytes that do not match the manifest; not asked for it again");
            if (broken.broken.size() >= kBrokenObjectsToSetAside) {
                impl_->set_aside(source,
                                 "it served other bytes for " +
                                     std::to_string(broken.broken.size()) + " objects",
                                 std::nullopt);
            }
        }
    }
    return std::any_of(
        impl_->sources.begin(), impl_->sources.end(),
        [&name](const Impl::Source& source) { return !source.broken.contains(name); });
}

std::size_t SourcePool::sources() const {
    return impl_->sources.size();
}

std::vector<SourceReport> SourcePool::report() const {
    std::vector<SourceReport> out;
    for (const Impl::Source& source : impl_->sources) {
        out.push_back(SourceReport{source.label, source.set_aside, source.bytes,
                                   impl_->measured(source) ? impl_->rate(source) : 0.0,
                                   source.finished});
    }
    return out;
}

}  // namespace ostrel::net
