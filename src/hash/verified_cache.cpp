/*
 * Keeps a table of file digests that hold good for as long as a file's identity does, and moves it
 * between memory and one checksummed cache file. Loading reads the file whole and parses it into
 * entries_, keys_ and slots_, which work together: an entry points at its name in keys_, and
 * slots_ finds the entry by the name's hash. Lookups either compare an identity the caller
 * supplies or rely on the confirmed flags that check_identities sets beforehand. Changes mark
 * entries live or dead and set changed_. Saving first turns the files waiting in written_ into
 * entries, then serializes and renames the result into place.
 */
#include "hash/verified_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "settings/file_io.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

// Layout, all integers little-endian: the magic, the format version, the root (length, bytes), the
// entry count, the entries, and the checksum (see VerifiedCache::checksum) of every byte before it.
// An entry is device, inode, size, mtime and ctime in nanoseconds (five 64-bit values), the file's
// digest in 32 bytes, and its path below the root (length, bytes). Entries are sorted by path, so
// that the files of one directory are looked up one after another.
constexpr std::string_view kMagic = "OSTRVRFY";
constexpr std::size_t kDigestHex = 64;
constexpr std::size_t kDigestBytes = 32;
// This comes to 76 bytes, with the 32-bit path length at offset 72 as the last fixed field. parse
// and serialize must agree on these offsets.
constexpr std::size_t kEntryFixedBytes = 5 * 8 + kDigestBytes + 4;
// Far beyond any installation (a million files), small enough that a stray huge file is not read.
constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20U;
constexpr std::size_t kMaxPathBytes = 4096;
// Below this many files per thread, another thread costs more than it saves.
constexpr std::size_t kFilesPerThread = 2048;
// Files looked up by one thread at a time: a whole directory or two of a typical installation,
// few enough that threads coming late still find work left.
constexpr std::size_t kBlock = 256;

// Both are odd, so multiplying by them modulo 2^64 can be undone, which the bijection described at
// mix_hash needs. They also shape the stored checksum, so changing them makes existing cache files
// fail to load.
constexpr std::uint64_t kMixA = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kMixB = 0xC2B2AE3D27D4EB4FULL;

// The memcpy is needed because a field in the cache file may start at any address, aligned or not.
std::uint64_t load_u64(const char* at) {
    std::uint64_t value = 0;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    return value;
}
std::uint32_t load_u32(const char* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    return value;
}

// Eight bytes at a time; each step is a bijection of the state for a given word and of the word
// for a given state, so two inputs of the same length that differ in one word never collide.
std::uint64_t mix_hash(std::string_view bytes) {
    // The length goes into the starting state because the tail is padded with zeros: "ab" and "ab"
    // followed by a zero byte give the same word, and differ only through this seed.
    std::uint64_t state = kMixA ^ (bytes.size() * kMixB);
    const auto step = [&state](std::uint64_t word) {
        state = std::rotl(state ^ (word * kMixA), 31) * kMixB;
    };
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) step(load_u64(bytes.data() + at));
    if (at < bytes.size()) {
        char tail[8] = {};
        std::memcpy(tail, bytes.data() + at, bytes.size() - at);
        step(load_u64(tail));
    }
    // Multiplication carries influence upwards only, so the high bits are folded down at the end.
    // The index picks a slot from the low bits alone and would cluster without this.
    state ^= state >> 33U;
    state *= 0xFF51AFD7ED558CCDULL;
    state ^= state >> 33U;
    return state;
}

