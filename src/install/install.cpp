#include "install/install.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "hash/file_identity.h"
#include "hash/sha256.h"
#include "hash/verified_cache.h"
#include "install/ahead_hasher.h"
#include "install/chunk_rebuild.h"
#include "install/download.h"
#include "install/file_fetch.h"
#include "log/run_log.h"
#include "settings/loader_conf.h"
#include "settings/settings.h"
#include "update/failure_wording.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

void finish(LoaderState& state, const RepaintHandle& repaint, Instant started) {
    state.set_status("Verifying files\u2026");
    repaint.request();
    state.progress.set(1.0F);
    const float seconds = seconds_since(started).value_or(0.0F);
    state.set_status("Ready.");
    state.set_phase(phase::Finished{seconds});
    repaint.request();
}

void give_up_cancelled(LoaderState& state, const RepaintHandle& repaint) {
    state.progress.set(-1.0F);
    state.set_status("Installation cancelled - files removed.");
    InstallSummary summary = install_summary(state);
    state.set_phase(phase::ReadyToInstall{std::move(summary.version), summary.download_size_mib});
    state.cancel_requested.store(false);
    repaint.request();
}

void give_up_failed(LoaderState& state, const RepaintHandle& repaint, std::string message) {
    state.progress.set(-1.0F);
    state.set_status("Something went wrong.");
    state.set_phase(phase::Failed{std::move(message)});
    repaint.request();
}

// One file of the run and where it stands.
struct Item {
    enum class Stage { Pending, Active, Waiting, Done };
    const Channel* channel = nullptr;
    bool is_client = false;
    std::string url;
    fs::path dest;
    Stage stage = Stage::Pending;
    std::unique_ptr<FileFetch> fetch;
    // While set, the file is being rebuilt from the older one at its destination instead.
    std::unique_ptr<ChunkRebuild> rebuild;
    net::TransferSet::Id transfer = 0;
    std::size_t retries = 0;   // retries after the transfer was lost on the way
    bool fresh_tried = false;  // the one fresh attempt after a digest mismatch was made
    bool from_zero = false;    // the next attempt must not continue the bytes on disk
    net::Freshness freshness = net::Freshness::Any;
    Instant retry_at;
    Instant first_request;
    FileReport report;
};

// The run's files fetched side by side through one transfer set: at most `parallel` at once, each
// verified and swapped on its own, the first failure or a cancel ending all of them.
class InstallRun {
  public:
    InstallRun(const SharedState& state, const InstallJob& job, const RepaintHandle& repaint,
               Instant started, VerifiedCache& verified)
        : state_(state),
          verified_(verified),
          job_(job),
          repaint_(repaint),
          started_(started),
          transfers_(job.transfers),
          parallel_(static_cast<std::size_t>(std::max(job.transfers.connections_per_host, 1))) {
        total_ = job.build.size;
        for (const Channel& asset : job.assets) total_ += asset.size;
        items_.reserve(job.assets.size() + 1);
        Item client;
        client.channel = &job.build;
        client.is_client = true;
        client.url = job.base_url + "/downloads/" + job.build.file;
        client.dest = job.install_root / kClientName;
        items_.push_back(std::move(client));
        for (const Channel& asset : job.assets) {
            Item item;
            item.channel = &asset;
            item.url = job.base_url + "/downloads/assets/" + asset.file;
            items_.push_back(std::move(item));
        }
    }

