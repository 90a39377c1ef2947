#include "hash/verified_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>

#include "hash/sha256.h"
#include "settings/file_io.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

// Layout, all integers little-endian: the magic, the format version, the root (length, bytes), the
// entry count, the entries, and the SHA-256 in hexadecimal of every byte before it. An entry is
// device, inode, size, mtime and ctime in nanoseconds (five 64-bit values), the file's digest in
// 64 hexadecimal digits, and its path below the root (length, bytes).
constexpr std::string_view kMagic = "OSTRVRFY";
constexpr std::size_t kDigestHex = 64;
constexpr std::size_t kEntryFixedBytes = 5 * 8 + kDigestHex + 4;
// Far beyond any installation (a million files), small enough that a stray huge file is not read.
constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20U;
constexpr std::size_t kMaxPathBytes = 4096;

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

// Reads the layout above front to back; every read fails once anything ran short.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    std::optional<std::string_view> take(std::size_t count) {
        if (count > rest_.size()) return std::nullopt;
        const std::string_view taken = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return taken;
    }
    std::optional<std::uint64_t> u64() { return number(8); }
    std::optional<std::uint32_t> u32() {
        const auto value = number(4);
        if (!value) return std::nullopt;
        return static_cast<std::uint32_t>(*value);
    }
    std::optional<std::string_view> text(std::size_t limit) {
        const auto length = u32();
        if (!length || *length > limit) return std::nullopt;
        return take(*length);
    }
    std::size_t left() const { return rest_.size(); }

  private:
    std::optional<std::uint64_t> number(std::size_t width) {
        const auto bytes = take(width);
        if (!bytes) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= std::uint64_t{static_cast<unsigned char>((*bytes)[i])} << (8 * i);
        }
        return value;
    }
    std::string_view rest_;
};

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256_of(std::string_view bytes) {
    Sha256 hash;
    hash.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
    return hash.finish_hex();
}

// The root as one spelling, so that the same directory reached another way is not foreign.
std::string root_name(const fs::path& root) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(fs::absolute(root, error), error);
    if (error) canonical = root.lexically_normal();
    return canonical.string();
}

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
            if (have > kMaxFileBytes) break;
        }
    }
    ::close(fd);
    return bytes;
}

std::int64_t margin_for(const FileIdentity& identity) {
    constexpr std::int64_t kSecond = 1'000'000'000;
    const bool whole_seconds = identity.mtime_ns % kSecond == 0 && identity.ctime_ns % kSecond == 0;
    return whole_seconds ? VerifiedCache::kCoarseMarginNs : VerifiedCache::kFineMarginNs;
}

}  // namespace

VerifiedCache::VerifiedCache(fs::path root) : root_(std::move(root)) {}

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
        std::error_code error;
        cache.changed_ = fs::exists(fs::symlink_status(root / kFileName, error));
        return cache;
    }
    if (!cache.parse(*bytes)) {
        cache.entries_.clear();
        cache.changed_ = true;
    }
    return cache;
}

bool VerifiedCache::parse(std::string_view bytes) {
    if (bytes.size() < kDigestHex) return false;
    const std::string_view body = bytes.substr(0, bytes.size() - kDigestHex);
    if (sha256_of(body) != bytes.substr(body.size())) return false;

    Reader in(body);
    if (in.take(kMagic.size()) != kMagic) return false;
    if (in.u32() != kFormatVersion) return false;
    const auto root = in.text(kMaxFileBytes);
    if (!root || *root != root_name(root_)) return false;
    const auto count = in.u32();
    if (!count || *count > in.left() / kEntryFixedBytes) return false;
    entries_.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto device = in.u64();
        const auto inode = in.u64();
        const auto size = in.u64();
        const auto mtime = in.u64();
        const auto ctime = in.u64();
        const auto digest = in.take(kDigestHex);
        const auto key = in.text(kMaxPathBytes);
        if (!device || !inode || !size || !mtime || !ctime || !digest || !key || key->empty() ||
            !is_lower_hex(*digest)) {
            return false;
        }
        Entry entry{{*device, *inode, *size, static_cast<std::int64_t>(*mtime),
                     static_cast<std::int64_t>(*ctime)},
                    {}};
        std::copy(digest->begin(), digest->end(), entry.sha256.begin());
        entries_.insert_or_assign(std::string(*key), entry);
    }
    return in.left() == 0;
}

