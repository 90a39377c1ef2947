/*
 * Checks one named file at a time: its bytes against the manifest's size and SHA-256, its chunk
 * index, and its compressed form with an optional frame table. The index is read first, because
 * the file's bytes are streamed once and hashed whole and by chunk in the same pass. The
 * compressed form is then streamed and decompressed, and must give the same SHA-256 as the file. A
 * broken index or frame table is reported and left out, so the checks that do not need it still
 * run. Lengths are compared as bytes arrive, so an overlong stream is cut off early.
 */
#include <algorithm>
#include <span>

#include "chunk/chunk_index.h"
#include "compress/zstd_frames.h"
#include "hash/sha256.h"
#include "settings/settings.h"
#include "update/object_layout.h"
#include "verify_detail.h"

namespace ostrel::publish::verify_detail {

IndexName index_name(const std::string& name, const std::string& file_path, const Channel& record) {
    // Neither key means the file has no index, which is no problem; one without the other is.
    if (!record.chunks && !record.chunks_sha256) return {};
    if (!record.chunks || !record.chunks_sha256) {
        return {std::nullopt, name + ": names a chunk index without both chunks and chunks_sha256"};
    }
    if (!is_valid_asset_path(*record.chunks)) {
        return {std::nullopt,
                name + ": the launcher refuses its chunk index name '" + *record.chunks + "'"};
    }
    // The index lies beside its file: for assets/maps/a.pak and the name a.idx, the path is
    // assets/maps/a.idx. A file path without a slash leaves the directory empty.
    const std::size_t slash = file_path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : file_path.substr(0, slash + 1);
    return {directory + *record.chunks, std::nullopt};
}

namespace {

// A file's bytes as they arrive: its length, its digest and, when it has an index, the digest of
// every chunk at the offset the index gives it, which is what a launcher rebuilding the file
// trusts each fetched range by.
class FileCheck {
  public:
    // Both arguments are kept by reference and must outlive this object. Without an index, or with
    // one that lists no chunks, chunk_digest_ stays empty and the file is only hashed whole.
    FileCheck(const Expected& file, const std::optional<chunk::ChunkIndex>& index)
        : file_(file), index_(index) {
        if (index_ && !index_->chunks.empty()) {
            chunk_digest_.emplace();
            chunk_end_ = index_->chunks[0].length;
        }
    }

    // False once more bytes came than the manifest promises: the rest need not be read.
    bool take(std::span<const std::byte> bytes) {
        // got_ cannot pass file_.size, because this test comes before anything is added, so the
        // subtraction does not wrap. With 100 bytes promised and 90 taken, a block of 10 is
        // accepted and one of 11 refused.
        if (bytes.size() > file_.size - got_) {
            too_long_ = true;
            return false;
        }
        digest_.update(bytes);
        // A block may end inside a chunk or span several, so it is cut at chunk ends. With chunks
        // of 100 and 50 bytes, a first block of 120 gives 100 bytes to the first chunk and 20 to
        // the second.
        while (chunk_digest_ && !bytes.empty()) {
            const std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), chunk_end_ - got_));
            chunk_digest_->update(bytes.first(part));
            got_ += part;
            bytes = bytes.subspan(part);
            if (got_ == chunk_end_) finish_chunk();
        }
        // The loop has already counted the bytes it took, so this adds only what was left when no
        // chunk was open.
        got_ += bytes.size();
        return true;
    }

    // To be called once, after the last take, since it finishes the digest. It gives only the
    // first failure found: a wrong length would make the digest wrong as well.
    std::vector<std::string> problems() {
        if (too_long_) {
            return {file_.name + ": more than the " + std::to_string(file_.size) +
                    " bytes the manifest says"};
        }
        if (got_ != file_.size) return {size_problem(file_, got_)};
        const std::string hex = digest_.finish_hex();
        if (hex != to_lower_ascii(file_.sha256))
            return {digest_problem(file_.name, hex, file_.sha256)};
        // Reached only when the whole file matches the manifest, so the disagreement is the
        // index's and the line starts with the index's path.
        if (bad_chunk_) {
            const chunk::ChunkRecord& record = index_->chunks[*bad_chunk_];
            return {*file_.chunks_path + ": chunk " + std::to_string(*bad_chunk_ + 1) + " (" +
                    std::to_string(record.length) + " bytes at " + std::to_string(bad_offset_) +
                    ") does not match " + file_.name};
        }
        return {};
    }

  private:
    // Runs when got_ reaches chunk_end_. It either opens the next chunk or drops chunk_digest_,
    // which also ends the loop in take.
    void finish_chunk() {
        const std::size_t at = chunk_;
        const chunk::ChunkRecord& record = index_->chunks[at];
        if (chunk_digest_->finish() != record.sha256 && !bad_chunk_) {
            bad_chunk_ = at;
            // chunk_end_ still belongs to this chunk: with chunks of 100 and 50 bytes, the second
            // ends at 150 and starts at 150 - 50 = 100.
            bad_offset_ = chunk_end_ - record.length;
        }
        if (++chunk_ == index_->chunks.size() || bad_chunk_) {
            chunk_digest_.reset();  // one named mismatch is enough; the rest is hashed whole only
            return;
        }
        chunk_digest_.emplace();
        chunk_end_ += index_->chunks[chunk_].length;
    }

    const Expected& file_;
    const std::optional<chunk::ChunkIndex>& index_;
    Sha256 digest_;
    // Bytes accepted so far, which is also the file offset of the next one.
    std::uint64_t got_ = 0;
    bool too_long_ = false;
    // Engaged only while a chunk is being hashed.
    std::optional<Sha256> chunk_digest_;
    std::size_t chunk_ = 0;
    // The file offset just past the open chunk.
    std::uint64_t chunk_end_ = 0;
    // Counted from 0; the message adds 1.
    std::optional<std::size_t> bad_chunk_;
    std::uint64_t bad_offset_ = 0;
};