    DownloadOutcome run() {
        start_hashing();
        for (;;) {
            if (state_->cancel_requested.load()) cancelled_ = true;
            if (cancelled_ || failure_) break;
            launch();
            if (failure_) break;
            if (slots_taken() == 0 && !waiting_for_hash_) {
                // Nothing runs and nothing more can start: every file is settled, or an invalid
                // asset name stands in the way.
                if (barrier_) failure_ = barrier_;
                break;
            }
            const auto ended = transfers_.step(next_wake());
            for (const auto& [id, result] : ended) conclude(id, result);
            advance_rebuilds();
            wake_retries();
            publish();
        }
        hasher_.reset();
        for (Item& item : items_) {
            if (item.stage != Item::Stage::Active && item.stage != Item::Stage::Waiting) continue;
            if (item.rebuild) {
                item.report.network_bytes += item.rebuild->network_bytes();
                item.rebuild.reset();
            } else if (item.stage == Item::Stage::Active) {
                transfers_.abort(item.transfer);
            }
            // A cancel removes what it interrupted; a failure leaves it for the next run to
            // continue.
            if (cancelled_) {
                item.fetch->discard();
            } else {
                item.fetch->keep();
            }
            report(item, FileReport::Outcome::Interrupted);
        }
        if (cancelled_) return DownloadOutcome::cancelled();
        if (failure_) return DownloadOutcome::failed(std::move(*failure_));
        return DownloadOutcome::success();
    }

  private:
    std::size_t slots_taken() const {
        std::size_t taken = 0;
        for (const Item& item : items_) {
            taken += item.stage == Item::Stage::Active || item.stage == Item::Stage::Waiting;
        }
        return taken;
    }

    // The installed assets, up to the first name that may not be joined to the assets directory,
    // are read on a thread of their own: a large installation takes a while to read, and the
    // transfers of the files that are not up to date go on meanwhile.
    void start_hashing() {
        std::vector<fs::path> files;
        for (std::size_t i = 1; i < items_.size(); ++i) {
            if (!is_valid_asset_path(items_[i].channel->file)) break;
            files.push_back(job_.install_root / kAssetsDirName / items_[i].channel->file);
        }
        hasher_ = std::make_unique<AheadHasher>(std::move(files), [this] { transfers_.wake(); });
    }

    // Starts files in manifest order while slots are free.
    void launch() {
        waiting_for_hash_ = false;
        while (!barrier_ && !failure_ && next_ < items_.size() && slots_taken() < parallel_) {
            Item& item = items_[next_];
            if (!item.is_client && item.dest.empty()) {
                const Channel& asset = *item.channel;
                // A name that could leave the assets directory is never joined to it, let alone
                // fetched; the files before it still finish.
                if (!is_valid_asset_path(asset.file)) {
                    barrier_ = "refusing asset path '" + asset.file + "'";
                    return;
                }
                // Every asset is read, whatever the cache holds: that is what makes Repair a
                // full check. The assets come after the client in the list.
                const std::optional<std::optional<HashedFile>> hashed = hasher_->result(next_ - 1);
                if (!hashed) {
                    waiting_for_hash_ = true;
                    return;
                }
                item.dest = job_.install_root / kAssetsDirName / asset.file;
                const std::optional<HashedFile>& have = *hashed;
                if (have) verified_.remember(item.dest, *have);
                if (have && have->sha256 == to_lower_ascii(asset.sha256)) {
                    item.stage = Item::Stage::Done;
                    settled_bytes_ += asset.size;
                    report(item, FileReport::Outcome::UpToDate);
                    ++next_;
                    continue;
                }
            }
            // Two transfers never share a temporary file: a file whose names meet those of one
            // in flight waits for it.
            if (collides(item)) return;
            ++next_;
            // The client is started offline from whatever the disk holds after a power cut.
            item.fetch = std::make_unique<FileFetch>(
                item.url, item.dest, item.channel->sha256, Resume::Allowed,
                item.is_client ? Durability::Flushed : Durability::Cached);
            item.first_request = Clock::now();
            if (!begin_rebuild(item)) begin(item);
        }
    }