std::string VerifiedCache::serialize() const {
    std::string out;
    out.reserve(64 + root_.native().size() + entries_.size() * (kEntryFixedBytes + 32));
    out.append(kMagic);
    put_u32(out, kFormatVersion);
    put_text(out, root_name(root_));
    put_u32(out, static_cast<std::uint32_t>(entries_.size()));
    for (const auto& [key, entry] : entries_) {
        put_u64(out, entry.identity.device);
        put_u64(out, entry.identity.inode);
        put_u64(out, entry.identity.size);
        put_u64(out, static_cast<std::uint64_t>(entry.identity.mtime_ns));
        put_u64(out, static_cast<std::uint64_t>(entry.identity.ctime_ns));
        out.append(entry.sha256.data(), entry.sha256.size());
        put_text(out, key);
    }
    out.append(sha256_of(out));
    return out;
}

bool VerifiedCache::settled(const FileIdentity& identity, std::int64_t observed_at_ns) {
    const std::int64_t limit = observed_at_ns - margin_for(identity);
    return identity.mtime_ns < limit && identity.ctime_ns < limit;
}

std::optional<std::string> VerifiedCache::key_for(const fs::path& path) const {
    const fs::path relative = path.lexically_relative(root_);
    const std::string key = relative.generic_string();
    if (key.empty() || key == "." || relative.begin()->string() == ".." ||
        key.size() > kMaxPathBytes) {
        return std::nullopt;
    }
    return key;
}

std::optional<std::string_view> VerifiedCache::digest_for_key(std::string_view key,
                                                              const FileIdentity& identity) const {
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.identity != identity) return std::nullopt;
    return std::string_view(found->second.sha256.data(), found->second.sha256.size());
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
    if (!settled(identity, observed_at_ns) || sha256.size() != kDigestHex ||
        !is_lower_hex(sha256)) {
        forget(key);
        return;
    }
    Entry entry{identity, {}};
    std::copy(sha256.begin(), sha256.end(), entry.sha256.begin());
    const auto found = entries_.find(key);
    if (found != entries_.end() && found->second.identity == identity &&
        found->second.sha256 == entry.sha256) {
        return;
    }
    entries_.insert_or_assign(key, std::move(entry));
    changed_ = true;
}

void VerifiedCache::forget(const std::string& key) {
    if (entries_.erase(key) > 0) changed_ = true;
}

void VerifiedCache::remember(const fs::path& path, const HashedFile& hashed) {
    const std::optional<std::string> key = key_for(path);
    if (!key) return;
    if (!hashed.steady) {
        forget(*key);
        return;
    }
    keep(*key, hashed.sha256, hashed.identity, hashed.observed_at_ns);
}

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
        const std::int64_t wait = latest - wall_clock_ns() + 1'000'000;
        if (wait > 0 && wait <= kFineMarginNs + 1'000'000) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        }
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
    if (!changed_) return true;

    std::error_code ignored;
    const fs::path target = root_ / kFileName;
    fs::create_directories(target.parent_path(), ignored);
    // One fixed temporary name, so that a save cut short leaves one stray file, not one per kill.
    // Two saves at once may mix their bytes in it; the checksum then makes that cache ignored.
    const std::string temp_name = target.string() + ".new";
    const int fd =
        ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const std::string bytes = serialize();
    const bool written = !write_all(fd, bytes.data(), bytes.size()).has_value();
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp_name.c_str(), target.c_str()) != 0) {
        ::unlink(temp_name.c_str());
        return false;
    }
    changed_ = false;
    return true;
}

}  // namespace ostrel