// The file's index, checked as the launcher checks it before a rebuild; problems go to `problems`.
std::optional<chunk::ChunkIndex> load_index(Source& source, const Expected& file,
                                            std::vector<std::string>& problems) {
    // A path is set only when index_name found both keys, so chunks_sha256 can be read below
    // without a test.
    const Source::Whole read = source.read_whole(*file.chunks_path, chunk::kMaxIndexBytes);
    if (read.too_big) {
        problems.push_back(*file.chunks_path + ": larger than any chunk index may be");
        return std::nullopt;
    }
    if (read.error) {
        problems.push_back(*file.chunks_path + ": " + *read.error);
        return std::nullopt;
    }
    const std::string& bytes = read.bytes;
    const std::string hex = to_hex(sha256_of(std::as_bytes(std::span(bytes.data(), bytes.size()))));
    // Compared before parsing, so the parser sees only the bytes the manifest names.
    if (hex != to_lower_ascii(*file.chunks_sha256)) {
        problems.push_back(digest_problem(*file.chunks_path, hex, *file.chunks_sha256));
        return std::nullopt;
    }
    std::optional<chunk::ChunkIndex> index =
        chunk::read_chunk_index(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!index) {
        problems.push_back(*file.chunks_path + ": not a chunk index the launcher can read");
        return std::nullopt;
    }
    // An index for another size would put chunk ends at the wrong offsets of this file, so it is
    // dropped whole.
    if (index->file_size != file.size) {
        problems.push_back(*file.chunks_path + ": describes " + std::to_string(index->file_size) +
                           " bytes, the manifest says " + std::to_string(file.size));
        return std::nullopt;
    }
    return index;
}

// The frame table named beside a compressed form, read as the launcher reads it before a rebuild.
std::optional<compress::FrameTable> load_frame_table(Source& source, const Expected& file,
                                                     std::vector<std::string>& problems) {
    const std::string& path = *file.frames_path;
    const Source::Whole read = source.read_whole(path, compress::kMaxTableBytes);
    if (read.too_big || read.error) {
        problems.push_back(path + ": " +
                           (read.error ? *read.error : "larger than any frame table"));
        return std::nullopt;
    }
    const auto bytes = std::as_bytes(std::span(read.bytes.data(), read.bytes.size()));
    const std::string hex = to_hex(sha256_of(bytes));
    // A table named without a digest is treated like one with a wrong digest, with (none) shown as
    // the wanted value.
    if (!file.frames_sha256 || hex != to_lower_ascii(*file.frames_sha256)) {
        problems.push_back(digest_problem(path, hex, file.frames_sha256.value_or("(none)")));
        return std::nullopt;
    }
    std::optional<compress::FrameTable> table = compress::read_frame_table(bytes);
    if (!table) {
        problems.push_back(path + ": not a frame table the launcher can read");
        return std::nullopt;
    }
    if (table->raw_size != file.size || table->compressed_size != file.zst_size) {
        problems.push_back(path + ": describes " + std::to_string(table->raw_size) + " bytes in " +
                           std::to_string(table->compressed_size) + ", the manifest says " +
                           std::to_string(file.size) + " in " +
                           std::to_string(file.zst_size.value_or(0)));
        return std::nullopt;
    }
    return table;
}

