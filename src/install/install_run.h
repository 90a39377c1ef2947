#pragma once

// The install worker's run over a job's files, for the files of src/install that make it up:
// install_run.cpp moves the files along and settles them, install_run_packs.cpp brings the
// small ones through their packs. Nothing outside src/install includes it.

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

#include "hash/verified_cache.h"
#include "install/ahead_hasher.h"
#include "install/chunk_rebuild.h"
#include "install/download.h"
#include "install/file_fetch.h"
#include "install/install.h"
#include "install/pack_fetch.h"
#include "install/pack_index.h"
#include "install/release_urls.h"
#include "net/source_pool.h"
#include "state/download_rate.h"

namespace ostrel::install_run {

namespace fs = std::filesystem;

// A file of the run from its launch to its end: everything a file in flight needs, freed once it
// is settled, so that a run of many files keeps only what is under way.
struct Flight {
    std::string url;  // where its bytes come from now
    FileUrls urls;
    fs::path dest;
    std::unique_ptr<FileFetch> fetch;
    // While set, the file is being rebuilt from the older one at its destination instead.
    std::unique_ptr<ChunkRebuild> rebuild;
    net::SourcePool::Id transfer = 0;
    std::size_t retries = 0;   // retries after the transfer was lost on the way
    bool fresh_tried = false;  // the one fresh attempt after a digest mismatch was made
    bool plain_tried = false;  // its object proved broken: the file's own name was tried
    // A copy of this form proved wrong in this run: the other form goes next, and the wrong one
    // gets no more than its fresh attempt.
    bool form_refused = false;
    bool raw_refused = false;
    bool from_zero = false;  // the next attempt must not continue the bytes on disk
    net::Freshness freshness = net::Freshness::Any;
    Instant retry_at;
    Instant first_request;
    // Bytes an earlier run left on disk that this run continued: on the progress bar, not in the
    // speed, which counts only what came over the network.
    std::uint64_t carried = 0;
    FileReport report;
    // Every name the file's transfer may create, which no other file in flight may share.
    std::array<std::string, 4> names;
};

// One file of the run and where it stands.
struct Item {
    // Packed: waiting for, or on its way in, its pack.
    enum class Stage : std::uint8_t { Pending, Active, Waiting, Packed, Done };
    const Channel* channel = nullptr;
    Stage stage = Stage::Pending;
    bool is_client = false;
    bool looked_at = false;           // a file whose installed copy was read and is not up to date
    std::optional<std::size_t> pack;  // the pack that holds it, while it may come through it
    std::unique_ptr<Flight> flight;   // from the launch to the end
};

// The run's files fetched side by side through one transfer set: as many at once as it carries,
// each verified and swapped on its own, the first failure or a cancel ending all of them.
class InstallRun {
  public:
    InstallRun(const SharedState& state, const InstallJob& job, const RepaintHandle& repaint,
               Instant started, VerifiedCache& verified);

    // The assets this run swapped into place or found up to date, as the manifest names them.
    const std::vector<const std::string*>& placed() const { return placed_; }

    DownloadOutcome run();

  private:
    // The installed assets, up to the first name that may not be joined to the assets directory,
    // are read on a thread of their own: a large installation takes a while to read, and the
    // transfers of the files that are not up to date go on meanwhile.
    void start_hashing();

    // Starts files in manifest order while slots are free.
    void launch();

    // Takes the hasher's verdict on the next file: true when it is already what the release
    // names, and settled as up to date. False when it is not, or while its verdict is still to
    // come (waiting_for_hash_ is then set).
    bool take_up_to_date(Item& item);

    // The compressed form a record names beside the file, if it names one that can be fetched.
    static std::optional<CompressedSource> compressed_source(const FileUrls& urls,
                                                             const Channel& channel);

    // Anything wrong with a compressed form costs one fetch of the file itself, from zero: the
    // form is not tried again in this run.
    void fall_back_to_raw(Item& item, std::string_view why);

    // The raw bytes that came are not the file (its digest differs, or they ran past its size):
    // the compressed form takes over from zero when the file has one that has not failed; else
    // one fresh attempt that the caches must check with the origin (bytes continued from an
    // earlier attempt, or a cache that still holds an older copy while a release is published),
    // and then the file has failed.
    void wrong_raw_copy(Item& item, const std::string& why);

    // The rest of a big file in the other form, as its fetch asked; false when the fetch could
    // not, and its failure stands.
    bool switch_form(Item& item);

    // Raw bytes tried instead of a form that was working failed for good: the form takes over
    // again. False when it cannot, and the failure stands.
    bool take_form_back(Item& item, std::string_view failure);

    // Every member of a pack is known to be needed or not once the launch passed its last one.
    void passed(std::size_t index);

    // Asks for the pack index named by the manifest; false when there is none to ask for.
    // The compressed packs' index goes first: it names the raw packs too.
    bool start_pack_index();

