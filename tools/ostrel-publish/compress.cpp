/*
 * Writes a file's compressed form and frame table while publishing, and finds out which chunks the
 * live release already holds. live_chunks reads the live manifest and turns each usable chunk
 * index into a set of digests; write_compressed_form takes such a set as `previous` to decide
 * where frames are cut. The source is read through a mapping, and results are written to temporary
 * files that get their served names only once complete. compressed_clash works on names alone and
 * touches no file.
 */
#include "compress.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "compress/zstd_frames.h"
#include "hash/sha256.h"
#include "history.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

// The error code is a parameter because cleanup before the throw, such as close(), may overwrite
// errno.
[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The file's bytes, mapped read-only for as long as it lives.
class Mapped {
  public:
    // A constructor that throws never gets its destructor run, so each failure path closes the
    // descriptor itself. The mapping stays valid after the descriptor is closed, but the file must
    // not shrink while it is mapped.
    explicit Mapped(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw_errno("cannot open", path, errno);
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            const int error = errno;
            ::close(fd);
            throw_errno("cannot stat", path, error);
        }
        size_ = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of zero. An empty file therefore stays unmapped, bytes() returns
        // an empty span and the destructor has nothing to unmap.
        if (size_ > 0) {
            data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (data_ == MAP_FAILED) {
                const int error = errno;
                ::close(fd);
                throw_errno("cannot map", path, error);
            }
            ::madvise(data_, size_, MADV_SEQUENTIAL);
        }
        ::close(fd);
    }
    ~Mapped() {
        if (size_ > 0) ::munmap(data_, size_);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(data_), size_};
    }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// A file under a temporary name that is deleted again unless place() succeeds, so an early return