// The compressed form decompresses to the file's bytes, within the file's size; with a frame
// table, each frame alone decompresses to exactly the chunks the table says it holds.
std::vector<std::string> check_compressed(Source& source, const Expected& file,
                                          const std::optional<chunk::ChunkIndex>& index) {
    // There are two ways through the stream: with a usable table each frame is cut out and
    // decompressed alone, otherwise one streaming decoder takes everything. Both feed raw_digest,
    // so the last comparison serves either.
    std::vector<std::string> problems;
    if (!file.zst_path) return problems;
    const std::string& path = *file.zst_path;
    if (!file.zst_size || !file.zst_sha256) {
        problems.push_back(file.name + ": names a compressed form without zst_size and zst_sha256");
        return problems;
    }
    std::optional<compress::FrameTable> table;
    if (file.frames_path) table = load_frame_table(source, file, problems);
    std::vector<std::uint64_t> chunk_ends;  // of each frame, in the index, when both are known
    if (table && index) {
        // Matches frames to runs of chunks by adding lengths. If the first frame claims two chunks
        // of 100 and 50 bytes, its raw_size must be 150 and chunk_ends gets 2; a next frame of
        // three chunks adds 5.
        std::size_t chunk = 0;
        for (const compress::Frame& frame : table->frames) {
            std::uint64_t run = 0;
            // The bound on chunk keeps an oversized chunk_count from reading past the index.
            for (std::uint32_t k = 0; k < frame.chunk_count && chunk < index->chunks.size(); ++k) {
                run += index->chunks[chunk++].length;
            }
            if (run != frame.raw_size) {
                problems.push_back(*file.frames_path + ": frame " +
                                   std::to_string(chunk_ends.size() + 1) +
                                   " does not hold whole chunks of the index");
                // Without the table the form is checked as one stream, and the partly filled
                // chunk_ends is not used.
                table.reset();
                break;
            }
            chunk_ends.push_back(chunk);
        }
        if (table && chunk_ends.back() != index->chunks.size()) {
            problems.push_back(*file.frames_path + ": its frames hold " +
                               std::to_string(chunk_ends.back()) + " chunks, the index " +
                               std::to_string(index->chunks.size()));
            table.reset();
        }
    }

    Sha256 form_digest;
    Sha256 raw_digest;
    std::uint64_t form_bytes = 0;
    std::optional<std::string> failure;
    // Built in either case, but fed only when there is no table.
    compress::FrameDecoder decoder(file.size, *file.zst_size);
    // With a table, frames are cut out by it and decompressed one by one.
    std::string pending;
    std::size_t frame = 0;
    std::size_t chunk = 0;
    // Must get exactly one frame's compressed bytes, in table order, since frame and chunk carry
    // over from the call before.
    const auto take_frame = [&](std::span<const std::byte> bytes) {
        const compress::Frame& claimed = table->frames[frame];
        const std::optional<std::vector<std::byte>> raw =
            compress::decompress_exact(bytes, claimed.raw_size);
        if (!raw) {
            failure = "frame " + std::to_string(frame + 1) + " does not decompress to the " +
                      std::to_string(claimed.raw_size) + " bytes its table says";
            return false;
        }
        raw_digest.update(*raw);
        // Empty when there is no usable index; a frame's content is then covered only by the
        // digest of the whole.
        if (!chunk_ends.empty()) {
            std::size_t at = 0;
            for (; chunk < chunk_ends[frame]; ++chunk) {
                const chunk::ChunkRecord& record = index->chunks[chunk];
                // This frame's chunk lengths were found above to add up to its raw_size, so the
                // range stays within the decompressed bytes.
                if (sha256_of(std::span(*raw).subspan(at, record.length)) != record.sha256) {
                    failure = "frame " + std::to_string(frame + 1) + " does not hold chunk " +
                              std::to_string(chunk + 1) + " of the index";
                    return false;
                }
                at += record.length;
            }
        }
        ++frame;
        return true;
    };
    const std::optional<std::string> error =
        source.read(path, [&](std::span<const std::byte> bytes) {
            form_bytes += bytes.size();
            // Tested before hashing or decompressing, so no work is done on a block that passes
            // the promised size.
            if (form_bytes > *file.zst_size) {
                failure = "longer than the manifest's " + std::to_string(*file.zst_size) + " bytes";
                return false;
            }
            form_digest.update(bytes);
            if (table) {
                pending.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                std::size_t used = 0;
                // A block may complete no frame, one or several. With frames of 40 and 30 bytes
                // and 50 pending, the first is taken, used becomes 40, and 10 bytes wait for the
                // next block.
                while (frame < table->frames.size() &&
                       pending.size() - used >= table->frames[frame].compressed_size) {
                    const std::size_t length = table->frames[frame].compressed_size;
                    if (!take_frame(std::as_bytes(std::span(pending.data() + used, length))))
                        return false;
                    used += length;
                }
                // Erased once after the loop, so that taking many frames does not shift the
                // remaining bytes each time.
                pending.erase(0, used);
                return true;
            }
            const auto status = decoder.feed(bytes, [&](std::span<const std::byte> raw) {
                raw_digest.update(raw);
                return true;
            });
            if (status == compress::FrameDecoder::Status::TooLarge) {
                failure =
                    "decompresses to more than the file's " + std::to_string(file.size) + " bytes";
            } else if (status != compress::FrameDecoder::Status::Ok) {
                failure = "not a run of zstd frames";
            }
            return !failure;
        });
    if (error) {
        problems.push_back(path + ": " + *error);
        return problems;
    }
    if (failure) {
        problems.push_back(path + ": " + *failure);
        return problems;
    }
    if (form_bytes != *file.zst_size) {
        problems.push_back(path + ": " + std::to_string(form_bytes) + " bytes, the manifest says " +
                           std::to_string(*file.zst_size));
        return problems;
    }
    const std::string form_hex = form_digest.finish_hex();
    if (form_hex != to_lower_ascii(*file.zst_sha256)) {
        problems.push_back(digest_problem(path, form_hex, *file.zst_sha256));
        return problems;
    }
    // With a table the decoder was never fed, so its counters mean something only without one.
    if (!table && (!decoder.at_frame_end() || decoder.bytes_out() != file.size)) {
        problems.push_back(path + ": decompresses to " + std::to_string(decoder.bytes_out()) +
                           " bytes, the manifest says " + std::to_string(file.size));
        return problems;
    }
    const std::string raw_hex = raw_digest.finish_hex();
    // The digest above covers only the compressed bytes; this one shows that they hold the file
    // itself.
    if (raw_hex != to_lower_ascii(file.sha256)) {
        problems.push_back(path + ": decompresses to SHA-256 " + raw_hex + ", the manifest says " +
                           to_lower_ascii(file.sha256));
    }
    return problems;
}

}  // namespace