    // A file with a chunk index and an older version at its destination is rebuilt from that
    // version and the ranges it lacks; false when that is not possible.
    bool begin_rebuild(Item& item) {
        const Channel& channel = *item.channel;
        if (!channel.chunks || !channel.chunks_sha256) return false;
        std::error_code error;
        if (!fs::is_regular_file(item.dest, error)) return false;
        std::optional<std::string> index_url = chunk_index_url(item.url, *channel.chunks);
        if (!index_url) return false;
        RebuildSetup setup;
        setup.url = item.url;
        setup.index_url = std::move(*index_url);
        setup.index_sha256 = *channel.chunks_sha256;
        setup.expected_sha256 = channel.sha256;
        setup.size = channel.size;
        setup.old_file = item.dest;
        setup.temporary = item.fetch->temporary();
        setup.resume_record = item.fetch->record();
        setup.limits = job_.limits;
        setup.retry_delays = job_.retry_delays;
        setup.durability = item.is_client ? Durability::Flushed : Durability::Cached;
        item.rebuild =
            std::make_unique<ChunkRebuild>(std::move(setup), transfers_, state_->cancel_requested);
        ++item.report.attempts;
        item.rebuild->start();
        item.stage = Item::Stage::Active;
        return true;
    }

    // Moves every rebuild along and settles those that are done with, one way or the other.
    void advance_rebuilds() {
        for (Item& item : items_) {
            if (!item.rebuild || item.stage != Item::Stage::Active) continue;
            item.rebuild->advance();
            settle_rebuild(item);
        }
    }

    void settle_rebuild(Item& item) {
        ChunkRebuild& rebuild = *item.rebuild;
        if (rebuild.state() == ChunkRebuild::State::Working) return;
        item.report.network_bytes += rebuild.network_bytes();
        if (rebuild.state() == ChunkRebuild::State::Fallback) {
            item.rebuild.reset();
            if (state_->cancel_requested.load()) {
                cancelled_ = true;
                return;
            }
            // The plain download, as if there had been no index, with every retry of its own.
            begin(item);
            return;
        }
        settled_local_ += rebuild.local_bytes();
        item.rebuild.reset();
        item.report.rebuilt = true;
        const Durability durability = item.is_client ? Durability::Flushed : Durability::Cached;
        if (auto failure = swap_into_place(item.fetch->temporary(), item.dest, durability)) {
            fail(item, std::move(*failure));
            return;
        }
        verified_.remember_written(item.dest, to_lower_ascii(item.channel->sha256));
        item.stage = Item::Stage::Done;
        settled_bytes_ += item.channel->size;
        report(item, FileReport::Outcome::Installed);
        item.fetch.reset();
    }

    bool collides(const Item& candidate) const {
        const FileFetch probe(candidate.url, candidate.dest, candidate.channel->sha256,
                              Resume::Allowed, Durability::Cached);
        const fs::path mine[] = {probe.dest(), probe.temporary(), probe.backup(), probe.record()};
        for (const Item& item : items_) {
            if (item.stage != Item::Stage::Active && item.stage != Item::Stage::Waiting) continue;
            const fs::path theirs[] = {item.fetch->dest(), item.fetch->temporary(),
                                       item.fetch->backup(), item.fetch->record()};
            for (const fs::path& a : mine) {
                for (const fs::path& b : theirs) {
                    if (a == b) return true;
                }
            }
        }
        return false;
    }

    void begin(Item& item) {
        ++item.report.attempts;
        const std::optional<net::TransferRequest> request = item.fetch->next_request(
            item.from_zero, item.freshness, job_.limits, item.channel->size);
        item.from_zero = false;
        if (!request) {
            item.report.resumed = true;
            // The whole file was already on disk; its digest decides as for any download.
            item.stage = Item::Stage::Active;
            complete(item);
            return;
        }
        net::TransferSinks sinks;
        sinks.on_answer = [this, &item](const net::Answer& answer) {
            if (item.fetch->on_answer(answer) == net::BodyControl::Stop) {
                return net::BodyControl::Stop;
            }
            return keep_going();
        };
        sinks.on_chunk = [this, &item](std::span<const std::byte> chunk) {
            if (item.fetch->on_chunk(chunk) == net::BodyControl::Stop) {
                return net::BodyControl::Stop;
            }
            written_ += chunk.size();
            return keep_going();
        };
        item.transfer = transfers_.start(*request, std::move(sinks));
        item.stage = Item::Stage::Active;
    }

    net::BodyControl keep_going() const {
        return state_->cancel_requested.load() ? net::BodyControl::Stop
                                               : net::BodyControl::Continue;
    }

