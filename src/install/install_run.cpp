#include "install/install_run.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "compress/zstd_frames.h"
#include "desktop/desktop.h"
#include "hash/file_identity.h"
#include "hash/sha256.h"
#include "hash/verified_cache.h"
#include "install/ahead_hasher.h"
#include "install/chunk_rebuild.h"
#include "install/download.h"
#include "install/file_fetch.h"
#include "install/installed_record.h"
#include "install/leftovers.h"
#include "install/pack_fetch.h"
#include "install/pack_index.h"
#include "install/scratch.h"
#include "log/run_log.h"
#include "settings/loader_conf.h"
#include "settings/settings.h"
#include "state/download_rate.h"
#include "update/failure_wording.h"
#include "update/mirrors.h"

namespace ostrel::install_run {

namespace {

// The time the network and the disk need for their shares of what is left; nothing while a share
// that is not done has no speed yet to tell it by.
std::optional<double> seconds_left(const RecentRate& network, std::uint64_t network_left,
                                   const RecentRate& disk, std::uint64_t disk_left) {
    const std::optional<double> fetching =
        network_left == 0 ? std::optional<double>(0.0) : network.seconds_left(network_left);
    const std::optional<double> building =
        disk_left == 0 ? std::optional<double>(0.0) : disk.seconds_left(disk_left);
    if (!fetching || !building) return std::nullopt;
    return *fetching + *building;
}

// The pool's rules for moving transfers, over the job's connections and bandwidth cap.
net::PoolOptions pool_options(const InstallJob& job) {
    net::PoolOptions options = job.sources;
    options.transfers = job.transfers;
    return options;
}

}  // namespace

InstallRun::InstallRun(const SharedState& state, const InstallJob& job,
                       const RepaintHandle& repaint, Instant started, VerifiedCache& verified)
    : state_(state),
      verified_(verified),
      job_(job),
      urls_(job.base_url, job.objects),
      repaint_(repaint),
      started_(started),
      transfers_(source_bases(job.base_url, job.mirrors), pool_options(job),
                 [](std::string line) { runlog::add(std::move(line)); }),
      assets_dir_(job.install_root / kAssetsDirName) {
    total_ = job.build.size;
    for (const Channel& asset : job.assets) total_ += asset.size;
    items_.resize(job.assets.size() + 1);
    items_[0].channel = &job.build;
    items_[0].is_client = true;
    for (std::size_t i = 0; i < job.assets.size(); ++i) items_[i + 1].channel = &job.assets[i];
    in_flight_.reserve(transfers_.capacity());
}

DownloadOutcome InstallRun::run() {
    start_hashing();
    for (;;) {
        if (state_->cancel_requested.load()) cancelled_ = true;
        if (cancelled_ || failure_) break;
        launch();
        if (failure_) break;
        if (in_flight_.empty() && !waiting_for_hash_ && packs_running_.empty() &&
            fallback_.empty() && !index_transfer_) {
            // Nothing runs and nothing more can start: every file is settled, or an invalid
            // asset name stands in the way.
            if (barrier_) failure_ = barrier_;
            break;
        }
        const auto ended = transfers_.step(next_wake());
        for (const auto& [id, result] : ended) conclude(id, result);
        settle_packed();
        advance_rebuilds();
        wake_retries();
        publish();
        prune();
    }
    hasher_.reset();
    packs_running_.clear();
    for (Item& item : items_) {
        if (item.stage != Item::Stage::Packed) continue;
        // Members are small and never continued: nothing of them stays.
        item.flight->fetch->discard();
        report(item, FileReport::Outcome::Interrupted);
    }
    for (const std::size_t index : fallback_) {
        report(items_[index], FileReport::Outcome::Interrupted);
    }
    for (const std::size_t index : in_flight_) {
        Item& item = items_[index];
        if (item.stage != Item::Stage::Active && item.stage != Item::Stage::Waiting) continue;
        Flight& flight = *item.flight;
        if (flight.rebuild) {
            flight.report.network_bytes += flight.rebuild->network_bytes();
            flight.rebuild.reset();
        } else if (item.stage == Item::Stage::Active) {
            transfers_.abort(flight.transfer);
        }
        // A cancel removes what it interrupted; a failure leaves it for the next run to
        // continue.
        if (cancelled_) {
            flight.fetch->discard();
        } else {
            flight.fetch->keep();
        }
        report(item, FileReport::Outcome::Interrupted);
    }
    if (cancelled_) return DownloadOutcome::cancelled();
    if (failure_) return DownloadOutcome::failed(std::move(*failure_));
    return DownloadOutcome::success();
}

void InstallRun::start_hashing() {
    // The client is read first, then the assets: the order in which the run takes them.
    std::size_t count = 0;
    while (count < job_.assets.size() && is_valid_asset_path(job_.assets[count].file)) ++count;
    hashed_names_.reserve(count + 1);
    hashed_names_.emplace_back(kClientName);
    for (std::size_t i = 0; i < count; ++i) {
        hashed_names_.push_back((fs::path(kAssetsDirName) / job_.assets[i].file).native());
    }
    hasher_ = std::make_unique<AheadHasher>(
        job_.install_root, hashed_names_.size(),
        [this](std::size_t i) { return std::string_view(hashed_names_[i]); },
        [this] { transfers_.wake(); });
}

void InstallRun::launch() {
    waiting_for_hash_ = false;
    prune();
    // Files a pack could not bring go first: they are older than anything still to start.
    while (!fallback_.empty() && in_flight_.size() < transfers_.capacity()) {
        const std::size_t index = fallback_.front();
        fallback_.pop_front();
        in_flight_.push_back(index);
        Item& item = items_[index];
        // On its own, a file comes as any other does: in its compressed form, if it has one.
        item.flight->fetch->use_compressed(compressed_source(item.flight->urls, *item.channel));
        begin(item);
        if (failure_) return;
    }
    while (!barrier_ && !failure_ && next_ < items_.size() &&
           in_flight_.size() < transfers_.capacity()) {
        Item& item = items_[next_];
        // Whether an asset comes in a pack is known once the index is in.
        if (!item.is_client && index_transfer_) return;
        if (!item.is_client && !item.looked_at) {
            const Channel& asset = *item.channel;
            // A name that could leave the assets directory is never joined to it, let alone
            // fetched; the files before it still finish.
            if (!is_valid_asset_path(asset.file)) {
                barrier_ = "refusing asset path '" + asset.file + "'";
                for (std::size_t which = 0; which < packs_.size(); ++which) {
                    if (!packs_[which].started) start_pack(which);
                }
                return;
            }
            if (take_up_to_date(item)) {
                passed(next_++);
                continue;
            }
            if (waiting_for_hash_) return;
            item.looked_at = true;
            // The pack index is asked for once an asset is to be fetched: a run that brings
            // only the client, or nothing, makes no request for it.
            if (!index_asked_) {
                index_asked_ = true;
                if (start_pack_index()) return;
            }
        }
        // A client with the release's digest is left as it is, like an up-to-date asset.
        if (item.is_client && !item.looked_at) {
            if (take_up_to_date(item)) {
                ::chmod((job_.install_root / kClientName).c_str(), 0755);
                ++next_;
                continue;
            }
            if (waiting_for_hash_) return;
            item.looked_at = true;
        }
        auto flight = std::make_unique<Flight>();
        if (item.is_client) {
            flight->urls = urls_.build(job_.build);
            flight->dest = job_.install_root / kClientName;
        } else {
            flight->urls = urls_.asset(*item.channel);
            flight->dest = assets_dir_ / item.channel->file;
        }
        flight->url = flight->urls.file;
        flight->names = names_of(job_.install_root, flight->dest);
        const bool packed = item.pack && !packs_[*item.pack].started;
        // Two transfers never share a temporary file: a file whose destination is one in
        // flight under another spelling ("a/./b", "a/b") waits for it. One that meets a member
        // of a pack not yet asked for would wait for ever: that pack goes now, and the file
        // comes on its own.
        if (collides(flight->names)) {
            if (packed) start_pack(*item.pack);
            return;
        }
        for (const std::string& name : flight->names) claimed_.insert(name);
        item.flight = std::move(flight);
        const std::size_t index = next_++;
        Flight& started = *item.flight;
        // The client is started offline from whatever the disk holds after a power cut.
        started.fetch = std::make_unique<FileFetch>(
            started.url, started.dest, scratch_names(job_.install_root, started.dest),
            item.channel->sha256, Resume::Allowed, durability_of(item));
        started.fetch->set_form_switch(job_.form_switch);
        started.first_request = Clock::now();
        if (packed) {
            item.stage = Item::Stage::Packed;
            packs_[*item.pack].needed.push_back(index);
            passed(index);
            continue;
        }
        item.pack.reset();
        in_flight_.push_back(index);
        item.stage = Item::Stage::Active;
        started.fetch->use_compressed(compressed_source(started.urls, *item.channel));
        if (!begin_rebuild(item)) begin(item);
    }
}

bool InstallRun::take_up_to_date(Item& item) {
    // Every file is read, whatever the cache holds: that is what makes Repair a full check. The
    // client comes first in the list, as it does in the hasher's.
    const std::optional<std::optional<HashedFile>> hashed = hasher_->take(next_);
    if (!hashed) {
        waiting_for_hash_ = true;
        return false;
    }
    const std::optional<HashedFile>& have = *hashed;
    const fs::path path =
        item.is_client ? job_.install_root / kClientName : assets_dir_ / item.channel->file;
    if (have) verified_.remember(path, *have);
    if (!have || have->sha256 != to_lower_ascii(item.channel->sha256)) return false;
    item.stage = Item::Stage::Done;
    settled_bytes_ += item.channel->size;
    settled_checked_ += item.channel->size;
    report(item, FileReport::Outcome::UpToDate);
    return true;
}

std::optional<CompressedSource> InstallRun::compressed_source(const FileUrls& urls,
                                                              const Channel& channel) {
    if (!channel.zst || !channel.zst_size || *channel.zst_size == 0 || !urls.zst) {
        return std::nullopt;
    }
    return CompressedSource{*urls.zst, *channel.zst_size, channel.zst_sha256.value_or("")};
}

void InstallRun::fall_back_to_raw(Item& item, std::string_view why) {
    Flight& flight = *item.flight;
    runlog::failure(flight.fetch->url(),
                    "compressed form unusable: " + std::string(why) + "; fetching the file itself");
    flight.fetch->discard();
    flight.fetch->use_compressed(std::nullopt);
    flight.form_refused = true;
    flight.from_zero = true;
    // The file itself proved wrong before: its one fresh attempt decides.
    if (flight.raw_refused) {
        if (flight.fresh_tried) {
            fail(item, "download was corrupted - try again",
                 "download was corrupted: " + flight.url + ": neither form is the file");
            return;
        }
        flight.fresh_tried = true;
        flight.freshness = net::Freshness::Revalidate;
    }
    begin(item);
}

void InstallRun::wrong_raw_copy(Item& item, const std::string& why) {
    Flight& flight = *item.flight;
    // With mirrors, the source of these bytes is not asked for the file again, and the file
    // is fetched anew while another source may serve it right.
    const bool another_source = transfers_.distrust(flight.transfer);
    flight.fetch->discard();
    flight.raw_refused = true;
    // Said by hand: the form's URL holds the file's, which runlog::failure takes for the
    // place named already.
    const auto log_next = [&](std::string_view next) {
        runlog::add("failure: " + flight.url + ": " + why + "; " + std::string(next));
    };
    if (!flight.form_refused) {
        if (std::optional<CompressedSource> form = compressed_source(flight.urls, *item.channel)) {
            log_next("fetching its compressed form " + form->url + " instead");
            flight.fetch->use_compressed(std::move(form));
            // The file never goes back to the bytes that proved wrong.
            FormSwitch never;
            never.enabled = false;
            flight.fetch->set_form_switch(never);
            flight.from_zero = true;
            begin(item);
            return;
        }
    }
    // Bytes named by their digest that are not those bytes are a broken copy at that URL, which
    // asking again would only bring back: the file's own name, once, past the caches.
    if (flight.urls.plain && !flight.plain_tried) {
        flight.plain_tried = true;
        flight.fresh_tried = true;
        log_next("fetching " + *flight.urls.plain + " instead");
        flight.url = *flight.urls.plain;
        flight.fetch->retarget(flight.url);
        flight.from_zero = true;
        flight.freshness = net::Freshness::Revalidate;
        begin(item);
        return;
    }
    if (another_source || !flight.fresh_tried) {
        log_next("asking the origin again");
        flight.fresh_tried = true;
        flight.from_zero = true;
        flight.freshness = net::Freshness::Revalidate;
        begin(item);
        return;
    }
    fail(item, "download was corrupted - try again", "download was corrupted: " + why);
}

bool InstallRun::switch_form(Item& item) {
    Flight& flight = *item.flight;
    const bool to_raw = flight.fetch->switch_wanted() == FileFetch::Switch::ToRaw;
    const std::string form_url = flight.fetch->url();
    if (!flight.fetch->switch_form()) return false;
    const auto pace = [](double bytes_a_second) {
        return std::to_string(std::lround(bytes_a_second / 1048576.0)) + " MiB/s";
    };
    if (to_raw) {
        runlog::add(form_url + ": the line brings the form faster than it decompresses (" +
                    pace(flight.fetch->decoded_pace()) +
                    " of the file); fetching the rest of the file itself");
    } else {
        runlog::add(flight.url + ": the file itself came at " + pace(flight.fetch->raw_pace()) +
                    ", slower than its form (" + pace(flight.fetch->decoded_pace()) +
                    "); the rest comes compressed again");
    }
    begin(item);
    return true;
}

bool InstallRun::take_form_back(Item& item, std::string_view failure) {
    Flight& flight = *item.flight;
    if (!flight.fetch->take_form_back()) return false;
    runlog::failure(flight.url, failure);
    runlog::add(flight.url + ": the file itself failed; the rest comes compressed again");
    begin(item);
    return true;
}

Durability InstallRun::durability_of(const Item& item) {
    return item.is_client ? Durability::Flushed : Durability::Cached;
}

std::array<std::string, 4> InstallRun::names_of(const fs::path& root, const fs::path& dest) {
    const fs::path normal = dest.lexically_normal();
    ScratchNames scratch = scratch_names(root, normal);
    return {normal.native(), std::move(scratch.temporary).native(),
            std::move(scratch.backup).native(), std::move(scratch.record).native()};
}

bool InstallRun::collides(const std::array<std::string, 4>& names) const {
    for (const std::string& name : names) {
        if (claimed_.contains(name)) return true;
    }
    return false;
}

bool InstallRun::begin_rebuild(Item& item) {
    const Channel& channel = *item.channel;
    if (!channel.chunks || !channel.chunks_sha256) return false;
    Flight& flight = *item.flight;
    std::error_code error;
    if (!fs::is_regular_file(flight.dest, error)) return false;
    if (!flight.urls.chunks) return false;
    RebuildSetup setup;
    setup.url = flight.url;
    setup.index_url = *flight.urls.chunks;
    setup.index_sha256 = *channel.chunks_sha256;
    setup.expected_sha256 = channel.sha256;
    setup.size = channel.size;
    setup.old_file = flight.dest;
    setup.temporary = flight.fetch->temporary();
    setup.resume_record = flight.fetch->record();
    setup.limits = job_.limits;
    setup.retry_delays = job_.retry_delays;
    setup.durability = durability_of(item);
    if (channel.zst_frames && channel.zst_frames_sha256 && flight.fetch->compressed()) {
        if (flight.urls.frames && flight.urls.zst) {
            setup.zst_url = *flight.urls.zst;
            setup.zst_size = channel.zst_size.value_or(0);
            setup.frames_url = *flight.urls.frames;
            setup.frames_sha256 = *channel.zst_frames_sha256;
        }
    }
    flight.rebuild =
        std::make_unique<ChunkRebuild>(std::move(setup), transfers_, state_->cancel_requested);
    ++flight.report.attempts;
    flight.rebuild->start();
    item.stage = Item::Stage::Active;
    return true;
}

void InstallRun::advance_rebuilds() {
    for (const std::size_t index : in_flight_) {
        Item& item = items_[index];
        if (item.stage != Item::Stage::Active || !item.flight->rebuild) continue;
        item.flight->rebuild->advance();
        settle_rebuild(item);
    }
}

void InstallRun::settle_rebuild(Item& item) {
    Flight& flight = *item.flight;
    ChunkRebuild& rebuild = *flight.rebuild;
    if (rebuild.state() == ChunkRebuild::State::Working) return;
    flight.report.network_bytes += rebuild.network_bytes();
    if (rebuild.state() == ChunkRebuild::State::Fallback) {
        flight.rebuild.reset();
        if (state_->cancel_requested.load()) {
            cancelled_ = true;
            return;
        }
        // The plain download, as if there had been no index, with every retry of its own.
        begin(item);
        return;
    }
    settled_local_ += rebuild.local_bytes();
    flight.rebuild.reset();
    flight.report.rebuilt = true;
    if (auto failure = swap_into_place(flight.fetch->temporary(), flight.dest,
                                       flight.fetch->backup(), durability_of(item))) {
        fail(item, std::move(*failure));
        return;
    }
    verified_.remember_written(flight.dest, to_lower_ascii(item.channel->sha256));
    settle(item, FileReport::Outcome::Installed);
}

void InstallRun::begin(Item& item) {
    Flight& flight = *item.flight;
    ++flight.report.attempts;
    const bool first = flight.report.attempts == 1;
    const std::optional<net::TransferRequest> request =
        flight.fetch->next_request(flight.from_zero, flight.freshness, job_.limits,
                                   item.channel->size, &state_->cancel_requested);
    // Only the first attempt finds an earlier run's bytes; later ones continue this run's.
    if (first || flight.from_zero) flight.carried = flight.fetch->bytes_on_disk();
    flight.from_zero = false;
    item.stage = Item::Stage::Active;
    if (!request) {
        flight.report.resumed = true;
        // The whole file was already on disk; its digest decides as for any download.
        complete(item);
        return;
    }
    FileFetch* fetch = flight.fetch.get();
    net::TransferSinks sinks;
    sinks.on_answer = [this, fetch](const net::Answer& answer) {
        if (fetch->on_answer(answer) == net::BodyControl::Stop) return net::BodyControl::Stop;
        return keep_going();
    };
    sinks.on_chunk = [this, fetch](std::span<const std::byte> chunk) {
        if (fetch->on_chunk(chunk) == net::BodyControl::Stop) return net::BodyControl::Stop;
        written_ += chunk.size();
        return keep_going();
    };
    flight.transfer = transfers_.start(*request, std::move(sinks));
}

net::BodyControl InstallRun::keep_going() const {
    return state_->cancel_requested.load() ? net::BodyControl::Stop : net::BodyControl::Continue;
}

void InstallRun::conclude(net::SourcePool::Id id, const net::TransferResult& result) {
    if (index_transfer_ == id) {
        take_pack_index(result);
        return;
    }
    for (RunningPack& running : packs_running_) {
        if (!running.fetch->owns(id)) continue;
        running.fetch->ended(id, result);
        return;
    }
    Item* found = nullptr;
    for (const std::size_t index : in_flight_) {
        Item& item = items_[index];
        if (item.stage != Item::Stage::Active) continue;
        Flight& flight = *item.flight;
        if (flight.rebuild && flight.rebuild->owns(id)) {
            flight.rebuild->ended(id, result);
            settle_rebuild(item);
            return;
        }
        if (!flight.rebuild && flight.transfer == id) found = &item;
    }
    if (found == nullptr) return;
    Item& item = *found;
    Flight& flight = *item.flight;
    flight.report.network_bytes += result.body_bytes;
    // Whether the answer went on from the bytes on disk is known once it has come.
    if (result.kind == net::GetResult::Kind::Complete ||
        result.kind == net::GetResult::Kind::BodyFailed) {
        flight.report.resumed = flight.report.resumed || flight.fetch->resumed();
    }
    switch (result.kind) {
        case net::GetResult::Kind::Complete:
            complete(item);
            return;
        case net::GetResult::Kind::Stopped:
            if (flight.fetch->switch_wanted() != FileFetch::Switch::None &&
                !state_->cancel_requested.load() && switch_form(item)) {
                return;
            }
            if (flight.fetch->compressed_failure() && !state_->cancel_requested.load()) {
                fall_back_to_raw(item, *flight.fetch->compressed_failure());
            } else if (flight.fetch->longer_than_size() && !state_->cancel_requested.load()) {
                wrong_raw_copy(item, "longer than its size (" + std::to_string(item.channel->size) +
                                         " bytes)");
            } else if (flight.fetch->file_error()) {
                fail(item, *flight.fetch->file_error());
            } else if (flight.fetch->restart_wanted()) {
                // The server answered from elsewhere than the bytes on disk end.
                flight.from_zero = true;
                begin(item);
            } else {
                cancelled_ = true;
            }
            return;
        case net::GetResult::Kind::RequestFailed:
        case net::GetResult::Kind::BodyFailed:
            // A compressed form that is missing or refused (a 404, a 403) is not the file.
            if (flight.fetch->compressed() && !result.transient) {
                fall_back_to_raw(item, result.error);
                return;
            }
            if (!result.transient && take_form_back(item, result.error)) return;
            flight.fetch->keep();
            runlog::failure(flight.fetch->url(), result.error);
            if (result.transient && flight.retries < job_.retry_delays.size()) {
                flight.retry_at = Clock::now() + job_.retry_delays[flight.retries++];
                item.stage = Item::Stage::Waiting;
                return;
            }
            // The window's wording keeps 80 characters of the error; the run log keeps it all.
            if (result.kind == net::GetResult::Kind::RequestFailed) {
                fail(item, describe_network_failure(result.error), result.error);
            } else {
                fail(item, result.error);
            }
            return;
    }
}

void InstallRun::complete(Item& item) {
    Flight& flight = *item.flight;
    std::string message;
    switch (flight.fetch->finish(message)) {
        case FileFetch::Verdict::Installed:
            verified_.remember_written(flight.dest, to_lower_ascii(item.channel->sha256));
            settle(item, FileReport::Outcome::Installed);
            return;
        case FileFetch::Verdict::Mismatch:
            if (flight.fetch->compressed_failure()) {
                fall_back_to_raw(item, *flight.fetch->compressed_failure());
                return;
            }
            wrong_raw_copy(item, message);
            return;
        case FileFetch::Verdict::Failed:
            fail(item, message);
            return;
    }
}

void InstallRun::fail(Item& item, std::string message, std::string_view logged) {
    settle(item, FileReport::Outcome::Failed, logged.empty() ? message : logged);
    if (!failure_) failure_ = std::move(message);
}

void InstallRun::settle(Item& item, FileReport::Outcome outcome, std::string_view failure) {
    item.stage = Item::Stage::Done;
    if (outcome == FileReport::Outcome::Installed) {
        settled_bytes_ += item.channel->size;
        settled_carried_ += item.flight->carried;
        if (item.flight->fetch) settled_saved_ += item.flight->fetch->bytes_saved();
    }
    report(item, outcome, failure);
    for (const std::string& name : item.flight->names) claimed_.erase(name);
    // Its transfers ended, its rebuild is gone: nothing refers to it any more.
    item.flight.reset();
}

void InstallRun::prune() {
    std::erase_if(in_flight_,
                  [this](std::size_t index) { return items_[index].stage == Item::Stage::Done; });
}

void InstallRun::log_fetched(const Item& item, const FileReport& told, FileReport::Outcome outcome,
                             std::string_view failure) {
    if (outcome == FileReport::Outcome::UpToDate) return;
    runlog::FileRecord record;
    record.name = item.is_client ? item.channel->file : "assets/" + item.channel->file;
    record.network_bytes = told.network_bytes;
    record.seconds =
        told.attempts > 0 ? seconds_since(item.flight->first_request).value_or(0.0F) : 0.0;
    record.source = told.rebuilt   ? runlog::FetchSource::Rebuilt
                    : told.resumed ? runlog::FetchSource::Resumed
                                   : runlog::FetchSource::Whole;
    // "cancelled" is the player's Cancel; files cut short by another file's failure say so.
    record.outcome = outcome == FileReport::Outcome::Installed ? runlog::FetchOutcome::Ok
                     : outcome == FileReport::Outcome::Failed  ? runlog::FetchOutcome::Failed
                     : cancelled_                              ? runlog::FetchOutcome::Cancelled
                                                               : runlog::FetchOutcome::Stopped;
    record.message = std::string(failure);
    runlog::file_fetched(record);
}

void InstallRun::report(Item& item, FileReport::Outcome outcome, std::string_view failure) {
    if (!item.is_client &&
        (outcome == FileReport::Outcome::Installed || outcome == FileReport::Outcome::UpToDate)) {
        placed_.push_back(&item.channel->file);
    }
    FileReport up_to_date;
    FileReport& told = item.flight ? item.flight->report : up_to_date;
    log_fetched(item, told, outcome, failure);
    if (!job_.on_file_done) return;
    told.file = item.channel->file;
    told.outcome = outcome;
    if (told.attempts > 0) {
        told.seconds = seconds_since(item.flight->first_request).value_or(0.0F);
    }
    job_.on_file_done(told);
}

void InstallRun::wake_retries() {
    const Instant now = Clock::now();
    for (const std::size_t index : in_flight_) {
        Item& item = items_[index];
        if (item.stage == Item::Stage::Waiting && item.flight->retry_at <= now) begin(item);
    }
}

std::chrono::milliseconds InstallRun::next_wake() const {
    // A cancel is noticed within this even while no byte arrives.
    auto wake = std::chrono::milliseconds(100);
    const Instant now = Clock::now();
    for (const std::size_t index : in_flight_) {
        const Item& item = items_[index];
        if (!item.flight) continue;
        if (item.flight->rebuild) {
            if (const auto work = item.flight->rebuild->next_work()) {
                wake = std::min(wake, *work);
            }
        }
        const std::optional<Instant> due = retry_due(item);
        if (!due) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now);
        wake = std::min(wake, std::max(left, std::chrono::milliseconds(0)));
    }
    return wake;
}