// or an exception leaves nothing behind. place() comes last: it closes the descriptor, and nothing
// can be written afterwards.
class Output {
  public:
    explicit Output(fs::path path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw_errno("cannot create", path_, errno);
    }
    ~Output() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void write(std::span<const std::byte> bytes) {
        while (!bytes.empty()) {
            // write() may take only part of the bytes, so the loop goes on with the rest; an
            // interrupted call is simply repeated.
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_errno("cannot write", path_, errno);
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }
    // Synced and renamed: the served name never shows part of a file.
    void place(const fs::path& destination) {
        if (::fsync(fd_) != 0) throw_errno("cannot write", path_, errno);
        const int fd = fd_;
        // Given up before close(), so that the destructor does not close the same number again if
        // close() reports an error.
        fd_ = -1;
        if (::close(fd) != 0) throw_errno("cannot write", path_, errno);
        // kept_ is set only after the rename, so a failed rename still removes the temporary file.
        fs::rename(path_, destination);
        kept_ = true;
    }

  private:
    fs::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

fs::path beside(const fs::path& destination, const std::string& suffix) {
    return destination.parent_path() / (destination.filename().string() + suffix);
}

// For "a.pak.zst" in process 4242 this is ".a.pak.zst.publish-4242". It lies in the destination's
// own directory because a rename cannot cross file systems, and the process id keeps two
// publishers apart.
fs::path temporary_for(const fs::path& destination) {
    std::string name = ".";
    name += destination.filename().string();
    name += ".publish-";
    name += std::to_string(::getpid());
    return destination.parent_path() / name;
}

// The chunks of a live file, from its index; nothing when it has none or it cannot be trusted.
std::optional<KnownChunks> chunks_of(const Layout& layout, const std::string& directory,
                                     const Channel& record) {
    if (!record.chunks || !record.chunks_sha256) return std::nullopt;
    // Lower case for both uses: as the name in the store and for the comparison with to_hex.
    const std::string expected = to_lower_ascii(*record.chunks_sha256);
    std::optional<std::string> bytes = read_file(layout.stored(expected));
    const auto matches = [&](const std::optional<std::string>& candidate) {
        return candidate &&
               to_hex(sha256_of(std::as_bytes(std::span(candidate->data(), candidate->size())))) ==
                   expected;
    };
    // The stored copy is missing or damaged, so the live tree is tried. The index is named
    // relative to its file: for an asset "maps/a.pak" it is looked up under "assets/maps/".
    if (!matches(bytes)) {
        const std::size_t slash = record.file.rfind('/');
        const std::string file_directory =
            slash == std::string::npos ? std::string() : record.file.substr(0, slash + 1);
        bytes = read_file(layout.downloads() / (directory + file_directory + *record.chunks));
        if (!matches(bytes)) return std::nullopt;
    }
    const std::optional<chunk::ChunkIndex> index =
        chunk::read_chunk_index(std::as_bytes(std::span(bytes->data(), bytes->size())));
    // An index can match its digest and still describe a file of another size; its chunks are then
    // not used.
    if (!index || index->file_size != record.size) return std::nullopt;
    KnownChunks known;
    for (const chunk::ChunkRecord& chunk : index->chunks) known.insert(chunk.sha256);
    return known;
}

}  // namespace

LiveChunks live_chunks(const Layout& layout) {
    LiveChunks live;
    const std::optional<LiveRelease> release = read_live(layout);
    if (!release) return live;
    const std::optional<Manifest> manifest = read_manifest(release->manifest);
    if (!manifest) return live;
    for (const auto& [platform, record] : manifest->channels) {
        // A file without a usable index gets no entry, rather than an empty set, and the other
        // files are still read.
        if (auto known = chunks_of(layout, "", record)) live.builds[platform] = std::move(*known);
    }
    for (const Channel& record : manifest->assets) {
        if (auto known = chunks_of(layout, "assets/", record)) {
            live.assets[record.file] = std::move(*known);
        }
    }
    return live;
}

std::optional<CompressedForm> write_compressed_form(const fs::path& source,
                                                    const fs::path& destination,
                                                    const chunk::ChunkIndex* index,
                                                    const Compression& options,
                                                    const KnownChunks* previous) {
    const fs::path zst_path = beside(destination, compress::kCompressedSuffix);
    const fs::path table_path = beside(destination, compress::kTableSuffix);
    // A form left by an earlier release under this name must not outlive a file that no longer
    // gets one; the manifest would not name it, but it would mislead whoever looks.
    std::error_code ignored;
    fs::remove(zst_path, ignored);
    fs::remove(table_path, ignored);
    // Tested after the removal, so publishing with compression off also clears forms left from
    // earlier.
    if (!options.enabled) return std::nullopt;

    const Mapped mapped(source);
    const std::span<const std::byte> data = mapped.bytes();
    if (data.empty()) return std::nullopt;
    std::vector<std::uint32_t> chunk_lengths;
    std::vector<std::uint8_t> known;
    if (index != nullptr) {
        chunk_lengths.reserve(index->chunks.size());
        for (const chunk::ChunkRecord& chunk : index->chunks) {
            chunk_lengths.push_back(chunk.length);
            // `known` runs parallel to chunk_lengths, one flag per chunk, and stays empty without
            // `previous`. plan_frames_against needs both lists, so a file without an index is
            // planned by size alone.
            if (previous != nullptr) known.push_back(previous->contains(chunk.sha256) ? 1 : 0);
        }
    }
    const std::vector<compress::Piece> pieces =
        previous != nullptr && index != nullptr
            ? compress::plan_frames_against(chunk_lengths, known)
            : compress::plan_frames(data.size(), chunk_lengths);
    std::vector<std::uint64_t> lengths;
    lengths.reserve(pieces.size());
    for (const compress::Piece& piece : pieces) lengths.push_back(piece.length);

    compress::FrameTable table;
    table.raw_size = data.size();
    table.frames.reserve(pieces.size());
    Sha256 digest;
    Output zst(temporary_for(zst_path));
    // hardware_concurrency() may return 0 when the number of cores is unknown.
    const unsigned threads =
        options.threads > 0 ? options.threads : std::max(std::thread::hardware_concurrency(), 1U);
    // Each frame is appended to the file, the digest and the table in the same step, so frames
    // have to arrive one at a time and in the order of the pieces. Both lengths in a table entry
    // are 32 bits wide, which limits how large a piece may be.
    const bool made = compress::compress_frames(
        data, lengths, options.level, threads,
        [&](std::size_t piece, std::span<const std::byte> frame) {
            zst.write(frame);
            digest.update(frame);
            table.frames.push_back(compress::Frame{static_cast<std::uint32_t>(frame.size()),
                                                   static_cast<std::uint32_t>(lengths[piece]),
                                                   pieces[piece].chunks});
            table.compressed_size += frame.size();
            return true;
        });
    // The callback never returns false, so this is a failure of the compression itself. It comes
    // without an errno, and EINVAL stands in for one.
    if (!made) throw_errno("cannot compress", source, EINVAL);
    // Whole-number form of the 5 percent rule: for 1000 bytes, 950 are accepted and 951 are not.
    // Returning here drops `zst`, which deletes its temporary file.
    if (table.compressed_size * 100 > data.size() * (100 - kMinSavingPercent)) return std::nullopt;

    CompressedForm form;
    form.zst = zst_path.filename().string();
    form.size = table.compressed_size;
    form.sha256 = digest.finish_hex();
    // The table goes in place before the form it describes, as the index before its file.
    if (index != nullptr) {
        const std::string bytes = compress::write_frame_table(table);
        Output out(temporary_for(table_path));
        out.write(std::as_bytes(std::span(bytes.data(), bytes.size())));
        out.place(table_path);
        form.frames = table_path.filename().string();
        form.frames_sha256 =
            to_hex(sha256_of(std::as_bytes(std::span(bytes.data(), bytes.size()))));
    }
    zst.place(zst_path);
    return form;
}

std::optional<std::string> compressed_clash(const std::map<std::string, bool>& names) {
    for (const auto& [name, compressed] : names) {
        if (!compressed) continue;
        // The map does not say which files have a chunk index, so both names count as taken for
        // every compressed file: "a.pak" rules out "a.pak.zst" and "a.pak.zst.frames", even if no
        // table is written.
        for (const char* suffix : {compress::kCompressedSuffix, compress::kTableSuffix}) {
            const std::string taken = name + suffix;
            const auto next = names.lower_bound(taken);
            if (next == names.end()) continue;
            if (next->first == taken || next->first.starts_with(taken + "/")) {
                return "refusing '" + next->first + "': the compressed form of '" + name +
                       "' is published under that name (rename it, or publish with "
                       "--no-compress)";
            }
        }
    }
    return std::nullopt;
}

}  // namespace ostrel::publish