// The lowest byte goes first whatever the machine's byte order: 0x0102 is written as 02 01 00 00,
// which load_u32 reads back.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFU));
}
void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFU));
}
void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Expects a character that is_lower_hex accepts: '7' gives 7 and 'b' gives 11. Anything else gives
// a meaningless number, so digests are checked before they enter an entry.
int hex_value(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// The root as one spelling, so that the same directory reached another way is not foreign.
std::string root_name(const fs::path& root) {
    std::error_code error;
    // weakly_canonical resolves links in the part of the path that exists and accepts a remainder
    // that does not, so a root that is yet to be created still gets a name.
    fs::path canonical = fs::weakly_canonical(fs::absolute(root, error), error);
    if (error) canonical = root.lexically_normal();
    return canonical.string();
}

// Gives the whole content or nothing: a failed open, something other than a regular file, too
// large a size or a read error all end in nullopt, so parse is not handed a partial file.
std::optional<std::string> read_whole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) <= kMaxFileBytes) {
        // One byte beyond the size the file had, so that finding its end as expected costs no
        // second, bigger buffer and no copy.
        std::string buffer(static_cast<std::size_t>(info.st_size) + 1, '\0');
        std::size_t have = 0;
        for (;;) {
            // Reached when the file has grown since fstat. A file of 100 bytes gets a buffer of
            // 101, and the read that finds the end then still has one byte of room; a full buffer
            // must grow, because a zero-length read would look like the end.
            if (have == buffer.size()) buffer.resize(buffer.size() + 4096);
            const ssize_t got = ::read(fd, buffer.data() + have, buffer.size() - have);
            if (got <= 0) {
                if (got == 0) {
                    buffer.resize(have);
                    bytes = std::move(buffer);
                }
                break;
            }
            have += static_cast<std::size_t>(got);
            // The size check above saw one moment only; this one bounds a file that keeps growing
            // while it is read.
            if (have > kMaxFileBytes) break;
        }
    }
    ::close(fd);
    return bytes;
}

std::int64_t margin_for(const FileIdentity& identity) {
    constexpr std::int64_t kSecond = 1'000'000'000;
    // Both times must be whole seconds to get the coarse margin. A file system with fine times can
    // show a round mtime, for instance one set by an unpacking tool, but a ctime that is round as
    // well is unlikely.
    const bool whole_seconds = identity.mtime_ns % kSecond == 0 && identity.ctime_ns % kSecond == 0;
    return whole_seconds ? VerifiedCache::kCoarseMarginNs : VerifiedCache::kFineMarginNs;
}

}  // namespace

VerifiedCache::VerifiedCache(fs::path root) : root_(std::move(root)) {}

// Works on the disk alone. The files go first because rmdir removes nothing but an empty
// directory, and failures are ignored. A cache object in memory is unaffected, and can write the
// file again if it has changes to save.
void VerifiedCache::discard(const fs::path& root) {
    const fs::path file = root / kFileName;
    ::unlink(file.c_str());
    ::unlink((file.string() + ".new").c_str());
    ::rmdir(file.parent_path().c_str());
}

VerifiedCache VerifiedCache::load(const fs::path& root) {
    VerifiedCache cache(root);
    const std::optional<std::string> bytes = read_whole(root / kFileName);
    // A missing cache has nothing to rewrite; any other unusable one is replaced at the next save.
    if (!bytes) {
        // symlink_status does not follow a link, so a dangling link under this name counts as
        // present and the next save replaces it.
        std::error_code error;
        cache.changed_ = fs::exists(fs::symlink_status(root / kFileName, error));
        return cache;
    }
    // parse adds entries as it goes and may fail halfway, so whatever it left behind is dropped
    // before the cache is used.
    if (!cache.parse(*bytes)) {
        cache.entries_.clear();
        cache.keys_.clear();
        cache.slots_.clear();
        cache.live_ = 0;
        cache.changed_ = true;
    }
    return cache;
}

std::uint64_t VerifiedCache::checksum(std::string_view bytes) {
    return mix_hash(bytes);
}