    void conclude(net::TransferSet::Id id, const net::TransferResult& result) {
        Item* found = nullptr;
        for (Item& item : items_) {
            if (item.stage != Item::Stage::Active) continue;
            if (item.rebuild && item.rebuild->owns(id)) {
                item.rebuild->ended(id, result);
                settle_rebuild(item);
                return;
            }
            if (!item.rebuild && item.transfer == id) found = &item;
        }
        if (found == nullptr) return;
        Item& item = *found;
        item.report.network_bytes += result.body_bytes;
        // Whether the answer went on from the bytes on disk is known once it has come.
        if (result.kind == net::GetResult::Kind::Complete ||
            result.kind == net::GetResult::Kind::BodyFailed) {
            item.report.resumed = item.report.resumed || item.fetch->resumed();
        }
        switch (result.kind) {
            case net::GetResult::Kind::Complete:
                complete(item);
                return;
            case net::GetResult::Kind::Stopped:
                if (item.fetch->file_error()) {
                    fail(item, *item.fetch->file_error());
                } else if (item.fetch->restart_wanted()) {
                    // The server answered from elsewhere than the bytes on disk end.
                    item.from_zero = true;
                    begin(item);
                } else {
                    cancelled_ = true;
                }
                return;
            case net::GetResult::Kind::RequestFailed:
            case net::GetResult::Kind::BodyFailed:
                item.fetch->keep();
                runlog::failure(item.url, result.error);
                if (result.transient && item.retries < job_.retry_delays.size()) {
                    item.retry_at = Clock::now() + job_.retry_delays[item.retries++];
                    item.stage = Item::Stage::Waiting;
                    return;
                }
                fail(item, result.kind == net::GetResult::Kind::RequestFailed
                               ? describe_network_failure(result.error)
                               : result.error);
                return;
        }
    }

    void complete(Item& item) {
        std::string message;
        switch (item.fetch->finish(message)) {
            case FileFetch::Verdict::Installed:
                verified_.remember_written(item.dest, to_lower_ascii(item.channel->sha256));
                item.stage = Item::Stage::Done;
                settled_bytes_ += item.channel->size;
                report(item, FileReport::Outcome::Installed);
                // A run of many files keeps only what is still under way.
                item.fetch.reset();
                return;
            case FileFetch::Verdict::Mismatch:
                // Bytes continued from an earlier attempt, or a cache in between that still
                // holds an older copy while a release is being published: one fresh attempt
                // that the caches must check with the origin.
                if (!item.fresh_tried) {
                    item.fresh_tried = true;
                    item.from_zero = true;
                    item.freshness = net::Freshness::Revalidate;
                    begin(item);
                    return;
                }
                fail(item, "download was corrupted - try again");
                return;
            case FileFetch::Verdict::Failed:
                fail(item, message);
                return;
        }
    }

    void fail(Item& item, std::string message) {
        item.stage = Item::Stage::Done;
        report(item, FileReport::Outcome::Failed, message);
        if (!failure_) failure_ = std::move(message);
    }

    // The run log's line for a file that was asked for, named as in its URL below downloads/.
    void log_fetched(const Item& item, FileReport::Outcome outcome, std::string_view failure) {
        if (outcome == FileReport::Outcome::UpToDate) return;
        runlog::FileRecord record;
        record.name = item.is_client ? item.channel->file : "assets/" + item.channel->file;
        record.network_bytes = item.report.network_bytes;
        record.seconds =
            item.report.attempts > 0 ? seconds_since(item.first_request).value_or(0.0F) : 0.0;
        record.source = item.report.rebuilt   ? runlog::FetchSource::Rebuilt
                        : item.report.resumed ? runlog::FetchSource::Resumed
                                              : runlog::FetchSource::Whole;
        record.outcome = outcome == FileReport::Outcome::Installed ? runlog::FetchOutcome::Ok
                         : outcome == FileReport::Outcome::Failed  ? runlog::FetchOutcome::Failed
                                                                  : runlog::FetchOutcome::Cancelled;
        record.message = std::string(failure);
        runlog::file_fetched(record);
    }

