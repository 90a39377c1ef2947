/*
 * Fetches release files in bulk out of packs, larger files that hold several of them, instead of
 * with one request per file. The pack index comes first, is checked against the manifest's SHA-256
 * and asset list, and becomes one plan per pack, with each covered item pointing at its plan. As
 * the run passes items, the last member of a pack starts its fetch, and settle_packed then
 * finishes the files that came out. A member that did not arrive or does not match its hash goes
 * to fallback_; a file error fails the item.
 */
#include "install/install_run.h"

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

// Relies on items being passed in ascending order: last_item is the highest item number of the
// pack, so once it is reached every other member has had its turn. With members at items 4, 9 and
// 6, passed(9) starts the pack.
void InstallRun::passed(std::size_t index) {
    const std::optional<std::size_t> which = items_[index].pack;
    if (which && !packs_[*which].started && packs_[*which].last_item == index) {
        start_pack(*which);
    }
}

bool InstallRun::start_pack_index() {
    // The compressed index is taken only when both its path and its hash are given, otherwise the
    // plain one is tried. The choice is kept because take_pack_index needs it to pick the hash and
    // the expected format.
    index_compressed_ = job_.zst_packs && job_.zst_packs_sha256;
    const std::optional<std::string>& path = index_compressed_ ? job_.zst_packs : job_.packs;
    // An index whose hash is not given could not be checked after the download, so it counts as no
    // index.
    if (!path || !(index_compressed_ || job_.packs_sha256)) return false;
    if (!is_valid_asset_path(*path)) {
        runlog::add("pack index '" + *path +
                    "' refused: not a plain relative path; fetching files one by one");
        return false;
    }
    index_path_ = *path;
    index_url_ = urls_.pack_index(
        *path, (index_compressed_ ? job_.zst_packs_sha256 : job_.packs_sha256).value_or(""));
    net::TransferRequest request;
    request.url = index_url_;
    request.limits = job_.limits;
    // Text that compresses to a quarter; the limit below counts the decoded bytes.
    request.encoding = net::Encoding::Any;
    net::TransferSinks sinks;
    sinks.on_chunk = [this](std::span<const std::byte> chunk) {
        // Tested before appending, so index_body_ never grows past the limit, however much is
        // sent.
        if (index_body_.size() + chunk.size() > kMaxPackIndexBytes) {
            return net::BodyControl::Stop;
        }
        index_body_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return keep_going();
    };
    index_transfer_ = transfers_.start(request, std::move(sinks));
    return true;
}

void InstallRun::take_pack_index(const net::TransferResult& result) {
    index_transfer_.reset();
    std::string body = std::move(index_body_);
    // A moved-from string has an unspecified value, hence the explicit clear.
    index_body_.clear();
    std::string problem;
    std::optional<PackIndex> index;
    if (result.kind != net::GetResult::Kind::Complete) {
        problem = result.error.empty() ? "larger than allowed" : result.error;
    } else if (to_hex(sha256_of(std::as_bytes(std::span(body.data(), body.size())))) !=
               to_lower_ascii(index_compressed_ ? *job_.zst_packs_sha256 : *job_.packs_sha256)) {
        problem = "its SHA-256 is not the manifest's";
    } else {
        // Parsed only after the hash matched, so no other bytes than the manifest's reach the
        // parser.
        index = read_pack_index(body, problem);
        if (index && index->compressed != index_compressed_) {
            problem = index_compressed_ ? "not an index of compressed packs"
                                        : "not a pack index of a known version";
            index.reset();
        }
        if (index) {
            // An index that disagrees with the assets must be dropped here, since item_of.at below
            // throws for a member that is not among them.
            if (std::optional<std::string> lie = pack_index_problem(*index, job_.assets)) {
                problem = std::move(*lie);
                index.reset();
            }
        }
    }
    if (!index) {
        runlog::add("pack index " + index_url_ + " unusable (" + problem +
                    "); fetching files one by one");
        return;
    }
    // Item numbers are one higher than asset positions. emplace keeps the first entry of a
    // repeated name: assets a, b, a give a=1 and b=2, and item 3 gets no pack. The keys are views
    // into job_.assets, which must stay unchanged while the map is in use.
    std::unordered_map<std::string_view, std::size_t> item_of;
    item_of.reserve(job_.assets.size());
    for (std::size_t i = 0; i < job_.assets.size(); ++i)
        item_of.emplace(job_.assets[i].file, i + 1);
    packs_.reserve(index->packs.size());
    for (Pack& pack : index->packs) {
        PackPlan plan;
        for (const PackMember& member : pack.members) {
            const std::size_t item = item_of.at(member.file);
            // A member the manifest lists more than once comes on its own.
            if (items_[item].pack) continue;
            // The position this plan will get from push_back below, so nothing else may be added
            // to packs_ in between.
            items_[item].pack = packs_.size();
            plan.last_item = std::max(plan.last_item, item);
        }
        // Moved only now, because the loop above still reads pack.members.
        plan.pack = std::move(pack);
        packs_.push_back(std::move(plan));
    }
}