void add_compressed_names(Expected& file, const Channel& record,
                          std::vector<std::string>& problems) {
    if (!record.zst) return;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the directory is empty. For
    // assets/a.pak it is the first 6 + 1 = 7 characters, assets/.
    const std::string directory = file.path.substr(0, file.path.rfind('/') + 1);
    // On a refusal nothing is filled in, so check_compressed finds no zst_path and skips the form.
    if (!is_valid_asset_path(*record.zst) ||
        (record.zst_frames && !is_valid_asset_path(*record.zst_frames))) {
        problems.push_back(file.name + ": the launcher refuses the name of its compressed form");
        return;
    }
    file.zst_path = directory + *record.zst;
    // Copied even when absent: check_compressed reports a missing size or digest.
    file.zst_size = record.zst_size;
    file.zst_sha256 = record.zst_sha256;
    if (record.zst_frames) file.frames_path = directory + *record.zst_frames;
    file.frames_sha256 = record.zst_frames_sha256;
}

// The index is loaded first, but the file's own problems are inserted in front of the index's. A
// wrong size on disk or a failed read ends the check here, while a wrong digest does not, and the
// compressed form is still looked at.
std::vector<std::string> check_file(Source& source, const Expected& file) {
    std::vector<std::string> problems;
    std::optional<chunk::ChunkIndex> index;
    if (file.chunks_path) index = load_index(source, file, problems);
    if (const auto size = source.size_on_disk(file.path); size && *size != file.size) {
        problems.insert(problems.begin(), size_problem(file, *size));
        return problems;
    }
    FileCheck check(file, index);
    const std::optional<std::string> error =
        source.read(file.path, [&](std::span<const std::byte> bytes) { return check.take(bytes); });
    if (error) {
        problems.insert(problems.begin(), file.name + ": " + *error);
        return problems;
    }
    std::vector<std::string> found = check.problems();
    problems.insert(problems.begin(), found.begin(), found.end());
    const std::vector<std::string> compressed = check_compressed(source, file, index);
    problems.insert(problems.end(), compressed.begin(), compressed.end());
    return problems;
}

}  // namespace ostrel::publish::verify_detail