    // The pack index arrived or failed: which assets may come through which pack.
    void take_pack_index(const net::TransferResult& result);

    // Asks for the members of a pack that this run needs; later members come on their own.
    void start_pack(std::size_t which);

    // Finishes the members whose bytes came through their pack; those that did not come go on
    // their own, once.
    void settle_packed();

    static Durability durability_of(const Item& item);

    // The destination, the temporary file, the backup and the resume record, as one spelling.
    static std::array<std::string, 4> names_of(const fs::path& root, const fs::path& dest);

    bool collides(const std::array<std::string, 4>& names) const;

    // A file with a chunk index and an older version at its destination is rebuilt from that
    // version and the ranges it lacks; false when that is not possible.
    bool begin_rebuild(Item& item);

    // Moves every rebuild along and settles those that are done with, one way or the other.
    void advance_rebuilds();

    void settle_rebuild(Item& item);

    void begin(Item& item);

    net::BodyControl keep_going() const;

    void conclude(net::SourcePool::Id id, const net::TransferResult& result);

    void complete(Item& item);

    // `logged`, when given, is what the run log says instead of `message`.
    void fail(Item& item, std::string message, std::string_view logged = {});

    // The end of a file in flight: its slot and its names are free for the next, and what it
    // held goes (a failed file's temporary file stays on disk for the next run).
    void settle(Item& item, FileReport::Outcome outcome, std::string_view failure = {});

    // Drops the settled files from the list of those in flight.
    void prune();

    // The run log's line for a file that was asked for, named as in its URL below downloads/.
    void log_fetched(const Item& item, const FileReport& told, FileReport::Outcome outcome,
                     std::string_view failure);

    void report(Item& item, FileReport::Outcome outcome, std::string_view failure = {});

    void wake_retries();

    std::chrono::milliseconds next_wake() const;

    // When the file's next retry after a lost transfer is due, if one waits.
    static std::optional<Instant> retry_due(const Item& item);

    void publish();

    // A pack of the index and the members this run needs from it.
    struct PackPlan {
        Pack pack;
        std::size_t last_item = 0;        // its member last in the manifest's order
        std::vector<std::size_t> needed;  // items, in the manifest's order
        bool started = false;             // asked for; later members come on their own
    };

    struct RunningPack {
        std::unique_ptr<PackFetch> fetch;
        std::uint64_t settled = 0;        // bytes of its members settled
        std::uint64_t settled_saved = 0;  // of those, what decompression added
        bool told = false;                // its failure is in the run log
    };

    const SharedState& state_;
    VerifiedCache& verified_;
    const InstallJob& job_;
    const ReleaseUrls urls_;
    const RepaintHandle& repaint_;
    Instant started_;
    net::SourcePool transfers_;
    fs::path assets_dir_;
    std::vector<Item> items_;
    // The files launched and not yet dropped by prune(): at most the transfer set's capacity
    // of unsettled ones.
    std::vector<std::size_t> in_flight_;
    std::unordered_set<std::string> claimed_;  // the names of the files in flight
    std::size_t next_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t settled_bytes_ = 0;    // files done or up to date
    std::uint64_t settled_local_ = 0;    // bytes of rebuilt files that came from their old files
    std::uint64_t settled_saved_ = 0;    // bytes of installed files that decompression added
    std::uint64_t settled_carried_ = 0;  // bytes of installed files an earlier run left
    std::uint64_t settled_checked_ = 0;  // bytes of installed files found up to date
    std::uint64_t written_ = 0;
    std::uint64_t published_written_ = 0;
    float shown_ = 0.0F;
    // The time left on the status line: what is still to come over the network at the network's
    // recent speed, plus what the disk still supplies (rebuilt from old files) at the disk's.
    RecentRate recent_rate_;
    RecentRate disk_rate_;
    int shown_countdown_ = 0;
    bool cancelled_ = false;
    std::optional<std::string> failure_;
    std::optional<std::string> barrier_;
    bool waiting_for_hash_ = false;  // the next asset's verdict is still being read
    std::string index_path_;         // as the manifest names it, below downloads/
    std::string index_url_;
    bool index_asked_ = false;
    bool index_compressed_ = false;  // the index asked for is the compressed packs' one
    std::optional<net::SourcePool::Id> index_transfer_;  // while the pack index is on its way
    std::string index_body_;
    std::vector<PackPlan> packs_;
    std::vector<RunningPack> packs_running_;
    std::deque<std::size_t> fallback_;  // members to fetch on their own, in the order they failed
    std::vector<const std::string*> placed_;
    // What the hasher reads, below the installation root: the client, then the assets.
    std::vector<std::string> hashed_names_;
    // Last: it goes first, while the transfer set it wakes still lives.
    std::unique_ptr<AheadHasher> hasher_;
};

}  // namespace ostrel::install_run