    void report(Item& item, FileReport::Outcome outcome, std::string_view failure = {}) {
        log_fetched(item, outcome, failure);
        if (!job_.on_file_done) return;
        item.report.file = item.channel->file;
        item.report.outcome = outcome;
        if (item.report.attempts > 0) {
            item.report.seconds = seconds_since(item.first_request).value_or(0.0F);
        }
        job_.on_file_done(item.report);
    }

    void wake_retries() {
        const Instant now = Clock::now();
        for (Item& item : items_) {
            if (item.stage == Item::Stage::Waiting && item.retry_at <= now) begin(item);
        }
    }

    std::chrono::milliseconds next_wake() const {
        // A cancel is noticed within this even while no byte arrives.
        auto wake = std::chrono::milliseconds(100);
        const Instant now = Clock::now();
        for (const Item& item : items_) {
            if (item.rebuild) {
                if (const auto work = item.rebuild->next_work()) wake = std::min(wake, *work);
            }
            const std::optional<Instant> due = retry_due(item);
            if (!due) continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now);
            wake = std::min(wake, std::max(left, std::chrono::milliseconds(0)));
        }
        return wake;
    }

    // When the file's next retry after a lost transfer is due, if one waits.
    static std::optional<Instant> retry_due(const Item& item) {
        if (item.stage == Item::Stage::Waiting) return item.retry_at;
        if (item.rebuild) return item.rebuild->retry_at();
        return std::nullopt;
    }

    void publish() {
        std::optional<Instant> waiting;
        // Bytes of rebuilt files written, and those of them copied from the old files.
        std::uint64_t assembled = 0;
        std::uint64_t local = settled_local_;
        for (const Item& item : items_) {
            const std::optional<Instant> due = retry_due(item);
            if (due && (!waiting || *due < *waiting)) waiting = due;
            if (item.rebuild) {
                assembled += item.rebuild->assembled_bytes();
                local += item.rebuild->local_bytes();
            }
        }
        bool changed = false;
        if (written_ + assembled != published_written_) {
            published_written_ = written_ + assembled;
            std::uint64_t done = settled_bytes_;
            for (const Item& item : items_) {
                if (item.rebuild) {
                    done += item.rebuild->assembled_bytes();
                } else if (item.stage == Item::Stage::Active ||
                           item.stage == Item::Stage::Waiting) {
                    done += item.fetch->bytes_on_disk();
                }
            }
            const float total = total_ == 0 ? 1.0F : static_cast<float>(total_);
            const auto done_bytes = static_cast<float>(done);
            // A file fetched again from zero must not pull the bar back.
            shown_ = std::max(shown_, std::min(done_bytes / total, 1.0F));
            state_->progress.set(shown_);
            if (!waiting) {
                const float elapsed = std::max(seconds_since(started_).value_or(0.05F), 0.05F);
                // The speed is that of the network: bytes copied from old files do not count.
                const auto moved = static_cast<float>(done - std::min(done, local));
                state_->set_status(download_status_text(shown_, moved / elapsed / 1048576.0F));
            }
            changed = true;
        }
        if (waiting) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*waiting - Clock::now());
            const int seconds =
                static_cast<int>(std::max<long long>((left.count() + 999) / 1000, 1));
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

    const SharedState& state_;
    VerifiedCache& verified_;
    const InstallJob& job_;
    const RepaintHandle& repaint_;
    Instant started_;
    net::TransferSet transfers_;
    std::size_t parallel_;
    std::vector<Item> items_;
    std::size_t next_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t settled_bytes_ = 0;  // files done or up to date
    std::uint64_t settled_local_ = 0;  // bytes of rebuilt files that came from their old files
    std::uint64_t written_ = 0;
    std::uint64_t published_written_ = 0;
    float shown_ = 0.0F;
    int shown_countdown_ = 0;
    bool cancelled_ = false;
    std::optional<std::string> failure_;
    std::optional<std::string> barrier_;
    bool waiting_for_hash_ = false;  // the next asset's verdict is still being read
    // Last: it goes first, while the transfer set it wakes still lives.
    std::unique_ptr<AheadHasher> hasher_;
};

}  // namespace