// Returns false at the first thing that does not fit, possibly with some entries already added;
// load clears them. Lengths are checked even after the checksum has matched, since a matching
// checksum says nothing about whether the fields are consistent.
bool VerifiedCache::parse(std::string_view bytes) {
    if (bytes.size() < kChecksumBytes) return false;
    const std::string_view body = bytes.substr(0, bytes.size() - kChecksumBytes);
    if (checksum(body) != load_u64(bytes.data() + body.size())) return false;

    std::size_t at = 0;
    // Compares with what is left instead of adding to `at`, so a huge count cannot wrap around;
    // `at` stays within the body because each advance follows a check.
    const auto have = [&](std::size_t count) { return count <= body.size() - at; };
    if (!have(kMagic.size() + 4) || body.substr(0, kMagic.size()) != kMagic) return false;
    at += kMagic.size();
    if (load_u32(body.data() + at) != kFormatVersion) return false;
    at += 4;
    if (!have(4)) return false;
    const std::uint32_t root_size = load_u32(body.data() + at);
    at += 4;
    // The length is widened before 4 is added, so that a value near the 32-bit limit does not wrap
    // where size_t has 64 bits. Those 4 bytes cover the entry count read just below.
    if (!have(std::size_t{root_size} + 4) || body.substr(at, root_size) != root_name(root_)) {
        return false;
    }
    at += root_size;
    const std::uint32_t count = load_u32(body.data() + at);
    at += 4;
    // Bounds the count by the bytes present, so the reservations below stay in proportion to the
    // file and the subtraction for keys_ cannot go below zero.
    if (count > (body.size() - at) / kEntryFixedBytes) return false;

    // add sizes the index from this capacity, so reserving first spares rebuilding it. With a
    // capacity of 5000 the first add makes 16384 slots, enough for 8192 entries.
    entries_.reserve(count);
    // What remains besides the fixed parts is the paths: 1000 bytes left with 10 entries means 240
    // bytes of names.
    keys_.reserve(body.size() - at - std::size_t{count} * kEntryFixedBytes);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!have(kEntryFixedBytes)) return false;
        const char* fixed = body.data() + at;
        const std::uint32_t key_size = load_u32(fixed + 5 * 8 + kDigestBytes);
        at += kEntryFixedBytes;
        if (key_size == 0 || key_size > kMaxPathBytes || !have(key_size)) return false;
        const std::string_view key = body.substr(at, key_size);
        at += key_size;

        // A path that occurs twice ends up as one entry holding the later values.
        Entry* entry = find(key);
        if (entry == nullptr) {
            entry = &add(key);
            ++live_;
        }
        entry->identity = {load_u64(fixed), load_u64(fixed + 8), load_u64(fixed + 16),
                           static_cast<std::int64_t>(load_u64(fixed + 24)),
                           static_cast<std::int64_t>(load_u64(fixed + 32))};
        for (std::size_t b = 0; b < kDigestBytes; ++b) {
            // Unsigned, so that a byte of 0x80 or more is not sign-extended before the shift. 0xA7
            // becomes the characters 'a' and '7'.
            const auto byte = static_cast<unsigned char>(fixed[40 + b]);
            entry->sha256[2 * b] = kHexDigits[byte >> 4U];
            entry->sha256[2 * b + 1] = kHexDigits[byte & 0xFU];
        }
    }
    // Bytes left over after the last entry make the file unusable too.
    return at == body.size();
}

// Dead entries are left out of the file, though they stay in entries_. Sorting matters beyond
// tidiness: the next load keeps this order, which groups directories for confirm_blocks and lets
// the hint of confirmed_digest hit.
std::string VerifiedCache::serialize() const {
    std::vector<const Entry*> kept;
    kept.reserve(live_);
    for (const Entry& entry : entries_) {
        if (entry.live) kept.push_back(&entry);
    }
    std::sort(kept.begin(), kept.end(),
              [this](const Entry* a, const Entry* b) { return key_of(*a) < key_of(*b); });

    std::string out;
    const std::string root = root_name(root_);
    out.reserve(64 + root.size() + keys_.size() + kept.size() * kEntryFixedBytes);
    out.append(kMagic);
    put_u32(out, kFormatVersion);
    put_text(out, root);
    put_u32(out, static_cast<std::uint32_t>(kept.size()));
    for (const Entry* entry : kept) {
        put_u64(out, entry->identity.device);
        put_u64(out, entry->identity.inode);
        put_u64(out, entry->identity.size);
        put_u64(out, static_cast<std::uint64_t>(entry->identity.mtime_ns));
        put_u64(out, static_cast<std::uint64_t>(entry->identity.ctime_ns));
        for (std::size_t b = 0; b < kDigestBytes; ++b) {
            // The reverse of the expansion in parse: 'a' and '7' give 10 * 16 + 7 = 167, which is
            // 0xA7.
            out.push_back(static_cast<char>(hex_value(entry->sha256[2 * b]) * 16 +
                                            hex_value(entry->sha256[2 * b + 1])));
        }
        put_text(out, key_of(*entry));
    }
    // The checksum is computed before put_u64 starts appending, so it covers the bytes before it
    // and not itself.
    put_u64(out, checksum(out));
    return out;
}

