/*
 * Joins the small assets of a release into pack files and writes the index that says where each
 * member lies. write_packs keeps the assets in their given order, reads them into one growing
 * buffer, and each time the buffer reaches its target size has it hashed, named by that hash and
 * stored. With compression on, the closed pack is also stored frame by frame, and its members gain
 * a second set of positions. The indexes come last, since they carry the names and digests of
 * packs already written. A failed read, write or compression leaves as an exception.
 */
#include "pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <thread>

#include "compress/zstd_frames.h"
#include "hash/sha256.h"
#include "install/pack_index.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

[[noreturn]] void throw_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Reads exactly `size` bytes, the length the caller recorded earlier. The member's place in the
// pack is computed from that same number, so a shorter read would shift every member after it.
std::string read_whole(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_error("cannot open", path, errno);
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means the file ended before `size` bytes. It sets no errno, so EIO stands
        // in, and without this exit the loop would never finish.
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            throw_error("cannot read", path, error);
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

// Synced before the rename, so that the manifest, written last, never names a partial file.
void write_in_place(const fs::path& destination, const std::string& bytes) {
    fs::path temporary = destination;
    temporary += ".publish-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_error("cannot create", temporary, errno);
    std::size_t written = 0;
    int error = 0;
    while (written < bytes.size() && error == 0) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n > 0) written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed whatever happened before, but an earlier error is kept, as it is
    // the one worth reporting.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), destination.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw_error("cannot write", destination, error);
    }
}

std::string hex_digest(const std::string& bytes) {
    return to_hex(sha256_of(std::as_bytes(std::span(bytes.data(), bytes.size()))));
}

// Writes `bytes` at `path` unless a file of that length is there: names are digests.
void write_named(const fs::path& path, const std::string& bytes) {
    std::error_code ignored;
    if (!fs::exists(path, ignored) || fs::file_size(path, ignored) != bytes.size()) {
        write_in_place(path, bytes);
    }
}

// The pack's compressed copy, each member a frame of its own, placed beside it; the members learn
// their frames.
void write_compressed_pack(const fs::path& dir, const std::string& bytes, Pack& pack,
                           const Compression& compression) {
    std::vector<std::uint64_t> lengths;
    lengths.reserve(pack.members.size());
    for (const PackMember& member : pack.members) lengths.push_back(member.size);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
    const unsigned threads = compression.threads > 0
                                 ? compression.threads
                                 : std::max(std::thread::hardware_concurrency(), 1U);
    std::string compressed;
    const bool ok = compress::compress_frames(
        std::as_bytes(std::span(bytes.data(), bytes.size())), lengths, compression.level, threads,
        [&](std::size_t piece, std::span<const std::byte> frame) {
            // The offset is taken before the frame is appended: frames of 40 and 25 bytes get
            // offsets 0 and 40. No lock is held here, so the calls must not overlap.
            pack.members[piece].zst_offset = compressed.size();
            pack.members[piece].zst_size = frame.size();
            compressed.append(reinterpret_cast<const char*>(frame.data()), frame.size());
            return true;
        });
    if (!ok) throw_error("cannot compress", dir / pack.name, EIO);
    pack.zst_sha256 = hex_digest(compressed);
    pack.zst_size = compressed.size();
    pack.zst_name = pack.zst_sha256.substr(0, 32) + ".pack.zst";
    write_named(dir / pack.zst_name, compressed);
}

// The file name carries the first 32 hex digits of the digest, while the caller gets the full
// digest together with the path relative to downloads/.
std::pair<std::string, std::string> write_index(const fs::path& dir, const PackIndex& index) {
    const std::string text = write_pack_index(index);
    const std::string digest = hex_digest(text);
    const std::string name = digest.substr(0, 32) + ".index";
    write_in_place(dir / name, text);
    return {"packs/" + name, digest};
}

}  // namespace

std::optional<PublishedPacks> write_packs(const fs::path& downloads,
                                          const std::vector<PackSource>& assets,
                                          const Compression& compression) {
    std::vector<const PackSource*> small;
    for (const PackSource& asset : assets) {
        // Empty files stay out, and so does one of exactly 256 KiB.
        if (asset.size > 0 && asset.size < kPackBelow) small.push_back(&asset);
    }
    if (small.size() < 2) return std::nullopt;

    const fs::path dir = downloads / "packs";
    fs::create_directories(dir);
    PackIndex index;
    std::string bytes;
    Pack pack;
    const auto close_pack = [&] {
        // Needed for the last call after the loop, when the final asset has just filled and closed
        // a pack.
        if (pack.members.empty()) return;
        // Named by content: a pack that did not change keeps its name, and a cache in between
        // never holds another release's bytes under it.
        pack.sha256 = hex_digest(bytes);
        pack.name = pack.sha256.substr(0, 32) + ".pack";
        pack.size = bytes.size();
        write_named(dir / pack.name, bytes);
        if (compression.enabled) write_compressed_pack(dir, bytes, pack, compression);
        index.packs.push_back(std::move(pack));
        // A moved-from pack has no dependable content, so a new one takes its place; with the
        // buffer cleared, offsets start at 0 again.
        pack = Pack{};
        bytes.clear();
    };
    for (const PackSource* asset : small) {
        // The buffer's length before the append is the member's offset, so members of 100 and 200
        // bytes lie at 0 and 100, and the next at 300.
        pack.members.push_back(PackMember{asset->name, bytes.size(), asset->size});
        bytes += read_whole(asset->file, asset->size);
        // Checked after the append, so a member is never split; as each is below 256 KiB, a pack
        // stays below 2 MiB + 256 KiB.
        if (bytes.size() >= kPackTarget) close_pack();
    }
    close_pack();

    // Older launchers read version 1 only: it stays as it always was.
    const auto [name, digest] = write_index(dir, index);
    PublishedPacks published{name, digest, index.packs.size(), small.size()};
    if (compression.enabled) {
        // Set only after the first index is written, since both come from this one object. The
        // members already hold their frames from close_pack.
        index.compressed = true;
        const auto [zst_name, zst_digest] = write_index(dir, index);
        published.zst_index = zst_name;
        published.zst_index_sha256 = zst_digest;
    }
    return published;
}

}  // namespace ostrel::publish