std::optional<Instant> InstallRun::retry_due(const Item& item) {
    if (!item.flight) return std::nullopt;
    if (item.stage == Item::Stage::Waiting) return item.flight->retry_at;
    if (item.flight->rebuild) return item.flight->rebuild->retry_at();
    return std::nullopt;
}

void InstallRun::publish() {
    std::optional<Instant> waiting;
    // Bytes of rebuilt files written, and those of them copied from the old files.
    std::uint64_t assembled = 0;
    std::uint64_t local = settled_local_;
    // Decompressed bytes beyond those that came over the network.
    std::uint64_t saved = settled_saved_;
    // Bytes continued from an earlier run's partial downloads.
    std::uint64_t carried = settled_carried_;
    // Bytes of pack members on disk that are not settled yet.
    std::uint64_t packed = 0;
    // Bytes the disk still supplies to the files being rebuilt.
    std::uint64_t disk_left = 0;
    for (const RunningPack& running : packs_running_) {
        packed += running.fetch->written() - std::min(running.fetch->written(), running.settled);
        saved += running.fetch->saved() - std::min(running.fetch->saved(), running.settled_saved);
    }
    for (const std::size_t index : in_flight_) {
        const Item& item = items_[index];
        const std::optional<Instant> due = retry_due(item);
        if (due && (!waiting || *due < *waiting)) waiting = due;
        if (item.flight && item.flight->rebuild) {
            assembled += item.flight->rebuild->assembled_bytes();
            local += item.flight->rebuild->local_bytes();
            disk_left += item.flight->rebuild->disk_left();
        }
    }
    bool changed = false;
    if (written_ + assembled + packed != published_written_) {
        published_written_ = written_ + assembled + packed;
        std::uint64_t done = settled_bytes_ + packed;
        for (const std::size_t index : in_flight_) {
            const Item& item = items_[index];
            if (!item.flight) continue;
            if (item.flight->rebuild) {
                done += item.flight->rebuild->assembled_bytes();
            } else if (item.stage == Item::Stage::Active || item.stage == Item::Stage::Waiting) {
                done += item.flight->fetch->bytes_on_disk();
                saved += item.flight->fetch->bytes_saved();
                carried += item.flight->carried;
            }
        }
        const float total = total_ == 0 ? 1.0F : static_cast<float>(total_);
        const auto done_bytes = static_cast<float>(done);
        // A file fetched again from zero must not pull the bar back.
        shown_ = std::max(shown_, std::min(done_bytes / total, 1.0F));
        state_->progress.set(shown_);
        if (!waiting) {
            const float elapsed = std::max(seconds_since(started_).value_or(0.05F), 0.05F);
            // The speed is that of the network: bytes copied from old files do not count,
            // nor files found up to date, nor what decompression added to the bytes that came,
            // nor what an earlier run left on disk.
            const std::uint64_t from_disk = local + settled_checked_;
            const std::uint64_t not_moved = from_disk + saved + carried;
            const auto moved = static_cast<float>(done - std::min(done, not_moved));
            // The network's share of the time left follows the files' own bytes, as the rest to
            // do is counted; a continued file's earlier bytes appear at once and are no speed
            // either. The disk's share follows the bytes it supplied.
            const Instant now = Clock::now();
            recent_rate_.add(now, done - std::min(done, from_disk + carried));
            disk_rate_.add(now, from_disk);
            const std::uint64_t left = total_ - std::min(total_, done);
            const std::uint64_t on_disk = std::min(left, disk_left);
            state_->set_status(download_status_text(
                shown_, moved / elapsed / 1048576.0F,
                seconds_left(recent_rate_, left - on_disk, disk_rate_, on_disk)));
        }
        changed = true;
    }
    if (waiting) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*waiting - Clock::now());
        const int seconds = static_cast<int>(std::max<long long>((left.count() + 999) / 1000, 1));
        if (seconds != shown_countdown_) {
            shown_countdown_ = seconds;
            state_->set_status(retry_status_text(seconds));
            changed = true;
        }
    } else {
        shown_countdown_ = 0;
    }
    // One frame for everything that arrived in this round, however many transfers it came by.
    if (changed) repaint_.request();
}

}  // namespace ostrel::install_run