// Probes one slot after another from the hash's own slot until the name or a free slot turns up.
// It ends because add keeps at least half the slots free, and the mask works because their number
// is a power of two. The pointer returned is good until the next add, which may move the entries.
const VerifiedCache::Entry* VerifiedCache::find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t hash = mix_hash(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t number = slots_[slot];
        if (number == 0) return nullptr;
        const Entry& entry = entries_[number - 1];
        if (entry.key_hash == hash && key_of(entry) == key) return &entry;
    }
}

VerifiedCache::Entry* VerifiedCache::find(std::string_view key) {
    return const_cast<Entry*>(std::as_const(*this).find(key));
}

// Does not look for duplicates, so the entry must not be in the index yet, and there must be a
// free slot or the loop would not end.
void VerifiedCache::index(std::uint32_t entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = entries_[entry].key_hash & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = entry + 1;
}

// The caller must have found no entry for this key, dead ones included; a second one would be
// hidden behind the first.
VerifiedCache::Entry& VerifiedCache::add(std::string_view key) {
    // At most half full, so that a miss ends within a few slots.
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        slots_.assign(std::bit_ceil(std::max<std::size_t>(64, entries_.capacity() * 2)), 0);
        // Needed when the capacity is already used up: with 32 entries, a capacity of 32 and 64
        // slots, the line above gives 64 again, but 33 entries need 66, so the index doubles to
        // 128.
        if ((entries_.size() + 1) * 2 > slots_.size()) slots_.assign(slots_.size() * 2, 0);
        // Emptying the slots lost the old positions; they are rebuilt from the stored hashes
        // without reading the names again.
        for (std::uint32_t i = 0; i < entries_.size(); ++i) index(i);
    }
    Entry entry{};
    entry.key_hash = mix_hash(key);
    // An offset rather than a view, because appending to keys_ may move its characters.
    entry.key_at = static_cast<std::uint32_t>(keys_.size());
    entry.key_size = static_cast<std::uint32_t>(key.size());
    entry.live = true;
    keys_.append(key);
    entries_.push_back(entry);
    // Comes after push_back because index reads the hash from entries_.
    index(static_cast<std::uint32_t>(entries_.size() - 1));
    return entries_.back();
}

void VerifiedCache::check_identities(unsigned threads, const std::atomic<bool>* stop) {
    std::atomic<std::size_t> next{0};
    check_identities(threads, next, stop);
}

// Nothing here is locked: threads write the confirmed flags of different entries, so the cache
// must not be changed or queried until they have finished.
void VerifiedCache::check_identities(unsigned threads, std::atomic<std::size_t>& next,
                                     const std::atomic<bool>* stop) {
    // 10000 entries with 8 threads allowed give 4 threads, and 1000 entries give 1. A `threads` of
    // 0 counts as 1, which also keeps the bounds of clamp in order.
    const std::size_t wanted =
        std::clamp<std::size_t>(entries_.size() / kFilesPerThread, 1, std::max(threads, 1U));
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < wanted; ++i) {
        try {
            helpers.emplace_back([this, &next, stop] { confirm_blocks(next, stop); });
        } catch (const std::system_error&) {
            break;  // fewer threads are slower, never wrong
        }
    }
    confirm_blocks(next, stop);
    // The helpers use this object and `next` by reference, so they must end before this returns;
    // joining also makes their flags visible to the caller.
    for (std::thread& helper : helpers) helper.join();
}

void VerifiedCache::confirm_blocks(std::atomic<std::size_t>& next, const std::atomic<bool>* stop) {
    RootedLookup files(root_);
    for (;;) {
        // fetch_add gives a block number to one thread only: number 3 stands for entries 768 to
        // 1023. Relaxed order is enough, since the counter shares out work and publishes no
        // results.
        const std::size_t begin = next.fetch_add(1, std::memory_order_relaxed) * kBlock;
        if (begin >= entries_.size()) return;
        const std::size_t end = std::min(begin + kBlock, entries_.size());
        for (std::size_t i = begin; i < end; ++i) {
            // Entries not reached keep the flag they had before this run.
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
            Entry& entry = entries_[i];
            if (!entry.live) continue;
            // The result is assigned either way, so another run also withdraws the confirmation of
            // a file that has changed since.
            entry.confirmed = files.identity(key_of(entry)) == entry.identity;
        }
    }
}