net::TransferOptions configured_transfers() {
    const TransferSettings& settings = transfer_settings();
    net::TransferOptions options;
    options.connections_per_host = settings.parallel_downloads;
    options.max_rate = settings.max_download_rate;
    return options;
}

std::string retry_status_text(int seconds) {
    return "Connection lost - retrying in " + std::to_string(seconds) + " s\u2026";
}

void run_install(const SharedState& state, const InstallJob& job, const RepaintHandle& repaint) {
    const Instant started = Clock::now();
    state->set_phase(phase::Installing{started});
    state->set_status("Connecting to " + std::string(arcade_host()) + "\u2026");
    state->progress.set(0.0F);
    repaint.request();

    // What this run verifies spares the next start from reading it again.
    VerifiedCache verified = VerifiedCache::load(job.install_root);
    DownloadOutcome outcome = InstallRun(state, job, repaint, started, verified).run();
    // Before the verdict: a link start ends the process soon after it.
    verified.save();
    const fs::path client_path = job.install_root / kClientName;
    // A cancelled run leaves no client at all, also when an older one was there before: what
    // remains would not match the assets that were already brought up to date.
    if (outcome.kind == DownloadOutcome::Kind::Cancelled) ::unlink(client_path.c_str());
    // The files are left alone from here on; the phase that follows may offer a new run at once.
    state->install_running.store(false);

    switch (outcome.kind) {
        case DownloadOutcome::Kind::Success:
            finish(*state, repaint, started);
            runlog::install_outcome("finished", seconds_since(started).value_or(0.0F));
            break;
        case DownloadOutcome::Kind::Cancelled:
            give_up_cancelled(*state, repaint);
            runlog::install_outcome("cancelled, client removed");
            break;
        case DownloadOutcome::Kind::Failed:
            runlog::install_outcome("failed: " + outcome.message);
            give_up_failed(*state, repaint, std::move(outcome.message));
            break;
    }
}

bool spawn_install(SharedState state, InstallJob job, RepaintHandle repaint) {
    if (state->install_running.exchange(true)) return false;
    std::thread([state = std::move(state), job = std::move(job), repaint = std::move(repaint)] {
        run_install(state, job, repaint);
    }).detach();
    return true;
}

InstallSummary install_summary(const LoaderState& state) {
    return state.manifest.with([](const std::optional<Manifest>& manifest) {
        if (!manifest) return InstallSummary{};
        return InstallSummary{manifest->version, download_size_mib(*manifest)};
    });
}

bool start_install(const SharedState& state, const std::string& base_url,
                   const fs::path& install_root, const RepaintHandle& repaint) {
    InstallJob job;
    const bool found = state->manifest.with([&job](const std::optional<Manifest>& manifest) {
        if (!manifest) return false;
        const Channel* build = find_platform_build(*manifest);
        if (build == nullptr) return false;
        job.build = *build;
        job.assets = manifest->assets;
        return true;
    });
    if (!found) return false;
    job.base_url = base_url;
    job.install_root = install_root;
    // A run already under way keeps its files; its own cancel request, if any, stays in force.
    if (state->install_running.load()) return false;
    job.transfers = configured_transfers();
    state->cancel_requested.store(false);
    return spawn_install(state, std::move(job), repaint);
}

void remove_installation(const fs::path& install_root) {
    std::error_code ignored;
    ::unlink((install_root / kClientName).c_str());
    // remove_all takes a symbolic link away as a link and never follows it.
    fs::remove_all(install_root / kAssetsDirName, ignored);
    VerifiedCache::discard(install_root);
    const char* home = std::getenv("HOME");
    // An empty HOME would make the path relative to wherever the launcher happens to run.
    if (home != nullptr && home[0] != '\0') {
        ::unlink((fs::path(home) / ".local/share/applications/ostrel.desktop").c_str());
    }
}

}  // namespace ostrel