// Turns the needed items into one PackFetch. Each wanted member carries its item number, by which
// settle_packed finds the item again, and a raw pointer to the flight's FileFetch, which must live
// as long as the pack fetch uses it. Only items with a flight and a member in this pack may be in
// needed: the flight is dereferenced unchecked, and members.at throws.
void InstallRun::start_pack(std::size_t which) {
    PackPlan& plan = packs_[which];
    plan.started = true;
    // Since started is already set, a pack nobody needs is passed over for good, without a
    // request.
    if (plan.needed.empty()) return;
    std::unordered_map<std::string_view, const PackMember*> members;
    for (const PackMember& member : plan.pack.members) members.emplace(member.file, &member);
    const bool compressed = !plan.pack.zst_name.empty();
    std::vector<PackFetch::Member> wanted;
    wanted.reserve(plan.needed.size());
    for (const std::size_t index : plan.needed) {
        Item& item = items_[index];
        const PackMember& member = *members.at(item.channel->file);
        Flight& flight = *item.flight;
        ++flight.report.attempts;
        // Only prepares the fetch: its bytes come through the pack.
        (void)flight.fetch->next_request(false, net::Freshness::Any, job_.limits,
                                         item.channel->size);
        if (compressed) {
            // The member's own frame of the compressed pack, decompressed into the file.
            wanted.push_back(PackFetch::Member{index, member.zst_offset, member.zst_size,
                                               flight.fetch.get(), member.size});
        } else {
            wanted.push_back(
                PackFetch::Member{index, member.offset, member.size, flight.fetch.get()});
        }
    }
    RunningPack running;
    // Held by pointer so that the PackFetch keeps its address when packs_running_ grows or is
    // compacted.
    running.fetch = std::make_unique<PackFetch>(
        urls_.pack(index_path_, compressed ? plan.pack.zst_name : plan.pack.name,
                   compressed ? plan.pack.zst_sha256 : plan.pack.sha256, compressed),
        compressed ? plan.pack.zst_size : plan.pack.size, std::move(wanted), transfers_,
        job_.limits);
    running.fetch->start();
    packs_running_.push_back(std::move(running));
}

void InstallRun::settle_packed() {
    for (RunningPack& running : packs_running_) {
        for (const PackFetch::Outcome& outcome : running.fetch->take_settled()) {
            Item& item = items_[outcome.item];
            // An item that left the Packed stage some other way must not be settled a second time.
            if (item.stage != Item::Stage::Packed) continue;
            Flight& flight = *item.flight;
            item.pack.reset();
            if (outcome.arrived) {
                running.settled += item.channel->size;
                flight.report.network_bytes += outcome.span_bytes;
                // What decompression added counts as saved once the file is settled.
                const std::uint64_t saved =
                    item.channel->size - std::min(item.channel->size, outcome.span_bytes);
                // A 1000-byte file from a 300-byte span saves 700; a span of 1010 bytes is capped
                // at 1000 and saves 0, where the unsigned subtraction would otherwise wrap. The
                // pack's total counts this on arrival, settled_saved_ only once the file is
                // installed.
                running.settled_saved += saved;
                std::string message;
                // Each continue goes on to the next outcome; only a mismatch breaks out of the
                // switch and reaches the fallback below.
                switch (flight.fetch->finish(message)) {
                    case FileFetch::Verdict::Installed:
                        verified_.remember_written(flight.dest,
                                                   to_lower_ascii(item.channel->sha256));
                        settled_saved_ += saved;
                        settle(item, FileReport::Outcome::Installed);
                        continue;
                    case FileFetch::Verdict::Failed:
                        fail(item, message);
                        continue;
                    case FileFetch::Verdict::Mismatch:
                        runlog::add("assets/" + item.channel->file + " from pack " +
                                    running.fetch->url() +
                                    " does not match its SHA-256; fetching it on its own");
                        break;
                }
            } else if (flight.fetch->file_error()) {
                fail(item, *flight.fetch->file_error());
                continue;
            }
            // Reached after a mismatch, or when the member did not arrive and there is no file
            // error. The item starts over as Pending.
            flight.fetch->discard();
            item.stage = Item::Stage::Pending;
            fallback_.push_back(outcome.item);
        }
        // A failed pack can still be in the list on later calls, so told limits the failure to one
        // log line.
        if (running.fetch->failure() && !running.told) {
            running.told = true;
            runlog::add("pack failed: " + *running.fetch->failure() +
                        "; fetching its files one by one");
        }
    }
    // Erasing waits until the loop is over, as it would invalidate the iteration.
    std::erase_if(packs_running_, [](const RunningPack& running) { return running.fetch->done(); });
}

}  // namespace ostrel::install_run