std::optional<std::string_view> VerifiedCache::confirmed_digest(std::string_view key) const {
    // A hint equal to the number of entries is out of range, which sends the lookup straight to
    // find.
    std::size_t hint = entries_.size();
    return confirmed_digest(key, hint);
}

std::optional<std::string_view> VerifiedCache::confirmed_digest(std::string_view key,
                                                                std::size_t& hint) const {
    const Entry* entry =
        hint < entries_.size() && key_of(entries_[hint]) == key ? &entries_[hint] : find(key);
    if (entry == nullptr) return std::nullopt;
    // Moves on even when the entry found has no digest to give, so one changed file does not break
    // the run. An unknown key leaves the hint alone, and the next known key can still match it.
    hint = static_cast<std::size_t>(entry - entries_.data()) + 1;
    if (!entry->live || !entry->confirmed) return std::nullopt;
    return std::string_view(entry->sha256.data(), entry->sha256.size());
}

// Both times must lie strictly before the limit. Observed at 10 s with a fine margin, 9.8 s is
// settled while 9.9 s is not; a time in the future is not settled either.
bool VerifiedCache::settled(const FileIdentity& identity, std::int64_t observed_at_ns) {
    const std::int64_t limit = observed_at_ns - margin_for(identity);
    return identity.mtime_ns < limit && identity.ctime_ns < limit;
}

// Compares spelling alone, without touching the disk, so the path must be written like root_.
// Under /a, the path /a/b/c gives "b/c", /a gives "." and /x gives "../x".
std::optional<std::string> VerifiedCache::key_for(const fs::path& path) const {
    const fs::path relative = path.lexically_relative(root_);
    const std::string key = relative.generic_string();
    // The empty case comes first because an empty path has no first component to look at. That
    // component is compared whole, so a file called "..notes" is accepted.
    if (key.empty() || key == "." || relative.begin()->string() == ".." ||
        key.size() > kMaxPathBytes) {
        return std::nullopt;
    }
    return key;
}

std::optional<std::string_view> VerifiedCache::digest_for_key(std::string_view key,
                                                              const FileIdentity& identity) const {
    // The confirmed flag plays no part here: the caller brings the identity it has just seen, and
    // that comparison decides.
    const Entry* entry = find(key);
    if (entry == nullptr || !entry->live || entry->identity != identity) return std::nullopt;
    return std::string_view(entry->sha256.data(), entry->sha256.size());
}

std::optional<std::string> VerifiedCache::digest_for(const fs::path& path,
                                                     const FileIdentity& identity) const {
    const std::optional<std::string> key = key_for(path);
    if (!key) return std::nullopt;
    const std::optional<std::string_view> digest = digest_for_key(*key, identity);
    if (!digest) return std::nullopt;
    return std::string(*digest);
}

void VerifiedCache::keep(const std::string& key, const std::string& sha256,
                         const FileIdentity& identity, std::int64_t observed_at_ns) {
    // An unusable result also drops the older digest kept under the key. The length must be
    // exactly 64 because the code below compares and copies into a fixed array of that size.
    if (!settled(identity, observed_at_ns) || sha256.size() != kDigestHex ||
        !is_lower_hex(sha256)) {
        forget(key);
        return;
    }
    Entry* entry = find(key);
    // An identical result leaves changed_ alone, so checking an unchanged installation causes no
    // rewrite, and an existing confirmation stays.
    if (entry != nullptr && entry->live && entry->identity == identity &&
        std::equal(sha256.begin(), sha256.end(), entry->sha256.begin())) {
        return;
    }
    if (entry == nullptr) entry = &add(key);
    if (!entry->live) ++live_;
    entry->live = true;
    // An earlier confirmation was about the identity being replaced.
    entry->confirmed = false;
    entry->identity = identity;
    std::copy(sha256.begin(), sha256.end(), entry->sha256.begin());
    changed_ = true;
}

