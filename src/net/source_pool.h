#pragma once

// Where an install's bytes come from: the update server and the mirrors its manifest names, as
// one pool of sources. The transfer code asks the pool as it would ask one server ("this byte
// range of this object"); the pool picks a source by measured speed, moves a transfer that fails,
// stalls or crawls to another source and continues it there with a range, never from zero, and
// sets a failing source aside for the run. The transfer code never learns which source it was:
// its sinks see one answer and one run of body bytes per transfer, whatever legs they came by.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/transfers.h"

namespace ostrel::net {

struct PoolOptions {
    // The transfer set that carries every source's transfers: connections per host and one
    // bandwidth cap for all of them together.
    TransferOptions transfers{};
    // A transfer is judged only after it has run on its source this long.
    std::chrono::milliseconds judge_after{std::chrono::seconds(2)};
    // A transfer that received no byte for this long moves to another source. Shorter than
    // Limits::stall, which fails a transfer (and so sets its source aside): with another source
    // at hand there is no point in waiting that long.
    std::chrono::milliseconds stall_after{std::chrono::seconds(5)};
    // A transfer moves when another source would carry it at least this many times as fast.
    double slow_factor = 4.0;
    // How often one transfer may move for being slow (failures always move it).
    int max_speed_moves = 2;
    // A source counts as measured once it has been busy this long or delivered this much.
    std::chrono::milliseconds measured_after{std::chrono::milliseconds(250)};
    std::uint64_t measured_bytes = 256U * 1024U;
};

// One base URL of the pool, as the run log names it, with what was measured of it.
struct SourceReport {
    std::string base;
    bool set_aside = false;
    std::uint64_t bytes = 0;             // body bytes it delivered
    double bytes_a_second = 0.0;         // while it had transfers in flight; 0 until measured
    std::size_t transfers_finished = 0;  // transfers whose last leg it carried to the end
};

class SourcePool {
  public:
    using Id = std::uint64_t;
    // What the pool tells the run log: every failover and which source served each object.
    using Events = std::function<void(std::string)>;

    // `bases[0]` is the update server; the others are mirrors serving the same tree. A request's
    // URL names an object on the update server: one below bases[0] may come from any source at the
    // same path below its base, anything else only from its own URL.
    explicit SourcePool(std::vector<std::string> bases, const PoolOptions& options = {},
                        Events events = {});
    ~SourcePool();
    SourcePool(const SourcePool&) = delete;
    SourcePool& operator=(const SourcePool&) = delete;

    // As TransferSet: the sinks are called inside step(). The answer reaches on_answer once, for
    // the first leg; a later leg continues the body where the last one left it.
    Id start(const TransferRequest& request, TransferSinks sinks);
    // The transfers that ended in this round: complete from some source, stopped by their sinks,
    // or failed on every source that may serve them (the last failure's result, its body_bytes
    // counting every leg).
    std::vector<std::pair<Id, TransferResult>> step(std::chrono::milliseconds wait);
    void abort(Id id);
    std::size_t running() const;
    std::size_t capacity() const;
    bool multiplexed() const;
    void wake();  // from any thread

    // The bytes of a transfer that ended complete were not what the manifest names. A source
    // that carried it alone is never asked for that object again, and one that served other bytes
    // for a second object is set aside for the run; bytes that came from several sources make
    // the object come whole from one source next. True while some source may still serve the
    // object right: worth another attempt. Known for the latest transfers that ended.
    bool distrust(Id id);

    std::size_t sources() const;
    std::vector<SourceReport> report() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The base URL as the run log shows it: without a user name or password.
std::string source_label(std::string_view base);

}  // namespace ostrel::net