// The entry keeps its slot, since freeing it would cut off names that were stored further along
// the same probe run.
void VerifiedCache::forget(const std::string& key) {
    Entry* entry = find(key);
    if (entry == nullptr || !entry->live) return;
    entry->live = false;
    entry->confirmed = false;
    --live_;
    changed_ = true;
}

void VerifiedCache::keep_only(const std::function<bool(std::string_view key)>& keep) {
    for (Entry& entry : entries_) {
        if (!entry.live || keep(key_of(entry))) continue;
        entry.live = false;
        entry.confirmed = false;
        --live_;
        changed_ = true;
    }
    // Files waiting for the next save are filtered as well, or that save would bring back what was
    // just turned down.
    std::erase_if(written_, [&](const Written& written) {
        const std::optional<std::string> key = key_for(written.path);
        return !key || !keep(*key);
    });
}

void VerifiedCache::remember(const fs::path& path, const HashedFile& hashed) {
    const std::optional<std::string> key = key_for(path);
    if (!key) return;
    // The file changed while it was read, so the new digest may match no state of it, and an older
    // one is out of date.
    if (!hashed.steady) {
        forget(*key);
        return;
    }
    keep(*key, hashed.sha256, hashed.identity, hashed.observed_at_ns);
}

// Call this once writing has finished: the identity is taken here, and a later change to it makes
// save forget the file. If no identity can be had, the call does nothing.
void VerifiedCache::remember_written(const fs::path& path, std::string sha256) {
    const std::optional<FileIdentity> identity = identity_of(path);
    if (!identity) return;
    written_.push_back({path, std::move(sha256), *identity});
}

bool VerifiedCache::save() {
    if (!written_.empty()) {
        // The last files were written moments ago; a short wait lets them be kept as well.
        std::int64_t latest = 0;
        for (const Written& file : written_) {
            const std::int64_t margin = margin_for(file.identity);
            latest = std::max(
                {latest, file.identity.mtime_ns + margin, file.identity.ctime_ns + margin});
        }
        // The extra millisecond gets past the strict comparison in settled. If the newest file was
        // written 30 ms ago with fine times, its margin ends in 70 ms and the wait is 71 ms.
        const std::int64_t wait = latest - wall_clock_ns() + 1'000'000;
        // A longer wait, as with whole-second times or times in the future, is skipped; files
        // still too recent are then turned down by keep and forgotten.
        if (wait > 0 && wait <= kFineMarginNs + 1'000'000) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        }
        // Goes in the order of recording, so a file written twice is first forgotten for its
        // outdated identity and then kept with its latest one.
        for (const Written& file : written_) {
            const std::optional<std::string> key = key_for(file.path);
            if (!key) continue;
            // Unchanged since it was written and verified, the file holds the verified bytes now.
            const std::int64_t now = wall_clock_ns();
            if (identity_of(file.path) == file.identity) {
                keep(*key, file.sha256, file.identity, now);
            } else {
                forget(*key);
            }
        }
        written_.clear();
    }
    // Tested after the loop above, because the written files may be what changed the cache.
    if (!changed_) return true;

    std::error_code ignored;
    const fs::path target = root_ / kFileName;
    // A failure here needs no handling of its own, since the open below then fails too.
    fs::create_directories(target.parent_path(), ignored);
    // One fixed temporary name, so that a save cut short leaves one stray file, not one per kill.
    // Two saves at once may mix their bytes in it; the checksum then makes that cache ignored.
    const std::string temp_name = target.string() + ".new";
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the write cannot
    // land in the link's target.
    const int fd =
        ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const std::string bytes = serialize();
    const bool written = !write_all(fd, bytes.data(), bytes.size()).has_value();
    // Closed whether or not the write succeeded, so the descriptor does not leak. The result
    // counts because some file systems report a failed write only at this point.
    const bool closed = ::close(fd) == 0;
    // The rename comes last, after a complete write, so a reader finds either the old cache or the
    // new one under the real name.
    if (!written || !closed || ::rename(temp_name.c_str(), target.c_str()) != 0) {
        ::unlink(temp_name.c_str());
        return false;
    }
    // Cleared only on success; after a failure the changes stay marked and a later save tries
    // again.
    changed_ = false;
    return true;
}

}  // namespace ostrel
